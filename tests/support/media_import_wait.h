#pragma once

// Imports a media file and waits for the import to be over, for tests that go on with the file
// in the list. Main thread.

#include "model/media_library.h"
#include "state/vellora_view_model.h"
#include "support/test_util.h"

#include <QUrl>

namespace vellora::test {

// Whether the file at `url` joined the media list once every running import was over.
inline bool importMedia(VelloraViewModel &model, const QUrl &url)
{
    const qsizetype before = model.media().mediaFiles().size();
    model.mediaLibrary().addMediaFile(url);
    if (!waitUntil([&] { return !model.mediaLibrary().isImporting(); }))
        return false;
    return model.media().mediaFiles().size() > before;
}

} // namespace vellora::test
