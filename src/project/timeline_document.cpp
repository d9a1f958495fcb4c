#include "project/timeline_document.h"

#include "model/kept_pieces.h"
#include "platform/log.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace vellora {

namespace {

// Doubles hold every integer up to here exactly.
constexpr double kCountLimit = 9007199254740992.0;

double held(double value)
{
    return std::clamp(value, -kCountLimit, kCountLimit);
}

} // namespace

FrameRate renderFrameRateOf(const TimelineVideoTrack &track)
{
    if (track.frameRateNumerator > 0 && track.frameRateDenominator > 0)
        return renderFrameRate({track.frameRateNumerator, track.frameRateDenominator});
    // Only the rounded rate is known: as a fraction close enough for the standard rates to be
    // recognised.
    const double rate = static_cast<double>(track.nominalFrameRate);
    if (!std::isfinite(rate) || rate <= 0 || rate > 1000)
        return renderFrameRate({});
    return renderFrameRate({static_cast<int>(std::llround(rate * 1000)), 1000});
}

std::vector<GridSpan> framePieces(const TimelineDocumentInputs &inputs, FrameRate grid)
{
    // The very kept ranges the media export hands to the render.
    std::vector<double> durations;
    durations.reserve(static_cast<size_t>(inputs.media.size()));
    for (const TimelineMedia &file : inputs.media)
        durations.push_back(file.duration);
    return gridSpans(keptRanges(inputs.cuts, durations), grid);
}

TimecodeStart timecodeStart(const QString &timecode, const QString &displayName, FrameRate grid)
{
    static const QRegularExpression kSeparator(QStringLiteral("[:;]"));
    static const QRegularExpression kInteger(QStringLiteral("^[+-]?[0-9]+$"));
    // An empty field ("01::00:00:00") is no field of a clock: the tag reads no time.
    const QStringList parts = timecode.split(kSeparator);
    double values[4] = {};
    bool valid = parts.size() == 4;
    for (qsizetype i = 0; valid && i < 4; ++i) {
        bool ok = false;
        values[i] = static_cast<double>(parts[i].toLongLong(&ok));
        valid = ok && kInteger.match(parts[i]).hasMatch();
    }
    if (!valid) {
        QStringList quoted;
        for (const QString &part : parts)
            quoted << QLatin1Char('"') + part + QLatin1Char('"');
        qCWarning(
            Log::exporting, "Failed to parse timecode components: %s",
            qUtf8Printable(QLatin1Char('[') + quoted.join(QLatin1String(", ")) + QLatin1Char(']')));
        return {};
    }
    const auto [hours, minutes, seconds, frames] = values;
    // A timecode second holds the grid's nominal count of frames, whatever the grid's exact rate.
    const double nominal =
        grid.num > 0 && grid.den > 0
            ? static_cast<double>(roundedCount(static_cast<double>(grid.num) / grid.den))
            : 30;
    // Drop-frame numbering leaves out the first two (at 59.94 four) frame numbers of every
    // minute but each tenth, so that the timecode keeps up with the clock.
    const bool dropFrame =
        timecode.contains(QLatin1Char(';')) && grid.den == 1001 && (nominal == 30 || nominal == 60);
    // A tag that reads no time of day on the grid (hour 25, a signed number even "-00" or "+01",
    // frame 30 of a 25-frame second, a frame number the drop-frame rule skips) says nothing of
    // where the file starts: written on, an editor would place the clip hours away or before
    // the timeline, or read a sign no clock shows.
    const bool skippedNumber =
        dropFrame && seconds == 0 && frames < nominal / 15 && std::fmod(minutes, 10) != 0;
    const bool signedPart = std::any_of(parts.cbegin(), parts.cend(), [](const QString &part) {
        return part.startsWith(QLatin1Char('+')) || part.startsWith(QLatin1Char('-'));
    });
    if (signedPart || hours > 23 || minutes > 59 || seconds > 59 || frames >= nominal ||
        skippedNumber) {
        qCWarning(Log::exporting,
                  "The start timecode \"%s\" of %s is not a time of day at %g frames a second; "
                  "the file is written as starting at 00:00:00:00",
                  qUtf8Printable(timecode), qUtf8Printable(displayName), nominal);
        return {};
    }
    // In doubles and held by the count conversion: a malformed tag cannot overflow.
    double count = ((hours * 60 + minutes) * 60 + seconds) * nominal + frames;
    if (dropFrame) {
        const double totalMinutes = hours * 60 + minutes;
        count -= nominal / 15 * (totalMinutes - std::floor(totalMinutes / 10));
    }
    TimecodeStart start;
    start.frames = truncatedCount(count, 0);
    start.dropFrame = dropFrame;
    // From the values, not the fields as written: "0001" is hour 01, and every value read
    // here has at most two digits.
    const auto field = [](double value) {
        return QString::number(static_cast<int>(value)).rightJustified(2, QLatin1Char('0'));
    };
    start.text = QStringLiteral("%1:%2:%3%4%5")
                     .arg(field(hours), field(minutes), field(seconds),
                          dropFrame ? QStringLiteral(";") : QStringLiteral(":"), field(frames));
    qCDebug(Log::exporting, "Parsed timecode for %s: startTimeFrames=%ld",
            qUtf8Printable(displayName), static_cast<long>(start.frames));
    return start;
}

qint64 fileFrames(double seconds, FrameRate grid)
{
    if (grid.num <= 0 || grid.den <= 0)
        return 0;
    return ceiledCount(seconds * grid.num / grid.den);
}

qint64 truncatedCount(double value, double tolerance)
{
    if (std::isnan(value))
        return 0;
    const double count =
        value >= 0 ? std::floor(held(value) + tolerance) : std::ceil(held(value) - tolerance);
    return static_cast<qint64>(held(count));
}

qint64 roundedCount(double value, double tolerance)
{
    if (std::isnan(value))
        return 0;
    const double count = value >= 0 ? std::floor(held(value) + 0.5 + tolerance)
                                    : std::ceil(held(value) - 0.5 - tolerance);
    return static_cast<qint64>(held(count));
}

qint64 ceiledCount(double value, double tolerance)
{
    if (std::isnan(value))
        return 0;
    const double count =
        value >= 0 ? std::ceil(held(value) - tolerance) : std::floor(held(value) + tolerance);
    return static_cast<qint64>(held(count));
}

QString xmlEscaped(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (QChar c : text) {
        switch (c.unicode()) {
        case '&':
            escaped += QLatin1String("&amp;");
            break;
        case '<':
            escaped += QLatin1String("&lt;");
            break;
        case '>':
            escaped += QLatin1String("&gt;");
            break;
        case '"':
            escaped += QLatin1String("&quot;");
            break;
        case '\'':
            escaped += QLatin1String("&apos;");
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

QString timelineDocumentName(const TimelineDocumentInputs &inputs, const QString &fallback)
{
    if (inputs.projectPath)
        return QFileInfo(inputs.projectPath->path()).completeBaseName();
    if (inputs.media.isEmpty())
        return fallback;
    QString name = inputs.media.first().name;
    name.remove(QStringLiteral(".MP4"));
    name.remove(QStringLiteral(".MOV"));
    return name;
}

QString fileUrlText(const QUrl &url)
{
    const QUrl file = url.isLocalFile() ? url : QUrl::fromLocalFile(url.path());
    return file.toString(QUrl::FullyEncoded);
}

} // namespace vellora
