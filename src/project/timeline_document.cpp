#include "project/timeline_document.h"

#include "model/kept_pieces.h"

#include <QFileInfo>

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
