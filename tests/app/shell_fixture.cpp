/*
 * Helpers for the window's widget tests. relativeLuminance and strongestContrast measure how far
 * two renders of a view differ. ShellTest builds a view model on private settings, a scripted
 * desktop and a temporary folder, and waits for its first folder listing before a test starts. Its
 * helpers write project files, make media records without files, put those records into the model
 * and pump events so views redraw.
 */
#include "shell_fixture.h"

#include "model/edit_session.h"
#include "model/media_library.h"
#include "support/project_save_wait.h"

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <cmath>

namespace vellora::test {

double relativeLuminance(const QColor &colour)
{
    const auto channel = [](double value) {
        // Each channel is linearised by the sRGB curve before weighting: white gives 1.0, black
        // 0.0.
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) +
           0.0722 * channel(colour.blueF());
}

double strongestContrast(const QImage &one, const QImage &other)
{
    // Both images are read in one pixel format, so the two pixel() values compare like with like.
    const QImage a = one.convertToFormat(QImage::Format_RGB32);
    const QImage b = other.convertToFormat(QImage::Format_RGB32);
    // Starts at 1.0, the ratio of two equal pixels. Only the area the images share is compared.
    // White against black gives (1.0 + 0.05) / (0.0 + 0.05) = 21.
    double most = 1.0;
    for (int y = 0; y < std::min(a.height(), b.height()); ++y) {
        for (int x = 0; x < std::min(a.width(), b.width()); ++x) {
            const double p = relativeLuminance(QColor::fromRgb(a.pixel(x, y)));
            const double q = relativeLuminance(QColor::fromRgb(b.pixel(x, y)));
            most = std::max(most, (std::max(p, q) + 0.05) / (std::min(p, q) + 0.05));
        }
    }
    return most;
}

ShellTest::ShellTest()
{
    ViewModelTimings timings;
    // Long enough that no autosave fires on its own during a test.
    timings.autosaveDelaySeconds = 600;
    m_viewModel =
        std::make_unique<VelloraViewModel>(m_settings.settings(), m_bus, m_desktop, timings);
    // The projects folder is listed off the main thread: a test starts once the list has landed.
    EXPECT_TRUE(waitForSaves(m_viewModel->projectStore()));
}

QUrl ShellTest::writeProjectFile(const QString &name, const QByteArray &content)
{
    QFile file(path(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    return QUrl::fromLocalFile(path(name));
}

MediaFile ShellTest::mediaRecord(const QString &name, double seconds, bool isVideo)
{
    MediaFile file;
    file.id = QUuid::createUuid();
    file.url = QUrl::fromLocalFile(path(name));
    file.name = name;
    file.duration = seconds;
    file.isVideo = isVideo;
    file.creationDate = QDateTime::currentDateTime();
    return file;
}

void ShellTest::settle()
{
    // Three passes, so events posted while one pass runs are handled by a later one.
    for (int pass = 0; pass < 3; ++pass)
        QCoreApplication::processEvents();
}

void ShellTest::loadMedia(const QList<MediaFile> &files)
{
    m_viewModel->mediaLibrary().setMediaFiles(files);
    // The edited duration is recomputed once the files are set, as an import leaves it.
    m_viewModel->editSession().tables().calculateEditedDuration();
}

} // namespace vellora::test
