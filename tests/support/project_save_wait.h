#pragma once

// Waits for the project store's writes and folder listings, which run off the main thread, for
// tests that go on with the file written or the projects listed. Main thread.

#include "project/project_store.h"
#include "support/test_util.h"

namespace vellora::test {

// Whether every save, autosave and listing of the projects folder started so far has landed
// (a save that ends starts a listing, which is waited for too).
inline bool waitForSaves(ProjectStore &store)
{
    return waitUntil([&] { return !store.isSaving() && !store.isListing(); });
}

} // namespace vellora::test
