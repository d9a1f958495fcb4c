#include "project/timeline_document.h"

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

QList<KeptSegment> keptSegments(const QList<TimelineMedia> &media,
                                const QList<RepetitionRegion> &cuts)
{
    QList<KeptSegment> segments;
    double fileStart = 0;
    for (qsizetype i = 0; i < media.size(); ++i) {
        const double duration = media[i].duration;
        const double fileEnd = fileStart + duration;
        struct Clipped
        {
            double start;
            double end;
        };
        QList<Clipped> clipped;
        for (const RepetitionRegion &cut : cuts) {
            if (cut.startTime < fileEnd && cut.endTime > fileStart)
                clipped.append({std::max(cut.startTime - fileStart, 0.0),
                                std::min(cut.endTime - fileStart, duration)});
        }
        std::stable_sort(clipped.begin(), clipped.end(),
                         [](const Clipped &a, const Clipped &b) { return a.start < b.start; });
        double cursor = 0;
        for (const Clipped &cut : clipped) {
            if (cursor < cut.start)
                segments.append({i, cursor, cut.start});
            if (cursor <= cut.end)
                cursor = cut.end;
        }
        if (cursor < duration)
            segments.append({i, cursor, duration});
        fileStart = fileEnd;
    }
    return segments;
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
