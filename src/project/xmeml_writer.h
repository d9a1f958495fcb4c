#pragma once

// Writes the edit as an xmeml (version 5) timeline for Adobe Premiere: one sequence with a video
// and an audio track whose clip items, one per kept piece, are linked in pairs. All times are
// whole frames of one integer timebase. A pure function of the plain description of the edit;
// any thread.

#include "project/timeline_document.h"

#include <QString>

namespace vellora {

QString generatePremiereXmlDocument(const TimelineDocumentInputs &inputs);

} // namespace vellora
