/*
 * Produces media for tests by running external tools. runTool starts a process, waits for it, and
 * turns a nonzero exit into a test failure. makeMedia adds the fixed ffmpeg options, and the make*
 * helpers supply the lavfi source arguments. makeSentenceRecording speaks each sentence with
 * flite, reads it back with readSpeechWav, trims the quiet ends, joins the pieces with silence
 * into one sample buffer and writes it with writeWav, recording where each sentence starts and
 * ends in seconds.
 */
#include "support/media_factory.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace vellora::test {

bool runTool(const QString &program, const QStringList &arguments, QString *output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // A program that cannot start returns false without adding a test failure here.
    if (!process.waitForStarted(10000))
        return false;
    // Closing stdin gives a tool that reads it an end of input instead of a wait.
    process.closeWriteChannel();
    // Waits up to five minutes; the merged channels let the failure message carry the tool's error
    // output.
    process.waitForFinished(300000);
    const QString text = QString::fromUtf8(process.readAll());
    if (output)
        *output = text;
    const bool ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!ok)
        ADD_FAILURE() << program.toStdString() << " failed: " << text.toStdString();
    return ok;
}

QString makeMedia(const QString &outputPath, const QStringList &arguments)
{
    QStringList args{QStringLiteral("-y"), QStringLiteral("-hide_banner"),
                     QStringLiteral("-loglevel"), QStringLiteral("error")};
    args << arguments << outputPath;
    return runTool(QStringLiteral("ffmpeg"), args) ? outputPath : QString();
}

QString makeVideo(
    const QString &outputPath, double seconds, const QString &frameRate, int width, int height)
{
    // Three decimals, e.g. 1.5 becomes "1.500", are used for both the picture and the tone, and
    // -shortest ends the file with the shorter stream.
    const QString duration = QString::number(seconds, 'f', 3);
    return makeMedia(
        outputPath,
        {"-f", "lavfi", "-i",
         QStringLiteral("testsrc2=size=%1x%2:rate=%3:duration=%4")
             .arg(width)
             .arg(height)
             .arg(frameRate, duration),
         "-f", "lavfi", "-i",
         QStringLiteral("sine=frequency=440:sample_rate=48000:duration=%1").arg(duration), "-c:v",
         "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
}

QString makeTone(const QString &outputPath, double seconds, int frequency)
{
    return makeMedia(outputPath, {"-f", "lavfi", "-i",
                                  QStringLiteral("sine=frequency=%1:sample_rate=44100:duration=%2")
                                      .arg(frequency)
                                      .arg(seconds, 0, 'f', 3)});
}

QString makeSilence(const QString &outputPath, double seconds)
{
    // anullsrc has no end of its own; -t cuts it at the given number of seconds.
    return makeMedia(outputPath, {"-f", "lavfi", "-i", QStringLiteral("anullsrc=r=44100:cl=mono"),
                                  "-t", QString::number(seconds, 'f', 3)});
}

QString makeLargeAudio(const QString &outputPath, qint64 bytes)
{
    const QString made = makeMedia(outputPath, {"-f", "lavfi", "-i", "sine=frequency=440:d=1"});
    if (made.isEmpty())
        return {};
    QFile file(made);
    // Growing the file past the one-second MP4 fills the rest with zero bytes.
    if (!file.resize(bytes)) {
        ADD_FAILURE() << "Cannot extend " << made.toStdString();
        return {};
    }
    return made;
}

QString makeSpeech(const QString &outputPath, const QString &text)
{
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("speech.wav"));
    if (!runTool(QStringLiteral("flite"), {"-voice", "slt", "-t", text, "-o", wav}))
        return {};
    // A .wav target takes flite's file as it is. When the copy fails, for instance because
    // outputPath already exists, ffmpeg writes the file instead, and -y lets it overwrite. The
    // temporary folder and flite's file go when dir leaves scope.
    if (QFileInfo(outputPath).suffix() == QLatin1String("wav") && QFile::copy(wav, outputPath))
        return outputPath;
    return makeMedia(outputPath, {"-i", wav});
}

namespace {

// Above this a sample is speech; flite's own lead-in stays below it.
constexpr int kSpeechOnsetLevel = 330;

void appendLittleEndian(QByteArray &bytes, quint32 value, int size)
{
    // Lowest byte first: 16000 (0x3E80) with size 4 gives 0x80, 0x3E, 0x00, 0x00.
    for (int i = 0; i < size; ++i)
        bytes.append(static_cast<char>((value >> (8 * i)) & 0xff));
}

bool writeWav(const QString &path, const std::vector<qint16> &samples)
{
    const auto dataBytes = static_cast<quint32>(samples.size() * sizeof(qint16));
    QByteArray header("RIFF");
    // The RIFF size counts everything after its own 8 bytes: 36 header bytes plus the data.
    appendLittleEndian(header, 36 + dataBytes, 4);
    header.append("WAVEfmt ");
    appendLittleEndian(header, 16, 4);
    appendLittleEndian(header, 1, 2); // PCM
    appendLittleEndian(header, 1, 2); // mono
    appendLittleEndian(header, kSentenceSampleRate, 4);
    // For mono 16-bit audio the byte rate is 16000 × 2 = 32000 bytes a second, and the block align
    // is 2 bytes a frame.
    appendLittleEndian(header, kSentenceSampleRate * 2, 4);
    appendLittleEndian(header, 2, 2);
    appendLittleEndian(header, 16, 2);
    header.append("data");
    appendLittleEndian(header, dataBytes, 4);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray data(reinterpret_cast<const char *>(samples.data()),
                    static_cast<qsizetype>(dataBytes));
    // The vector holds samples in host byte order, so on big-endian hosts each byte pair is
    // swapped into the little-endian order WAV needs.
    if constexpr (Q_BYTE_ORDER == Q_BIG_ENDIAN) {
        for (qsizetype i = 0; i + 1 < data.size(); i += 2)
            std::swap(data[i], data[i + 1]);
    }
    return file.write(header) == header.size() && file.write(data) == data.size();
}

quint32 littleEndianAt(const QByteArray &bytes, qsizetype at, int size)
{
    quint32 value = 0;
    // Builds the value from the highest byte down: bytes 0x80 0x3E at `at` give 0x3E80 = 16000.
    // The caller must keep at + size within bytes.
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | static_cast<quint8>(bytes[at + i]);
    return value;
}

} // namespace

std::vector<qint16> readSpeechWav(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE")
        return {};
    bool formatOk = false;
    // Walks the RIFF chunks from offset 12. Each has an 8-byte id and size, then a body padded to
    // an even length.
    for (qsizetype at = 12; at + 8 <= bytes.size();) {
        const QByteArray id = bytes.mid(at, 4);
        const qsizetype size = littleEndianAt(bytes, at + 4, 4);
        const qsizetype body = at + 8;
        // A chunk that claims more bytes than the file holds makes the whole file rejected.
        if (body + size > bytes.size())
            return {};
        if (id == "fmt " && size >= 16) {
            // Accepts only PCM (1), one channel, kSentenceSampleRate and 16 bits per sample, each
            // read at its offset in the fmt body.
            formatOk = littleEndianAt(bytes, body, 2) == 1 &&
                       littleEndianAt(bytes, body + 2, 2) == 1 &&
                       littleEndianAt(bytes, body + 4, 4) == kSentenceSampleRate &&
                       littleEndianAt(bytes, body + 14, 2) == 16;
        } else if (id == "data" && formatOk) {
            // A data chunk that comes before an accepted fmt chunk is skipped, and an odd data
            // size drops its last byte.
            std::vector<qint16> samples(static_cast<size_t>(size / 2));
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i] = static_cast<qint16>(
                    littleEndianAt(bytes, body + 2 * static_cast<qsizetype>(i), 2));
            return samples;
        }
        at = body + size + (size & 1);
    }
    return {};
}

