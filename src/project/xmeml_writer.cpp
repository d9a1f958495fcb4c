/*
 * Turns the kept pieces of an edit into an xmeml text document with one sequence holding a video
 * track and an audio track. documentFrame takes the frame size and timebase from the first video
 * file. framePieces cuts the inputs into spans on that frame grid, and forEachClip lays the spans
 * end to end on the sequence, giving each a number and position that both tracks repeat. Each file
 * is fully described once, inside the first clip item that uses it; later items refer to it only
 * by id. The video and audio items of one piece link to each other through their ids.
 */
#include "project/xmeml_writer.h"

#include "platform/log.h"

#include <cmath>

namespace vellora {

namespace {

QString indent(int spaces)
{
    return QString(spaces, QLatin1Char(' '));
}

// Returns one element on one line, with no newline after it. For example, element(8, "in", "-1")
// gives eight spaces, then "<in>-1</in>". The text must already be escaped.
QString element(int spaces, const char *name, const QString &text)
{
    return QStringLiteral("%1<%2>%3</%2>").arg(indent(spaces), QLatin1String(name), text);
}

// The defaults apply when there is no video file, no video track, or no usable rate: 1920x1080 at
// a timebase of 30, without ntsc.
struct Frame
{
    int width = 1920;
    int height = 1080;
    QString timebaseText = QStringLiteral("30");
    qint64 timebase = 30;
    // 29.97, 23.976 and 59.94 fps: the timebase counts 1000/1001 frames a second, as the render
    // at that rate does.
    bool ntsc = false;

