#include "support/media_factory.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vellora::test {

bool runTool(const QString &program, const QStringList &arguments, QString *output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return false;
    process.closeWriteChannel();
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
    return makeMedia(outputPath, {"-f", "lavfi", "-i", QStringLiteral("anullsrc=r=44100:cl=mono"),
                                  "-t", QString::number(seconds, 'f', 3)});
}

QString makeSpeech(const QString &outputPath, const QString &text)
{
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("speech.wav"));
    if (!runTool(QStringLiteral("flite"), {"-voice", "slt", "-t", text, "-o", wav}))
        return {};
    if (QFileInfo(outputPath).suffix() == QLatin1String("wav") && QFile::copy(wav, outputPath))
        return outputPath;
    return makeMedia(outputPath, {"-i", wav});
}

double ffprobeDuration(const QString &path)
{
    QString output;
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
