#pragma once

// The one rule by which the three export menus (the menu bar's, the top bar's and the controls
// strip's) offer their entries: every format that writes the edit (video, audio and the three
// timelines) needs media, cut or not; the transcript needs a transcript. A menu whose entries
// are all off is off as a whole. Main thread.

namespace vellora {

class VelloraViewModel;

struct ExportEnabling
{
    // Video (MP4), Audio (M4A), Final Cut Pro, Adobe Premiere and DaVinci Resolve.
    bool edit = false;
    bool transcript = false;

    bool any() const { return edit || transcript; }
};

ExportEnabling exportEnabling(const VelloraViewModel &viewModel);

} // namespace vellora