SentenceRecording makeSentenceRecording(const QString &outputPath,
                                        const QStringList &sentences,
                                        const QList<double> &silences)
{
    SentenceRecording recording;
    // This guard keeps index % silences.size() below from dividing by zero.
    if (silences.isEmpty()) {
        ADD_FAILURE() << "makeSentenceRecording needs at least one silence";
        return recording;
    }
    QTemporaryDir dir;
    std::vector<qint16> samples;
    auto appendSilence = [&](qsizetype index) {
        const double seconds = silences[index % silences.size()];
        // Seconds become whole samples, truncated: 0.5 s gives 8000 zeros.
        samples.insert(samples.end(), static_cast<size_t>(seconds * kSentenceSampleRate), 0);
    };
    for (qsizetype i = 0; i < sentences.size(); ++i) {
        const QString wav = dir.filePath(QStringLiteral("flite.wav"));
        const QString converted = dir.filePath(QStringLiteral("sentence.wav"));
        if (!runTool(QStringLiteral("flite"), {"-voice", "slt", "-t", sentences[i], "-o", wav}))
            return {};
        // Both file names are reused for each sentence. Speech still empty after the conversion
        // below ends in the failure at first >= last.
        std::vector<qint16> speech = readSpeechWav(wav);
        // Another rate or layout than flite's usual goes through ffmpeg first.
        if (speech.empty() &&
            !makeMedia(converted, {"-i", wav, "-ac", "1", "-ar",
                                   QString::number(kSentenceSampleRate), "-c:a", "pcm_s16le"})
                 .isEmpty())
            speech = readSpeechWav(converted);
        const auto loud = [](qint16 v) { return std::abs(int{v}) > kSpeechOnsetLevel; };
        const auto first = std::find_if(speech.begin(), speech.end(), loud);
        // With no loud sample, first is end and last is begin, so first >= last. Otherwise [first,
        // last) runs from the first loud sample to the last one, inclusive.
        const auto last = std::find_if(speech.rbegin(), speech.rend(), loud).base();
        if (first >= last) {
            ADD_FAILURE() << "flite said nothing for: " << sentences[i].toStdString();
            return {};
        }
        appendSilence(i);
        // start is taken after the silence, so it marks the first loud sample. Example: silences
        // {0.5, 1.0} and a first sentence of 2 s trimmed speech give 0.5 to 2.5 s, and the second
        // sentence starts 1.0 s later, at 3.5 s.
        const double start = static_cast<double>(samples.size()) / kSentenceSampleRate;
        samples.insert(samples.end(), first, last);
        recording.sentences.append(
            {sentences[i], start, static_cast<double>(samples.size()) / kSentenceSampleRate});
    }
    // The trailing silence is always silences[0].
    appendSilence(0);
    if (!writeWav(outputPath, samples)) {
        ADD_FAILURE() << "cannot write " << outputPath.toStdString();
        return {};
    }
    recording.path = outputPath;
    recording.duration = static_cast<double>(samples.size()) / kSentenceSampleRate;
    return recording;
}

double ffprobeDuration(const QString &path)
{
    QString output;
    // With nokey, the output is the bare number. Anything that does not parse as a double gives
    // -1, as a failed run does.
    if (!runTool(QStringLiteral("ffprobe"),
                 {"-v", "error", "-show_entries", "format=duration", "-of",
                  "default=noprint_wrappers=1:nokey=1", path},
                 &output))
        return -1;
    bool ok = false;
    const double d = output.trimmed().toDouble(&ok);
    return ok ? d : -1;
}

} // namespace vellora::test
