#pragma once

// Pieces the benchmarks share: a desktop that answers nothing, a median and an ffmpeg run.

#include "platform/desktop_services.h"

#include <QProcess>
#include <QStringList>

#include <algorithm>
#include <vector>

namespace vellora::bench {

// A desktop without a window: alerts and panels are dismissed at once.
class NoDesktop : public DesktopServices
{
public:
    void presentAlert(const QString &,
                      const QString &,
                      AlertStyle,
                      const QStringList &,
                      std::function<void(int)>) override
    {}
    std::optional<QList<QUrl>> runOpenPanel(const OpenPanelOptions &) override
    {
        return std::nullopt;
    }
    std::optional<QUrl> runSavePanel(const SavePanelOptions &) override { return std::nullopt; }
    void revealInFileManager(const QUrl &) override {}
    void openUrl(const QUrl &) override {}
    void copyToClipboard(const QString &) override {}
};

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs the ffmpeg command line quietly; true when it exited with success.
inline bool runFfmpeg(const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QStringLiteral("ffmpeg"),
                  QStringList{"-nostdin", "-hide_banner", "-loglevel", "error", "-y"} + arguments);
    if (!process.waitForStarted(10000) || !process.waitForFinished(-1))
        return false;
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace vellora::bench
