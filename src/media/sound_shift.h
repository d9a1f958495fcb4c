#pragma once

// Where a file's sound plays away from its timestamps: the placement every reader of the sound
// uses (see ff::SoundPlacement), as the probe hands it to the preview, whose player follows the
// timestamps. A plain value; any thread.

#include <vector>

namespace vellora {

// From `from` seconds of the file on (counted from its first sample, where the sound plays),
// until the next shift, the sound plays `earlier` seconds before its timestamps say: a hole the
// file may not claim was left out before it, or a damaged clock stamped it elsewhere.
struct SoundShift
{
    double from = 0;
    double earlier = 0;

    friend bool operator==(const SoundShift &, const SoundShift &) = default;
};

using SoundShifts = std::vector<SoundShift>;

} // namespace vellora
