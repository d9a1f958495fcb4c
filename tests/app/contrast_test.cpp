// Every text the window draws reads against what lies behind it, whether the application's
// palette is the program's dark one or a light desktop palette.

#include "app/controls_view.h"
#include "app/export_progress_view.h"
#include "app/main_window.h"
#include "app/save_notice.h"
#include "cloud/account_key_store.h"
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
#include "transcription/transcription_service.h"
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
    const double one = test::relativeLuminance(over(text, background));
    const double two = test::relativeLuminance(background);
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

// How far a text's drawn pixels stand out from `ground`: the contrast of the pixel that differs
// most, the core of its strokes. Small type never reaches its own colour at its blended edges,
// and thin strokes may not reach it anywhere, so this is the contrast the reader sees.
double drawnContrast(const QImage &shot, const QRect &area, const QColor &ground)
{
    double most = 1.0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x)
            most = std::max(most, contrast(QColor::fromRgb(shot.pixel(x, y)), ground));
    }
    return most;
}

class ContrastTest : public ShellTest
{
protected:
    ~ContrastTest() override
    {
        QApplication::setPalette(Appearance::darkPalette());
        QApplication::setFont(m_font);
    }

    const QFont m_font = QApplication::font();

    // A project at work: a video with words and a cut, an autosave that failed, the silences
    // Detect Silence found, and an export running.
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
        QList<SilenceRegion> silences;
        for (int i = 0; i < 8; ++i)
            silences.append({QUuid::createUuid(), 10.0 + i * 10, 11.0 + i * 10});
        m_viewModel->editSession().document().setSilenceRegions(silences);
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

    // The texts of `window` on each tab of the controls strip that read under 4.5:1 as drawn,
    // each named with `state`.
    static QStringList faintTexts(MainWindow &window, const QString &state)
    {
        constexpr double kLeast = 4.5;
        QStringList faint;
        auto *strip = static_cast<ControlsView *>(window.controlsStrip());
        for (const char *tab : {"premium", "free"}) {
            strip->selectTab(QString::fromLatin1(tab));
            settle();
            // The tabs ease into their state: measured once they are at rest.
            for (TabButton *each : window.findChildren<TabButton *>())
                EXPECT_TRUE(test::waitUntil([&] { return !each->isEasing(); }));
            const QImage shot = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
            const QList<DrawnText> texts = drawnTexts(window);
            EXPECT_GT(texts.size(), 20);
            for (const DrawnText &each : texts) {
                const QRect area = each.area & shot.rect();
                const QColor ground = groundOf(shot, area, each.colour);
                const double ratio = drawnContrast(shot, area, ground);
                if (ratio < kLeast)
                    faint << QStringLiteral("%1, %2 tab: \"%3\" %4 on %5 (%6:1)")
                                 .arg(state, QLatin1String(tab), each.text.left(40),
                                      each.colour.name(QColor::HexArgb), ground.name())
                                 .arg(ratio, 0, 'f', 2);
            }
        }
        return faint;
    }
};

TEST_F(ContrastTest, EveryTextReadsAsDrawnInEveryStateInTheDarkAndTheLightPalette)
{
    m_viewModel->setAccountKeyStore(std::make_unique<AccountKeyStore>(
        m_settings.settings(),
        QStringLiteral("com.vellora.app.test.") + QUuid::createUuid().toString(QUuid::Id128)));
    QStringList faint;
    // A window as it opens in each state a user reaches, on the program's dark palette and on
    // a light desktop palette, its letters fitted to the pixel grid and, as many desktops draw
    // them, not: then the thin strokes of small type fall between pixels and reach their own
    // colour nowhere.
    const auto walk = [&](const QString &state) {
        for (const bool unhinted : {false, true}) {
            QFont font = m_font;
            if (unhinted)
                font.setHintingPreference(QFont::PreferNoHinting);
            QApplication::setFont(font);
            for (const bool light : {false, true}) {
                QApplication::setPalette(light ? QApplication::style()->standardPalette()
                                               : Appearance::darkPalette());
                MainWindow window(*m_viewModel);
                window.resize(1280, 800);
                window.show();
                faint << faintTexts(window, QStringLiteral("%1, %2, %3")
                                                .arg(light ? "light" : "dark",
                                                     unhinted ? "unhinted" : "hinted", state));
            }
        }
        QApplication::setFont(m_font);
    };
    walk(QStringLiteral("no project"));
    {
        MainWindow window(*m_viewModel);
        window.show();
        ASSERT_NO_FATAL_FAILURE(startWorking(window));
    }
    walk(QStringLiteral("a project at work"));
    m_viewModel->transcriptionService().transcribeOnDevice();
    ASSERT_TRUE(m_viewModel->transcription().isTranscribing());
    walk(QStringLiteral("transcribing"));
    ASSERT_TRUE(m_viewModel->accountKeyStore().setApiKey(QStringLiteral("vk_live_0123")));
    ASSERT_TRUE(m_viewModel->accountKeyStore().setUserEmail(QStringLiteral("ada@example.org")));
    walk(QStringLiteral("signed in, transcribing"));
    m_viewModel->transcriptionService().cancelTranscription();
    walk(QStringLiteral("signed in"));
    m_viewModel->accountKeyStore().clear();

    m_viewModel->exportService().stopMediaExportsQuietly();
    ASSERT_TRUE(test::waitUntil([&] { return !m_viewModel->exportService().isExportingMedia(); }));
    EXPECT_EQ(faint.join(QLatin1Char('\n')).toStdString(), "");
}

} // namespace
} // namespace vellora