    // The frames the clip items count in.
    FrameRate grid() const
    {
        // For example, a timebase of 30 with ntsc gives 30000/1001, about 29.97 fps. Without ntsc
        // it gives 30/1.
        return ntsc ? FrameRate{static_cast<int>(timebase) * 1000, 1001}
                    : FrameRate{static_cast<int>(timebase), 1};
    }
};

// Which tracks a media file has: from its facts, or, when it could not be read, from the edit
// model (a video file is taken to have sound too).
bool hasVideo(const TimelineMedia &file)
{
    return file.isVideo;
}

bool hasAudio(const TimelineMedia &file)
{
    // True when the tracks are unknown, when an audio track is known, or for any file that is not
    // video. A video file known to lack audio gives false.
    return file.tracksUnknown || file.hasAudioTrack || !file.isVideo;
}

Frame documentFrame(const QList<TimelineMedia> &media)
{
    Frame frame;
    // The first video file in list order is the reference. Later video files of other sizes do not
    // change the document's frame.
    const TimelineMedia *reference = nullptr;
    for (const TimelineMedia &file : media) {
        if (file.isVideo) {
            reference = &file;
            break;
        }
    }
    if (!reference || !reference->videoTrack)
        return frame;
    const TimelineVideoTrack &track = *reference->videoTrack;
    // The angle comes from the transform's first column. A magnitude above 1 radian swaps width
    // and height; for example, a quarter turn with b = 1 and a = 0 gives π/2.
    const bool swapped = std::fabs(std::atan2(track.transformB, track.transformA)) > 1;
    frame.width = static_cast<int>(truncatedCount(swapped ? track.height : track.width));
    frame.height = static_cast<int>(truncatedCount(swapped ? track.width : track.height));
    if (swapped)
        qCDebug(Log::exporting, "Video is rotated/portrait - swapped dimensions to %sx%s",
                qUtf8Printable(QString::number(frame.width)),
                qUtf8Printable(QString::number(frame.height)));
    else
        qCDebug(Log::exporting, "Video dimensions: %sx%s",
                qUtf8Printable(QString::number(frame.width)),
                qUtf8Printable(QString::number(frame.height)));
    // A track that states no usable rate keeps the default timebase.
    if (!(track.nominalFrameRate >= 1 && std::isfinite(track.nominalFrameRate)))
        return frame;
    const FrameRate rate = renderFrameRateOf(track);
    // For example, 30000/1001 sets ntsc and rounds 29.97 to a timebase of 30, and 24000/1001 gives
    // 24. 25/1 gives 25, without ntsc.
    frame.ntsc = rate.den == 1001;
    const qint64 timebase = roundedCount(static_cast<double>(rate.num) / rate.den, 0);
    // A rounded timebase of 0 or above 1000 keeps the default 30. ntsc is cleared with it, so the
    // pair stays consistent.
    if (timebase > 0 && timebase <= 1000) {
        frame.timebase = timebase;
        frame.timebaseText = QString::number(timebase);
    } else {
        frame.ntsc = false;
    }
    return frame;
}

QString rateBlock(int spaces, const Frame &frame)
{
    // The block ends with a newline, unlike element.
    return indent(spaces) + QLatin1String("<rate>\n") +
           element(spaces + 4, "timebase", frame.timebaseText) + QLatin1Char('\n') +
           element(spaces + 4, "ntsc",
                   frame.ntsc ? QStringLiteral("TRUE") : QStringLiteral("FALSE")) +
           QLatin1Char('\n') + indent(spaces) + QLatin1String("</rate>\n");
}

QString linkBlock(const QString &clipId)
{
    // Always written at the clip item's inner indent of 16 spaces.
    return indent(16) + QLatin1String("<link>\n") + element(20, "linkclipref", clipId) +
           QLatin1Char('\n') + indent(16) + QLatin1String("</link>\n");
}

// in and out are frames within the source file. start and end are positions on the sequence.
struct ClipTimes
{
    qint64 in = 0;
    qint64 out = 0;
    qint64 start = 0;
    qint64 end = 0;
};

// The elements a video and an audio clip item share, from `name` through `out`.
QString clipBody(const QString &name, qint64 fileFrames, const Frame &frame, const ClipTimes &t)
{
    // Ends after the out element without a newline. Each caller adds what follows.
    return element(16, "name", name) + QLatin1Char('\n') +
           element(16, "duration", QString::number(fileFrames)) + QLatin1Char('\n') +
           rateBlock(16, frame) + element(16, "start", QString::number(t.start)) +
           QLatin1Char('\n') + element(16, "end", QString::number(t.end)) + QLatin1Char('\n') +
           element(16, "enabled", QStringLiteral("TRUE")) + QLatin1Char('\n') +
           element(16, "in", QString::number(t.in)) + QLatin1Char('\n') +
           element(16, "out", QString::number(t.out));
}

// The file element with the file's tracks as its facts describe them, its start tag at
// `spaces`.
QString fullFileElement(int spaces,
                        const QString &fileId,
                        const TimelineMedia &file,
                        qint64 fileFrames,
                        const Frame &frame)
{
    // The indent of the file element's children.
    const int in = spaces + 4;
    const QString frames = QString::number(fileFrames);
    QString xml;
    xml += indent(spaces) + QStringLiteral("<file id=\"%1\">\n").arg(fileId);
    xml += element(in, "duration", frames) + QLatin1Char('\n');
    xml += rateBlock(in, frame);
    xml += element(in, "name", xmlEscaped(file.name)) + QLatin1Char('\n');
    xml += element(in, "pathurl", xmlEscaped(fileUrlText(file.url))) + QLatin1Char('\n');
    // Clip items count from the file's first frame; the timecode says what that frame reads.
    const TimecodeStart start = file.startTimecode
                                    ? timecodeStart(*file.startTimecode, file.name, frame.grid())
                                    : TimecodeStart{};
    xml += indent(in) + QLatin1String("<timecode>\n");
    xml += element(in + 4, "string", xmlEscaped(start.text)) + QLatin1Char('\n');
    xml += element(in + 4, "frame", QString::number(start.frames)) + QLatin1Char('\n');
    xml += element(in + 4, "displayformat",
                   start.dropFrame ? QStringLiteral("DF") : QStringLiteral("NDF")) +
           QLatin1Char('\n');
    xml += rateBlock(in + 4, frame);
    xml += indent(in) + QLatin1String("</timecode>\n");
    xml += indent(in) + QLatin1String("<media>\n");
    if (hasVideo(file)) {
        xml += indent(in + 4) + QLatin1String("<video>\n");
        xml += element(in + 8, "duration", frames) + QLatin1Char('\n');
        xml += indent(in + 8) + QLatin1String("<samplecharacteristics>\n");
        xml += element(in + 12, "width", QString::number(frame.width)) + QLatin1Char('\n');
        xml += element(in + 12, "height", QString::number(frame.height)) + QLatin1Char('\n');
        xml += indent(in + 8) + QLatin1String("</samplecharacteristics>\n");
        xml += indent(in + 4) + QLatin1String("</video>\n");
    }
    if (hasAudio(file)) {
        xml += indent(in + 4) + QLatin1String("<audio>\n");
        // When the channel count is not known (0 or less), two channels are written.
        xml += element(in + 8, "channelcount",
                       QString::number(file.audioChannels > 0 ? file.audioChannels : 2)) +
               QLatin1Char('\n');
        // The sample rate is written only when it is known.
        if (file.audioSampleRate > 0) {
            xml += indent(in + 8) + QLatin1String("<samplecharacteristics>\n");
            xml += element(in + 12, "samplerate", QString::number(file.audioSampleRate)) +
                   QLatin1Char('\n');
            xml += indent(in + 8) + QLatin1String("</samplecharacteristics>\n");
        }
        xml += indent(in + 4) + QLatin1String("</audio>\n");
    }
    xml += indent(in) + QLatin1String("</media>\n");
    xml += indent(spaces) + QLatin1String("</file>");
    return xml;
}

} // namespace

QString generatePremiereXmlDocument(const TimelineDocumentInputs &inputs)
{
    qCDebug(Log::exporting, "generatePremiereXML called with %ld media files",
            static_cast<long>(inputs.media.size()));
    qCDebug(Log::exporting, "Effective cut regions: %ld", static_cast<long>(inputs.cuts.size()));
    const Frame frame = documentFrame(inputs.media);
    // The pieces the media export renders, in the frames of this document.
    const std::vector<GridSpan> pieces = framePieces(inputs, frame.grid());
    qCDebug(Log::exporting, "Keep regions calculated: %ld regions",
            static_cast<long>(pieces.size()));

    // Both tracks walk the same pieces with the same numbers and positions, so the n-th audio
    // clip item pairs with the n-th video clip item. A piece of a file without video has no
    // video clip item, and one of a file without sound no audio clip item: the track keeps its
    // place empty.
    const auto forEachClip = [&](const auto &write) {
        qint64 number = 0;
        // Numbers count every piece, including the ones a track skips, so the ids of the two
        // tracks stay aligned. For example, pieces of length 60 and 30 get numbers 0 and 1, with
        // start/end 0–60 and 60–90.
        qint64 position = 0;
        for (const GridSpan &piece : pieces) {
            ClipTimes t;
            t.in = piece.begin;
            t.out = piece.end;
            t.start = position;
            t.end = position + piece.length();
            write(piece, number, t);
            ++number;
            position = t.end;
        }
    };
    // The sequence lasts until the end of its last clip item.
    qint64 sequenceFrames = 0;
    // This pass only records the last end. With no pieces the duration is 0.
    forEachClip([&](const GridSpan &, qint64, const ClipTimes &t) { sequenceFrames = t.end; });

    QString xml;
    xml += QLatin1String("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n"
                         "<xmeml version=\"5\">\n");
    xml += indent(4) + QLatin1String("<sequence>\n");
    xml += element(8, "name",
                   xmlEscaped(timelineDocumentName(inputs, QStringLiteral("Vellora Timeline")))) +
           QLatin1Char('\n');
    xml += element(8, "duration", QString::number(sequenceFrames)) + QLatin1Char('\n');
    xml += rateBlock(8, frame);
    xml += element(8, "in", QStringLiteral("-1")) + QLatin1Char('\n');
    xml += element(8, "out", QStringLiteral("-1")) + QLatin1Char('\n');
    xml += indent(8) + QLatin1String("<timecode>\n");
    // The sequence's own timecode always starts at zero and is non-drop, whatever the source files
    // read.
    xml += element(12, "string", QStringLiteral("00:00:00:00")) + QLatin1Char('\n');
    xml += element(12, "frame", QStringLiteral("0")) + QLatin1Char('\n');
    xml += element(12, "displayformat", QStringLiteral("NDF")) + QLatin1Char('\n');
    xml += rateBlock(12, frame);
    xml += indent(8) + QLatin1String("</timecode>\n");
    xml += indent(8) + QLatin1String("<media>\n");
    xml += indent(12) + QLatin1String("<video>\n");
    xml += indent(16) + QLatin1String("<track>");

    // The index makes ids distinct even when two files share a name. For example, two files named
    // "a.mov" give "a.mov-file-0" and "a.mov-file-1".
    const auto fileId = [&](qsizetype index) {
        return xmlEscaped(inputs.media[index].name) + QStringLiteral("-file-%1").arg(index);
    };
    // Every frame of the file, so no clip item runs past its end.
    const auto framesOf = [&](const TimelineMedia &file) {
        return fileFrames(file.duration, frame.grid());
    };

    // Shared by both passes. A file described in the video pass is only referred to in the audio
    // pass.
    QList<bool> fileWritten(inputs.media.size(), false);
    forEachClip([&](const GridSpan &piece, qint64 number, const ClipTimes &t) {
        const TimelineMedia &file = inputs.media[piece.source];
        if (!hasVideo(file))
            return;
        const QString name = xmlEscaped(file.name);
        // For example, "a.mov 3". The audio pass adds " audio" to the same text, so each link
        // reaches its partner.
        const QString clipId = QStringLiteral("%1 %2").arg(name, QString::number(number));
        xml += indent(12) + QStringLiteral("<clipitem id=\"%1\">\n").arg(clipId);
        xml += clipBody(name, framesOf(file), frame, t);
        if (!fileWritten[piece.source]) {
            fileWritten[piece.source] = true;
            xml += fullFileElement(12, fileId(piece.source), file, framesOf(file), frame);
        } else {
            xml += indent(12) + QStringLiteral("<file id=\"%1\"/>").arg(fileId(piece.source));
        }
        xml += element(16, "compositemode", QStringLiteral("normal")) + QLatin1Char('\n');
        xml += linkBlock(clipId);
        // The audio pass writes an item exactly when hasAudio holds, so this link always has a
        // target.
        if (hasAudio(file))
            xml += linkBlock(clipId + QLatin1String(" audio"));
        xml += indent(12) + QLatin1String("</clipitem>");
    });

    xml += indent(16) + QLatin1String("</track>\n");
    xml += indent(12) + QLatin1String("</video>\n");
    xml += indent(12) + QLatin1String("<audio>\n");
    xml += indent(16) + QLatin1String("<track>");

    forEachClip([&](const GridSpan &piece, qint64 number, const ClipTimes &t) {
        const TimelineMedia &file = inputs.media[piece.source];
        if (!hasAudio(file))
            return;
        const QString name = xmlEscaped(file.name);
        const QString videoId = QStringLiteral("%1 %2").arg(name, QString::number(number));
        const QString audioId = videoId + QLatin1String(" audio");
        xml += indent(12) + QStringLiteral("<clipitem id=\"%1\">\n").arg(audioId);
        xml += clipBody(name, framesOf(file), frame, t) + QLatin1Char('\n');
        // A file without video is described on its first audio clip item.
        if (!fileWritten[piece.source]) {
            fileWritten[piece.source] = true;
            xml += fullFileElement(16, fileId(piece.source), file, framesOf(file), frame) +
                   QLatin1Char('\n');
        } else {
            xml += indent(16) + QStringLiteral("<file id=\"%1\"/>\n").arg(fileId(piece.source));
        }
        // The partner link comes first when the file has video; the item's own link always
        // follows.
        if (hasVideo(file))
            xml += linkBlock(videoId);
        xml += linkBlock(audioId);
        xml += indent(12) + QLatin1String("</clipitem>");
    });

    xml += indent(16) + QLatin1String("</track>\n");
    xml += indent(12) + QLatin1String("</audio>\n");
    xml += indent(8) + QLatin1String("</media>\n");
    xml += indent(4) + QLatin1String("</sequence>\n");
    xml += QLatin1String("</xmeml>");
    return xml;
}

} // namespace vellora
