#include "shell_fixture.h"

#include "model/edit_session.h"
#include "model/media_library.h"
#include "support/project_save_wait.h"

#include <QCoreApplication>
#include <QFile>

namespace vellora::test {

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
    for (int pass = 0; pass < 3; ++pass)
        QCoreApplication::processEvents();
}

void ShellTest::loadMedia(const QList<MediaFile> &files)
{
    m_viewModel->mediaLibrary().setMediaFiles(files);
    m_viewModel->editSession().tables().calculateEditedDuration();
}

} // namespace vellora::test
