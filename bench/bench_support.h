#pragma once

// Pieces the benchmarks share: a desktop that answers nothing and a median.

#include "platform/desktop_services.h"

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

} // namespace vellora::bench
