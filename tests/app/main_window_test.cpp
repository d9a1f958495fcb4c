#include "app/app_menus.h"
#include "app/file_list_view.h"
#include "app/main_window.h"
#include "app/project_row.h"
#include "app/shell_widgets.h"
#include "app/top_bar.h"
#include "shell_fixture.h"
#include "support/media_factory.h"

#include <QAction>
#include <QDir>
#include <QSplitter>

#include <gtest/gtest.h>

namespace vellora {
namespace {

using test::ShellTest;

class MainWindowTest : public ShellTest
{};

TEST_F(MainWindowTest, RendersATwoFileProjectToAPicture)
{
    const QString video = test::makeVideo(path("Interview.mp4"), 4.0);
    const QString audio = test::makeTone(path("Voice-over.m4a"), 3.0);
    ASSERT_FALSE(video.isEmpty());
    ASSERT_FALSE(audio.isEmpty());

    loadMedia({mediaRecord("Interview.mp4", test::ffprobeDuration(video), true),
               mediaRecord("Voice-over.m4a", test::ffprobeDuration(audio), false)});
    const QUrl talk = writeProjectFile("Talk.vellora");
    const QUrl other = writeProjectFile("Podcast episode 12.vellora");
    m_viewModel->setCurrentProjectPath(talk);
    m_viewModel->setRecentProjects({talk, other});
    m_viewModel->setAiEditRegions(
        {RepetitionRegion{QUuid::createUuid(), 1.0, 2.5, QStringLiteral("Manual cut"), 1.0}});
    m_viewModel->calculateEditedDuration();
    m_viewModel->setHasUnsavedChanges(true);

    MainWindow window(*m_viewModel);
    window.resize(1280, 800);
    window.show();
    test::runEventLoopFor(std::chrono::milliseconds(100));

    const QString shot = QDir(QStringLiteral(VELLORA_TEST_OUTPUT_DIR)).filePath("main_window.png");
    ASSERT_TRUE(window.grab().save(shot));
    EXPECT_EQ(window.topBar()->projectNameLabel()->text(), QStringLiteral("Talk"));
    EXPECT_TRUE(window.topBar()->durationsPill()->isVisible());
    EXPECT_EQ(window.sidebar()->rows().size(), 2);
}

} // namespace
} // namespace vellora
