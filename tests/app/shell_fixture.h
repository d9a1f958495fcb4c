#pragma once

// A state object on a scripted desktop with private settings and a temporary folder, for the
// window's widget tests. Main thread.

#include "app/controls_services.h"
#include "platform/notification_bus.h"
#include "state/vellora_view_model.h"
#include "support/scripted_desktop_services.h"
#include "support/test_util.h"

#include <QColor>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace vellora::test {

// WCAG 2's relative luminance of an opaque colour.
double relativeLuminance(const QColor &colour);
// The greatest WCAG 2 contrast between two pixels at the same place of two images of one size.
double strongestContrast(const QImage &one, const QImage &other);

class ShellTest : public ::testing::Test
{
protected:
    ShellTest();

    // A project file of `name` in the temporary folder, holding `content`.
    QUrl writeProjectFile(const QString &name, const QByteArray &content = "{}");
    // A media record of a file in the temporary folder; no file is written.
    MediaFile mediaRecord(const QString &name, double seconds, bool isVideo);
    // Puts `files` into the state object the way an import leaves them.
    void loadMedia(const QList<MediaFile> &files);
    QString path(const QString &name) const { return m_dir.filePath(name); }
    // The services the window hands to the controls strip and its panels.
    ControlsServices controlsServices() const
    {
        return {m_viewModel->editSession(), m_viewModel->transcriptionService(),
                m_viewModel->cloudService(), m_viewModel->exportService()};
    }
    // Lets the views catch up with the state object: they redraw on the next event-loop pass.
    static void settle();

    QTemporaryDir m_dir;
    TempSettings m_settings;
    NotificationBus m_bus;
    ScriptedDesktopServices m_desktop;
    std::unique_ptr<VelloraViewModel> m_viewModel;
};

} // namespace vellora::test
