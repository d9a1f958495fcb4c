#pragma once

// The services the controls strip's panels call, handed down by the window that builds the
// strip, so that a panel made afresh on a tab switch gets them from its strip. Main thread.

namespace vellora {

class CloudService;
class EditSession;
class ExportService;
class TranscriptionService;

struct ControlsServices
{
    EditSession &edits;
    TranscriptionService &transcription;
    CloudService &cloud;
    ExportService &exports;
};

} // namespace vellora
