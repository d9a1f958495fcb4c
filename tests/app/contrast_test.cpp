// Every text the window draws reads against what lies behind it, whether the application's
// palette is the program's dark one or a light desktop palette.

#include "app/controls_view.h"
#include "app/export_progress_view.h"
#include "app/main_window.h"
#include "app/save_notice.h"
#include "editor/simple_timeline.h"
#include "editor/timeline_colors.h"
#include "editor/timeline_geometry.h"
#include "editor/timeline_track.h"
#include "model/edit_session.h"
#include "project/export_service.h"
#include "project/project_store.h"
#include "shell_fixture.h"
#include "support/media_factory.h"
#include "support/project_save_wait.h"
#include "widgets/appearance.h"
#include "widgets/shell_widgets.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QStyle>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cmath>

namespace vellora {
namespace {

using test::ShellTest;

// WCAG 2's relative luminance of an opaque colour.
double luminance(const QColor &colour)
{
    const auto channel = [](double value) {
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) +
           0.0722 * channel(colour.blueF());
}

// `top` laid over the opaque `below` at its own opacity.
QColor over(const QColor &top, const QColor &below)
{
    const double a = top.alphaF();
    return QColor::fromRgbF(static_cast<float>(top.redF() * a + below.redF() * (1 - a)),
                            static_cast<float>(top.greenF() * a + below.greenF() * (1 - a)),
                            static_cast<float>(top.blueF() * a + below.blueF() * (1 - a)));
}

double contrast(const QColor &text, const QColor &background)
{
    const double one = luminance(over(text, background));
    const double two = luminance(background);
    return (std::max(one, two) + 0.05) / (std::min(one, two) + 0.05);
}

// The colour most pixels of `area` have, leaving out the text's own: the ground the text stands
// on (on a gradient, the text's pixels can outnumber any one of the ground's colours).
QColor groundOf(const QImage &shot, const QRect &area, const QColor &text)
{
    QHash<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb pixel = shot.pixel(x, y) | 0xff000000u;
            if (pixel != (text.rgb() | 0xff000000u))
                ++counts[pixel];
        }
    }
    QRgb best = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            best = it.key();
        }
    }
    return QColor::fromRgb(best);
}

// A text the window draws: what it says, in which colour, over which part of the window.
struct DrawnText
{
    QString text;
    QColor colour;
    QRect area;
};

// Every enabled, shown text of `window`: its labels, the labels of its buttons, its painted
// one-line labels and the timeline ruler's labels. A disabled control's text is left out, as
// the contrast rules leave it out.
QList<DrawnText> drawnTexts(QWidget &window)
{
    QList<DrawnText> texts;
    for (QWidget *widget : window.findChildren<QWidget *>()) {
        if (!widget->isVisibleTo(&window) || !widget->isEnabled())
            continue;
        const QRect area =
            widget->visibleRegion().boundingRect().translated(widget->mapTo(&window, QPoint(0, 0)));
        if (area.isEmpty())
            continue;
        const QColor role = widget->palette().color(widget->foregroundRole());
        if (const auto *label = qobject_cast<QLabel *>(widget)) {
            texts.append({label->text(), role, area});
        } else if (const auto *tab = qobject_cast<TabButton *>(widget)) {
            // Inside the tab's own rounded fill, whose edge would outnumber any one colour of
            // its gradient.
            texts.append({tab->text(), tab->textColor(), area.adjusted(3, 3, -3, -3)});
        } else if (const auto *button = qobject_cast<QAbstractButton *>(widget)) {
            const auto *tool = qobject_cast<const QToolButton *>(button);
            if (!tool || tool->toolButtonStyle() != Qt::ToolButtonIconOnly)
                texts.append({button->text(), role, area});
        } else if (const auto *elided = qobject_cast<ElidedLabel *>(widget)) {
            texts.append({elided->text(), elided->color(), area});
        } else if (qobject_cast<TimelineTrack *>(widget)) {
            QRect ruler = area;
            ruler.setHeight(std::min(area.height(), timeline::kRulerHeight));
            texts.append({QStringLiteral("the ruler's labels"), TimelineColors::rulerLabel, ruler});
        }
    }
    texts.removeIf([](const DrawnText &each) { return each.text.trimmed().isEmpty(); });
    return texts;
}

