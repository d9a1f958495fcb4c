/*
 * Builds FCPXML 1.8 text from a plain description of the edit. fcpxmlRate picks a reference track
 * and derives the frame grid and the time unit, so every time in the document is a whole count of
 * those units. generateFcpxmlDocument writes one format, r1, and one asset per media file starting
 * at that file's start timecode. It then adds a spine of asset-clips, one per piece that
 * framePieces returns, laid end to end. The helpers before it format attributes and times and
 * derive clip names and numeric uids.
 */
#include "project/fcpxml_writer.h"

#include <cmath>

namespace vellora {

namespace {

QString attribute(const char *name, const QString &value)
{
    // The value is inserted as given; callers escape text that could hold quotes or markup.
    return QStringLiteral(" %1=\"%2\"").arg(QLatin1String(name), value);
}

QString units(qint64 count, const FcpxmlRate &rate)
{
    // A count of 1001 at timebase 30000 is written as "1001/30000s".
    return QStringLiteral("%1/%2s").arg(count).arg(rate.timebase);
}

// The clip name drops every ".mp4", ".MP4" and ".mov" ( ".MOV" stays).
QString clipName(const QString &name)
{
    QString clip = name;
    clip.remove(QStringLiteral(".mp4"));
    clip.remove(QStringLiteral(".MP4"));
    clip.remove(QStringLiteral(".mov"));
    return clip;
}

quint32 pathHash(const QString &path)
{
    quint32 hash = 0;
    for (char32_t c : path.toUcs4())
        hash = hash * 31u + static_cast<quint32>(c);
    return hash;
}

QString upperUuid(const QUuid &uuid)
{
    return uuid.toString(QUuid::WithoutBraces).toUpper();
}

} // namespace

NtscRate ntscRateOf(float rate)
{
    // The match is within 0.01 either way: 29.975 counts as 29.97, while 30 gives None.
    const auto near = [rate](float value) { return std::fabs(rate - value) < 0.01f; };
    if (near(23.976f))
        return NtscRate::Rate23976;
    if (near(29.97f))
        return NtscRate::Rate2997;
    if (near(59.94f))
        return NtscRate::Rate5994;
    return NtscRate::None;
}

FcpxmlRate fcpxmlRate(const QList<TimelineMedia> &media)
{
    FcpxmlRate result;
    const TimelineMedia *reference = nullptr;
    for (const TimelineMedia &file : media) {
        // The first video file wins even when audio-only files come before it.
        if (file.isVideo) {
            reference = &file;
            break;
        }
    }
    // Without any video file, the first file is the reference even if it has no video track, which
    // then leaves the defaults.
    if (!reference && !media.isEmpty())
        reference = &media.first();
    // A track that states no usable rate is described as the default 30 fps.
    if (!reference || !reference->videoTrack ||
        !(reference->videoTrack->nominalFrameRate >= 1 &&
          std::isfinite(reference->videoTrack->nominalFrameRate)))
        return result;

    const TimelineVideoTrack &track = *reference->videoTrack;
    result.hasReferenceTrack = true;
    result.rate = track.nominalFrameRate;
    result.width = track.width;
    result.height = track.height;
    // The document counts in the frames of the render, at the rate the render runs at: a frame
    // is den/num s, and every time is a whole number of frames in 1/num s units.
    result.grid = renderFrameRateOf(track);
    // Every time is a count of 1/num-second units. On a {30000, 1001} grid, one frame is 1001
    // units, and frameDuration is "1001/30000s".
    result.timebase = result.grid.num;
    result.unitsPerFrame = result.grid.den;
    result.frameDuration = QStringLiteral("%1/%2s").arg(result.grid.den).arg(result.grid.num);
    // The NTSC flag follows the render grid, not the nominal rate, so a track reporting 29.97 on a
    // 30/1 grid stays None.
    if (result.grid == FrameRate{24000, 1001})
        result.ntsc = NtscRate::Rate23976;
    else if (result.grid == FrameRate{30000, 1001})
        result.ntsc = NtscRate::Rate2997;
    else if (result.grid == FrameRate{60000, 1001})
        result.ntsc = NtscRate::Rate5994;
    return result;
}

qint64 calculateSequenceDuration(double seconds, float fps)
{
    // At 25 fps for 10 s this passes 250 frames; at 29.97 fps the frames are scaled by 1001, so 10
    // s passes 299.7*1001.
    const double frames = static_cast<double>(fps) * seconds;
    if (ntscRateOf(fps) != NtscRate::None)
        return truncatedCount(frames * 1001, 1e-6 * 1001);
    return truncatedCount(frames);
}

QString generateFcpxmlDocument(const TimelineDocumentInputs &inputs,
                               const QUuid &eventUid,
                               const QUuid &projectUid)
{
    if (inputs.media.isEmpty())
        return {};
    const FcpxmlRate rate = fcpxmlRate(inputs.media);
    const QString name = xmlEscaped(timelineDocumentName(inputs, QString()));
    QList<TimecodeStart> starts;
    // A file without a start timecode gets a default TimecodeStart, used at the same index as its
    // asset below.
    for (const TimelineMedia &file : inputs.media)
        starts.append(file.startTimecode ? timecodeStart(*file.startTimecode, file.name, rate.grid)
                                         : TimecodeStart{});

    QString xml;
    xml += QLatin1String("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE fcpxml>\n\n");
    xml += QLatin1String("<fcpxml version=\"1.8\">\n");
    xml += QLatin1String("    <resources>");
    // The format's id r1 is what every asset and clip refers to. The 1920 by 1080 fallback applies
    // only without a reference track.
    xml += QLatin1String("        <format") + attribute("id", "r1") +
           attribute("frameDuration", rate.frameDuration) +
           attribute("width", QString::number(rate.hasReferenceTrack ? truncatedCount(rate.width)
                                                                     : qint64{1920})) +
           attribute("height", QString::number(rate.hasReferenceTrack ? truncatedCount(rate.height)
                                                                      : qint64{1080})) +
           attribute("colorSpace", "1-1-1 (Rec. 709)") + QLatin1String("/>");
    for (qsizetype i = 0; i < inputs.media.size(); ++i) {
        const TimelineMedia &file = inputs.media[i];
        // Whole frames, rounded up: editors reject times off the frame grid, and no clip, whose
        // edges are rounded to the nearest frame, may run past the end of its asset.
        const qint64 duration = fileFrames(file.duration, rate.grid) * rate.unitsPerFrame;
        // A file with audio but an unknown channel count is written as stereo; a file without
        // audio is written as 0 channels.
        const int channels =
            file.hasAudioTrack ? (file.audioChannels > 0 ? file.audioChannels : 2) : 0;
        // The asset ids start at r2 because r1 is the format, so file i is r(i+2), matching the
        // clip refs below.
        xml += QLatin1String("    <asset") + attribute("id", QStringLiteral("r%1").arg(i + 2)) +
               attribute("name", xmlEscaped(clipName(file.name))) +
               attribute("uid", QString::number(pathHash(file.url.path()) % 100000000u)) +
               attribute("src", xmlEscaped(fileUrlText(file.url))) +
               attribute("start", units(starts[i].frames * rate.unitsPerFrame, rate)) +
               attribute("duration", units(duration, rate)) +
               attribute("hasVideo", file.isVideo ? "1" : "0") + attribute("format", "r1") +
               attribute("hasAudio", file.hasAudioTrack ? "1" : "0") +
               attribute("audioSources", "1") +
               attribute("audioChannels", QString::number(channels)) +
               attribute("audioRate",
                         QString::number(file.audioSampleRate > 0 ? file.audioSampleRate : 48000)) +
               QLatin1String("/>");
    }
    xml += QLatin1String("    </resources>\n");
    xml += QLatin1String("    <library location=\"file:///\">\n");
    xml += QLatin1String("        <event") + attribute("name", name) +
           attribute("uid", upperUuid(eventUid)) + QLatin1String(">\n");
    xml += QLatin1String("            <project") + attribute("name", name) +
           attribute("uid", upperUuid(projectUid)) + QLatin1String(">\n");
    // The spine first: one clip per piece the media export renders, placed end to end; the
    // sequence lasts until the end of its last clip.
    QString spine;
    qint64 position = 0;
    for (const GridSpan &piece : framePieces(inputs, rate.grid)) {
        const TimelineMedia &file = inputs.media[piece.source];
        // Pieces are laid end to end. With lengths of 100 and 50 frames at 1001 units per frame,
        // the offsets are 0 and 100100, and the sequence ends at 150150.
        const qint64 offset = position * rate.unitsPerFrame;
        const TimecodeStart &timecode = starts[piece.source];
        // The clip's start is read in the asset's own time, which begins at the file's timecode,
        // so the piece's frame is shifted by it.
        const qint64 start = (timecode.frames + piece.begin) * rate.unitsPerFrame;
        const qint64 duration = piece.length() * rate.unitsPerFrame;
        spine += QLatin1String("                    <asset-clip") +
                 attribute("name", xmlEscaped(clipName(file.name))) +
                 attribute("offset", units(offset, rate)) +
                 attribute("ref", QStringLiteral("r%1").arg(piece.source + 2)) +
                 attribute("start", units(start, rate)) +
                 attribute("duration", units(duration, rate)) + attribute("audioRole", "dialogue") +
                 attribute("format", "r1") +
                 attribute("tcFormat", timecode.dropFrame ? "DF" : "NDF") + QLatin1String("/>");
        position += piece.length();
    }
    const qint64 sequenceEnd = position * rate.unitsPerFrame;
    xml += QLatin1String("                <sequence") +
           attribute("duration", units(sequenceEnd, rate)) + attribute("format", "r1") +
           attribute("tcStart", "0s") + attribute("tcFormat", "NDF") +
           attribute("audioLayout", "stereo") + attribute("audioRate", "48k") +
           QLatin1String(">\n");
    xml += QLatin1String("                    <spine>");
    xml += spine;

    xml += QLatin1String("                    </spine>\n");
    xml += QLatin1String("                </sequence>\n            </project>\n        </event>\n"
                         "    </library>\n</fcpxml>");
    return xml;
}

} // namespace vellora
