#pragma once

// Makes real media files at test time with the ffmpeg command line (lavfi sources) and speech
// with flite. Each returns the file's path, or an empty string with a test failure when the
// tool failed.

#include <QList>
#include <QString>
#include <QStringList>

#include <vector>

namespace vellora::test {

// Runs `program` with `arguments` (never through a shell); true when it exits with 0.
bool runTool(const QString &program, const QStringList &arguments, QString *output = nullptr);

// Runs ffmpeg with `-y -hide_banner -loglevel error` and `arguments`, writing `outputPath`.
QString makeMedia(const QString &outputPath, const QStringList &arguments);

// A video with a test pattern and a sine tone: `seconds` long at `frameRate` (e.g. "25",
// "30000/1001"), `width`x`height`.
QString makeVideo(const QString &outputPath,
                  double seconds,
                  const QString &frameRate = QStringLiteral("25"),
                  int width = 320,
                  int height = 240);

// An AAC audio file with a sine tone.
QString makeTone(const QString &outputPath, double seconds, int frequency = 440);

// An audio file of digital silence.
QString makeSilence(const QString &outputPath, double seconds);

// A second of tone in MP4 followed by zeros up to `bytes`, kept sparse: a file as large as a
// long recording, whose reading costs a test no disk space and no disk time.
QString makeLargeAudio(const QString &outputPath, qint64 bytes);

// Spoken `text` in the flite "slt" voice, converted to whatever `outputPath`'s extension says.
QString makeSpeech(const QString &outputPath, const QString &text);

// One sentence of a recording of known sentences: its text and where its speech begins and
// ends, in seconds from the start of the recording.
struct SpokenSentence
{
    QString text;
    double start = 0;
    double end = 0;
};

struct SentenceRecording
{
    // 16 kHz mono 16-bit WAV.
    QString path;
    double duration = 0;
    QList<SpokenSentence> sentences;
};

inline constexpr int kSentenceSampleRate = 16000;

// Speech whose every sentence starts at a time known to the sample: each of `sentences` is
// spoken alone in the flite "slt" voice, the quiet before and after its speech is cut off, and
// the pieces are joined with digital silence between them, `silences[i % silences.size()]`
// seconds before sentence i, and the first silence after the last sentence too.
SentenceRecording makeSentenceRecording(const QString &outputPath,
                                        const QStringList &sentences,
                                        const QList<double> &silences);

// The samples of a 16-bit mono WAV file at kSentenceSampleRate, as flite and
// makeSentenceRecording write them; empty for any other file.
std::vector<qint16> readSpeechWav(const QString &path);

// The duration ffprobe reports for the container, in seconds; negative on failure.
double ffprobeDuration(const QString &path);

} // namespace vellora::test