class ContrastTest : public ShellTest
{
protected:
    ~ContrastTest() override { QApplication::setPalette(Appearance::darkPalette()); }

    // A project at work: a video with words and a cut, an autosave that failed, and an export
    // running.
    void startWorking(MainWindow &window)
    {
        const QString video = test::makeVideo(path("talk.mp4"), 120);
        ASSERT_FALSE(video.isEmpty());
        loadMedia({mediaRecord("talk.mp4", 120, true)});
        QList<WordTimestamp> words;
        for (int i = 0; i < 60; ++i)
            words.append({QUuid::createUuid(), QStringLiteral("word"), i * 1.5, i * 1.5 + 0.8});
        m_viewModel->editSession().document().setTranscriptions(
            {{m_viewModel->media().mediaFiles()[0].id, words}});
        m_viewModel->editSession().document().setAiEditRegions(
            {{QUuid::createUuid(), 3.0, 6.0, "Manual cut", 1.0}});
        const QUrl project = QUrl::fromLocalFile(path("locked/Talk.vellora"));
        QDir().mkpath(path("locked"));
        m_viewModel->projectStore().saveProjectToURL(project, false);
        ASSERT_TRUE(test::waitForSaves(m_viewModel->projectStore()));
        {
            test::ReadOnlyFolder readOnly(project.toLocalFile());
            m_viewModel->editSession().document().setCutBufferFramesAfter(3);
            m_viewModel->projectStore().setHasUnsavedChanges(true);
            m_viewModel->projectStore().runPendingAutosaveNow();
            ASSERT_TRUE(test::waitForSaves(m_viewModel->projectStore()));
        }
        ASSERT_TRUE(window.findChild<SaveNotice *>()->isVisible());
        m_desktop.savePanelAnswers.enqueue(QUrl::fromLocalFile(path("out.mp4")));
        m_viewModel->exportService().exportVideo();
        settle();
        ASSERT_TRUE(window.exportProgress()->isVisible());
    }
};

TEST_F(ContrastTest, EveryTextReadsAgainstItsGroundInTheDarkAndTheLightPalette)
{
    struct Case
    {
        const char *name;
        bool light;
        bool working;
    };
    const Case cases[] = {
        {"dark, no project", false, false},
        {"light, no project", true, false},
        {"dark, at work", false, true},
        {"light, at work", true, true},
    };
    constexpr double kLeast = 4.5;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QApplication::setPalette(c.light ? QApplication::style()->standardPalette()
                                         : Appearance::darkPalette());
        MainWindow window(*m_viewModel);
        window.resize(1280, 800);
        window.show();
        if (c.working) {
            ASSERT_NO_FATAL_FAILURE(startWorking(window));
        }
        settle();
        // The tabs ease into their state: measured once they are at rest.
        for (TabButton *tab : window.findChildren<TabButton *>())
            ASSERT_TRUE(test::waitUntil([&] { return !tab->isEasing(); }));
        const QImage shot = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        QStringList faint;
        const QList<DrawnText> texts = drawnTexts(window);
        for (const DrawnText &each : texts) {
            const QColor ground = groundOf(shot, each.area & shot.rect(), each.colour);
            const double ratio = contrast(each.colour, ground);
            if (ratio < kLeast)
                faint << QStringLiteral("\"%1\" %2 on %3 (%4:1)")
                             .arg(each.text.left(40), each.colour.name(QColor::HexArgb),
                                  ground.name())
                             .arg(ratio, 0, 'f', 2);
        }
        EXPECT_GT(texts.size(), 20);
        EXPECT_EQ(faint.join(QLatin1Char('\n')).toStdString(), "");
        if (c.working) {
            m_viewModel->exportService().stopMediaExportsQuietly();
            ASSERT_TRUE(
                test::waitUntil([&] { return !m_viewModel->exportService().isExportingMedia(); }));
        }
    }
}

} // namespace
} // namespace vellora
