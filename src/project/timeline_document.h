#pragma once

// What the editing-timeline writers (FCPXML, xmeml) share: the plain description of each media
// file and its tracks, the kept ranges of every file under the cuts on the frame grid, safe
// conversions of times to whole frame counts, XML escaping and the document names. Pure functions;
// any thread.

#include "media/render.h"
#include "model/records.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <optional>
#include <vector>

namespace vellora {

struct TimelineVideoTrack
{
    // Natural (stored) size, before the orientation transform.
    double width = 0;
    double height = 0;
    // Nominal frame rate, single precision as the track states it.
    float nominalFrameRate = 0;
    // First row of the orientation transform.
    double transformA = 1;
    double transformB = 0;
    // The rate as the fraction the file states; 0/0 when only `nominalFrameRate` is known.
    int frameRateNumerator = 0;
    int frameRateDenominator = 0;
};

struct TimelineMedia
{
    QUuid id;
    QUrl url;
    QString name;
    // Seconds, as the edit model holds it.
    double duration = 0;
    bool isVideo = false;
    // The first video track, when the file could be read and has one.
    std::optional<TimelineVideoTrack> videoTrack;
    bool hasAudioTrack = false;
    // Channels of the first audio track; 0 when the file does not say.
    int audioChannels = 0;
    // Samples per second of the first audio track; 0 when the file does not say.
    int audioSampleRate = 0;
    // True when the file could not be read as it entered the project: its tracks are unknown.
    bool tracksUnknown = false;
    // The start timecode the file states ("01:00:00:00", drop-frame "01:00:00;00").
    std::optional<QString> startTimecode{};
};

struct TimelineDocumentInputs
{
    QList<TimelineMedia> media;
    // The buffered effective cuts, timeline seconds, sorted and not overlapping.
    QList<RepetitionRegion> cuts;
    std::optional<QUrl> projectPath;
    double editedDuration = 0;
};

// The frame rate a render of the edit runs at when `track` is its first video track.
FrameRate renderFrameRateOf(const TimelineVideoTrack &track);

// The kept ranges of this edit on the frame grid `grid`, exactly as the media export renders
// them (the same kept ranges, the same rounding, ranges shorter than half a frame dropped), so a
// document built of them lasts as many frames as the rendered movie. `source` indexes `media`.
std::vector<GridSpan> framePieces(const TimelineDocumentInputs &inputs, FrameRate grid);

// Where a file's timecode starts, in frames of a document's frame grid.
struct TimecodeStart
{
    qint64 frames = 0;
    // Counted by the drop-frame rule; the text to show it in.
    bool dropFrame = false;
    QString text = QStringLiteral("00:00:00:00");
};

// The start of a file whose timecode reads `timecode`, counted at the grid's nominal rate (a
// 29.97 or 29.98 fps grid counts 30 frames to a timecode second). A drop-frame timecode
// ("01:00:00;00") at 29.97 or 59.94 fps skips the frame numbers the drop-frame rule skips.
// Frame 0 (and a warning) unless the text is four unsigned integer components that read a time
// of day. `displayName` is what the log calls the file.
TimecodeStart timecodeStart(const QString &timecode, const QString &displayName, FrameRate grid);

// Whole frames of `grid` in `seconds`, rounded up unless within a millionth of a frame of the
// count below: the length of a file as an asset that holds every frame of it.
qint64 fileFrames(double seconds, FrameRate grid);

// A non-negative count of frames (or of units) from a product of doubles, truncated toward zero
// with a tolerance of `tolerance`, so 4.6 x 25 = 114.99999999999999 counts as 115. NaN gives 0;
// infinities and values beyond +-2^53 are held to that range.
qint64 truncatedCount(double value, double tolerance = 1e-6);
// The same, rounded to the nearest integer with halves away from zero.
qint64 roundedCount(double value, double tolerance = 1e-6);
// The same, rounded up (away from zero) unless within `tolerance` of the count below, so
// 10 x 29.97 = 299.70000000000005 counts as 300 and 4.6 x 25 as 115.
qint64 ceiledCount(double value, double tolerance = 1e-6);

// "&", "<", ">", the double quotation mark and the apostrophe as XML entities.
QString xmlEscaped(const QString &text);

// The project file's name without its extension; else the first media file's name without
// ".MP4" and ".MOV"; else `fallback`.
QString timelineDocumentName(const TimelineDocumentInputs &inputs, const QString &fallback);

// The file URL text of a media file's location.
QString fileUrlText(const QUrl &url);

} // namespace vellora
