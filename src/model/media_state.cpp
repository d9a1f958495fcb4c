/*
 * Formats the media durations as minutes and seconds.
 */
#include "model/media_state.h"

#include <cmath>

namespace vellora {

QString durationText(double seconds)
{
    constexpr double kLimit = 9.2e18; // within a 64-bit signed integer
    // Casting NaN, infinity or a value beyond qint64 is undefined, so those become 0; 125.9
    // truncates to 125 and reads "2:05".
    if (!std::isfinite(seconds) || seconds >= kLimit || seconds <= -kLimit)
        seconds = 0;
    const auto whole = static_cast<qint64>(seconds);
    return QString::asprintf("%lld:%02lld", static_cast<long long>(whole / 60),
                             static_cast<long long>(whole % 60));
}

QString MediaState::editedDurationString() const
{
    return durationText(m_editedDuration);
}

QString MediaState::totalDurationString() const
{
    return durationText(m_totalDuration);
}

} // namespace vellora
