/*
 * Checks that each logging category starts with info and warnings on and debug off, and that a
 * filter rule can switch debug on and back off. It also checks that ffmpeg's messages from probing
 * a broken file arrive in the media category as warnings or errors. The second test writes the
 * file first and only then starts a LogCapture. From what that capture collected, it keeps only
 * the media category's lines.
 */
#include "media/ff/ff_log.h"
#include "media/media_probe.h"
#include "platform/log.h"
#include "support/log_capture.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vellora {
namespace {

// Runs first in its own process: no filter rule has been set yet.
TEST(Log, InfoAndAboveByDefaultDebugOnlyWhenAskedFor)
{
    const QLoggingCategory *categories[] = {
        &Log::app(),     &Log::transcription(), &Log::ai(),      &Log::exporting(),
        &Log::network(), &Log::player(),        &Log::project(), &Log::media()};
    // Each category is checked on its own, and SCOPED_TRACE names the one that failed.
    for (const QLoggingCategory *category : categories) {
        SCOPED_TRACE(category->categoryName());
        EXPECT_FALSE(category->isDebugEnabled());
        EXPECT_TRUE(category->isInfoEnabled());
        EXPECT_TRUE(category->isWarningEnabled());
    }
    // The rules QT_LOGGING_RULES carries turn the debug lines on.
    QLoggingCategory::setFilterRules(QStringLiteral("com.vellora.app.*.debug=true"));
    for (const QLoggingCategory *category : categories)
        EXPECT_TRUE(category->isDebugEnabled()) << category->categoryName();
    // An empty rule string clears the rule set above, so debug goes back to off, as the next line
    // checks.
    QLoggingCategory::setFilterRules(QString());
    EXPECT_FALSE(Log::app().isDebugEnabled());
}

TEST(Log, FfmpegWarningsAndErrorsReachOurLog)
{
    // ffmpeg's output is routed into Qt logging before the probe runs, so the probe's messages can
    // reach the capture.
    ff::routeLogToQt();
    // An MP4 that names its type and then ends: the demuxer reports the missing index.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cut-short.mp4"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromHex("00000018667479706973366d0000020069736f6d69736f32") +
               QByteArray(64, '\0'));
    file.close();

    // The capture starts after the file is written, so it holds what the probe and the lines after
    // it log.
    test::LogCapture log;
    EXPECT_FALSE(probeMediaFile(path));
    const QList<test::LoggedMessage> messages = log.messages();
    QStringList ffmpegLines;
    for (const test::LoggedMessage &m : messages) {
        // Only lines of the media category count as ffmpeg's here; every other category is
        // skipped.
        if (m.category != QLatin1String("com.vellora.app.media"))
            continue;
        ffmpegLines.append(m.text);
        EXPECT_TRUE(m.type == QtWarningMsg || m.type == QtCriticalMsg) << m.text.toStdString();
        // Each routed line must reach the log without a trailing newline.
        EXPECT_FALSE(m.text.endsWith('\n'));
    }
    // The joined lines are printed on failure, so every captured ffmpeg message is visible.
    EXPECT_TRUE(ffmpegLines.join('\n').contains(QStringLiteral("moov atom not found")))
        << ffmpegLines.join('\n').toStdString();
}

} // namespace
} // namespace vellora
