#pragma once

// Makes real media files at test time with the ffmpeg command line (lavfi sources) and speech
// with flite. Each returns the file's path, or an empty string with a test failure when the
// tool failed.

#include <QString>
#include <QStringList>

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

// Spoken `text` in the flite "slt" voice, converted to whatever `outputPath`'s extension says.
QString makeSpeech(const QString &outputPath, const QString &text);

// The duration ffprobe reports for the container, in seconds; negative on failure.
double ffprobeDuration(const QString &path);

} // namespace vellora::test
