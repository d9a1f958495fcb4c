/*
 * Tests for the top bar's cuts inspector and versions menu, and for the text helpers behind their
 * rows. The fixture extends ShellTest with one 100-second media record and a fake server whose
 * base URL goes into settings. It also adds a key store under a random service name holding a test
 * key, and sets a current project id. The bar is built from the view model's services. Tests
 * change model or cloud-service state, call settle() so the bar can react, then read each popover
 * row as its list of label texts, in the order findChildren returns them.
 */
#include "app/cloud_popovers.h"
#include "app/top_bar.h"
#include "cloud/account_key_store.h"
#include "cloud/cloud_service.h"
#include "cloud/service_addresses.h"
#include "model/edit_session.h"
#include "project/project_store.h"
#include "shell_fixture.h"
#include "support/fake_vellora_server.h"
#include "widgets/shell_widgets.h"

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vellora {
namespace {

using namespace std::chrono_literals;
using test::ScriptedAnswer;

// Empty labels are skipped, so icon-only or blank labels do not shift the positions tests index
// into.
QStringList labelTexts(const QWidget *row)
{
    QStringList texts;
    for (const QLabel *label : row->findChildren<QLabel *>()) {
        if (!label->text().isEmpty())
            texts.append(label->text());
    }
    return texts;
}

// Cut count 12, removal 8.4 and a 23-character timestamp are fixed, so versionSubtitle's output is
// predictable.
AIEditVersion version(const char *id, qint64 number, const char *status, const char *prompt = "")
{
    AIEditVersion v;
    v.processingId = QString::fromLatin1(id);
    v.versionNumber = number;
    v.status = QString::fromLatin1(status);
    v.promptVersion = QString::fromLatin1(prompt);
    v.cutsCount = 12;
    v.removalPercentage = 8.4;
    v.createdAt = QStringLiteral("2026-03-01 10:20:30.123");
    return v;
}

class CloudPopoversTest : public test::ShellTest
{
protected:
    CloudPopoversTest()
    {
        loadMedia({mediaRecord("a.mp4", 100, true)});
        m_settings.settings().setString(QLatin1String(settings_key::kApiBaseUrl), server.baseUrl());
        m_viewModel->setAccountKeyStore(std::make_unique<AccountKeyStore>(
            m_settings.settings(),
            QStringLiteral("com.vellora.app.test.") + QUuid::createUuid().toString(QUuid::Id128)));
        EXPECT_TRUE(m_viewModel->accountKeyStore().setApiKey(QStringLiteral("vk_test_key")));
        m_viewModel->projectStore().setCurrentProjectId(QUuid::createUuid());
    }
    // Clears the stored key so it does not outlive the test.
    ~CloudPopoversTest() override { m_viewModel->accountKeyStore().clear(); }

    test::FakeVelloraServer server;
    // Declared after `server`, so the fake server exists before the bar and its services are
    // built.
    VelloraTopBar bar{*m_viewModel, m_viewModel->editSession(), m_viewModel->cloudService(),
                      m_viewModel->exportService()};
};

TEST(CloudPopoverTexts, TimesRemovedSecondsSubtitlesAndBadges)
{
    // Seconds are truncated and minutes are not folded into hours. 75.9 gives 75 s, or 1:15, and
    // 3725 gives 62:05.
    EXPECT_EQ(cutTimeString(75.9), QStringLiteral("1:15"));
    EXPECT_EQ(cutTimeString(3725), QStringLiteral("62:05"));
    EXPECT_EQ(cutTimeString(0.4), QStringLiteral("0:00"));
    // NaN and out-of-range values both show as --:--.
    EXPECT_EQ(cutTimeString(std::numeric_limits<double>::quiet_NaN()), QStringLiteral("--:--"));
    EXPECT_EQ(cutTimeString(1e300), QStringLiteral("--:--"));
    // Removed time is end minus start with one decimal: 13.84 − 12.0 = 1.84 gives 1.8s. A start
    // after the end gives a negative value.
    EXPECT_EQ(cutRemovedText({QUuid(), 12.0, 13.84, {}, 1}), QStringLiteral("1.8s removed"));
    EXPECT_EQ(cutRemovedText({QUuid(), 13.0, 12.0, {}, 1}), QStringLiteral("-1.0s removed"));

    AIEditVersion v = version("p", 1, "completed");
    // 8.4 rounds to 8%. The timestamp loses its last three characters: 23 characters leave 20.
    EXPECT_EQ(versionSubtitle(v), QStringLiteral("12 cuts · 8% removed · 2026-03-01 10:20:30."));
    v.removalPercentage.reset();
    v.createdAt = QStringLiteral("ab");
    // With no percentage, that part is dropped. "ab" has fewer than three characters, so nothing
    // of it remains.
    EXPECT_EQ(versionSubtitle(v), QStringLiteral("12 cuts · "));
    // Characters as seen: an emoji with a modifier counts as one.
    v.createdAt = QStringLiteral("x👍🏽yz");
    v.cutsCount = 1;
    // Counted as seen, "x👍🏽yz" is four characters, so dropping three leaves "x".
    EXPECT_EQ(versionSubtitle(v), QStringLiteral("1 cuts · x"));

    for (const auto &[prompt, badge] :
         {std::pair{"MCP-2", true}, {"mcp", true}, {"v-mcp", false}, {"", false}}) {
        SCOPED_TRACE(prompt);
        EXPECT_EQ(hasMcpBadge(version("p", 1, "completed", prompt)), badge);
    }
}

TEST_F(CloudPopoversTest, CutsInspectorListsSortedCutsAndSeeksBeforeThem)
{
    bar.resize(1200, 52);
    bar.show();
    CutsInspector *inspector = bar.cutsInspector();
    EXPECT_FALSE(inspector->isVisible());
    // With no cuts, both the inspector and the slot holding the cloud buttons are hidden.
    EXPECT_FALSE(bar.cloudButtonsSlot()->isVisible());

    // Given out of order. The list sorts by start time, and the two cuts starting at 61.0 keep
    // their given order.
    m_viewModel->editSession().document().setAiEditRegions(
        {{QUuid::createUuid(), 61.0, 62.84, "second", 1},
         {QUuid::createUuid(), 0.4, 1.0, "first", 1},
         {QUuid::createUuid(), 61.0, 61.5, "tie keeps order", 1}});
    settle();
    ASSERT_TRUE(inspector->isVisible());
    EXPECT_TRUE(bar.cloudButtonsSlot()->isVisible());
    EXPECT_EQ(inspector->button()->text(), QStringLiteral("3"));
    // The tip says what the number counts, which is not the timeline's count of spans removed.
    EXPECT_EQ(inspector->button()->toolTip(),
              QStringLiteral("Show cuts and reasons\n3 cuts made by you or the assistant"));

    inspector->button()->click();
    ASSERT_TRUE(inspector->showPopover());
    const QList<QWidget *> rows = inspector->rows();
    ASSERT_EQ(rows.size(), 3);
    // A start of 0.4 shows as 0:00, and 1.0 − 0.4 gives 0.6s removed.
    EXPECT_EQ(labelTexts(rows[0]), (QStringList{"0:00", "first", "0.6s removed"}));
    // A start of 61.0 shows as 1:01, and 62.84 − 61.0 gives 1.8s removed.
    EXPECT_EQ(labelTexts(rows[1]), (QStringList{"1:01", "second", "1.8s removed"}));
    EXPECT_EQ(labelTexts(rows[2]).at(1), QStringLiteral("tie keeps order"));
    EXPECT_TRUE(labelTexts(inspector->popover()).contains(QStringLiteral("3 total")));

    // Clicking a row seeks one second before the cut: 61.0 gives 60.0.
    QTest::mouseClick(rows[1], Qt::LeftButton, {}, QPoint(100, 8));
    EXPECT_DOUBLE_EQ(m_viewModel->playback().playheadPosition(), 60.0);
    static_cast<QAbstractButton *>(rows[0])->click();
    // A cut at 0.4 would seek to −0.6, which ends at 0.0.
    EXPECT_DOUBLE_EQ(m_viewModel->playback().playheadPosition(), 0.0);
    // Seeking leaves the popover open.
    EXPECT_TRUE(inspector->showPopover());

    // The open list follows the model; emptied, the button and its popover go.
    m_viewModel->editSession().document().setAiEditRegions(
        {{QUuid::createUuid(), 5, 6, "Manual cut", 1}});
    settle();
    ASSERT_EQ(inspector->rows().size(), 1);
    EXPECT_EQ(inspector->button()->text(), QStringLiteral("1"));
    EXPECT_TRUE(inspector->button()->toolTip().endsWith("\n1 cut made by you or the assistant"));
    // An empty list hides the inspector and the slot and closes the open popover.
    m_viewModel->editSession().document().setAiEditRegions({});
    settle();
    EXPECT_FALSE(inspector->isVisible());
    EXPECT_FALSE(inspector->showPopover());
    EXPECT_FALSE(bar.cloudButtonsSlot()->isVisible());
}

TEST_F(CloudPopoversTest, VersionsMenuListsCompletedVersionsMarksTheActiveOneAndShowsTheDot)
{
    bar.resize(1200, 52);
    bar.show();
    VersionsMenu *menu = bar.versionsMenu();
    EXPECT_FALSE(menu->isVisible());

    // Listed but none completed: the button shows, the popover has no rows.
    m_viewModel->cloudService().setEditVersions(
        {version("run", 1, "processing"), version("x", 2, "Completed")});
    settle();
    ASSERT_TRUE(menu->isVisible());
    EXPECT_EQ(menu->button()->toolTip(), QStringLiteral("Edit versions"));
    EXPECT_TRUE(menu->rows().isEmpty());

    // The failed version is dropped, and the three completed ones keep the given order v3, v2, v1.
    m_viewModel->cloudService().setEditVersions(
        {version("a", 3, "completed", "mcp-1"), version("b", 2, "completed"),
         version("a", 1, "completed"), version("c", 0, "failed")});
    m_viewModel->cloudService().setActiveVersionProcessingId(QStringLiteral("a"));
    m_viewModel->cloudService().setNewVersionAvailable(true);
    settle();
    EXPECT_TRUE(menu->dotShown());
    const QList<QWidget *> rows = menu->rows();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(labelTexts(rows[0]).mid(0, 2), (QStringList{"v3", "MCP"}));
    EXPECT_EQ(labelTexts(rows[1]).first(), QStringLiteral("v2"));
    QStringList active;
    for (QWidget *row : rows)
        active.append(row->findChild<QWidget *>(QStringLiteral("activeCheck")) ? "check" : "-");
    // Both rows with processing id "a" (v3 and v1) carry the check, because the check is matched
    // by id.
    EXPECT_EQ(active, (QStringList{"check", "-", "check"}));

    // Each click refreshes, the one that closes the popover too.
    server.script("/api/ai/history", ScriptedAnswer::json(200, R"({"success":false})"));
    menu->button()->click();
    EXPECT_TRUE(menu->showPopover());
    menu->button()->click();
    EXPECT_FALSE(menu->showPopover());
    // Two clicks give two history requests: one on opening and one on closing.
    ASSERT_TRUE(test::waitUntil([&] { return server.requests("/api/ai/history").size() == 2; }));
    EXPECT_TRUE(menu->dotShown());

    // Applying a row keeps the popover open; the check and the dot follow the model.
    server.script("/api/ai/result", ScriptedAnswer::json(200, R"({"cuts":[]})"));
    menu->click();
    ASSERT_TRUE(menu->showPopover());
    // Applying v2 ("b") fetches its result. Once the active id changes, the check moves and the
    // dot clears, while the popover stays open.
    static_cast<QAbstractButton *>(menu->rows()[1])->click();
    ASSERT_TRUE(test::waitUntil(
        [&] { return m_viewModel->cloud().activeVersionProcessingId() == QStringLiteral("b"); }));
    settle();
    EXPECT_TRUE(menu->showPopover());
    EXPECT_FALSE(menu->dotShown());
    EXPECT_TRUE(menu->rows()[1]->findChild<QWidget *>(QStringLiteral("activeCheck")));
}

TEST_F(CloudPopoversTest, TopBarWithBothPopoversOpen)
{
    QList<RepetitionRegion> cuts;
    // Twelve cuts 7.5 s apart, each 1.3 s long. Every third one (i % 3 == 0) has a long reason, to
    // test wrapping in the popover.
    for (int i = 0; i < 12; ++i)
        cuts.append({QUuid::createUuid(), i * 7.5, i * 7.5 + 1.3,
                     i % 3 ? QStringLiteral("Silence/pause")
                           : QStringLiteral("Repeated sentence: the speaker restates the point "
                                            "about the release schedule"),
                     1});
    m_viewModel->editSession().document().setAiEditRegions(cuts);
    m_viewModel->cloudService().setEditVersions({version("a", 3, "completed", "mcp-2"),
                                                 version("b", 2, "completed"),
                                                 version("c", 1, "completed")});
    m_viewModel->cloudService().setActiveVersionProcessingId(QStringLiteral("b"));
    m_viewModel->cloudService().setNewVersionAvailable(true);
    QWidget window;
    window.resize(1200, 560);
    bar.setParent(&window);
    bar.setGeometry(0, 0, 1200, 52);
    window.show();
    settle();
    bar.cutsInspector()->togglePopover();
    // The versions popover is opened directly under its button, so both popovers are open
    // together.
    bar.versionsMenu()->popover()->showUnder(bar.versionsMenu()->button());
    settle();
    ASSERT_TRUE(bar.cutsInspector()->showPopover());
    ASSERT_TRUE(bar.versionsMenu()->showPopover());

    QImage shot(window.size(), QImage::Format_ARGB32);
    shot.fill(QColor(40, 40, 44));
    QPainter painter(&shot);
    window.render(&painter);
    // Each popover is rendered separately at its position relative to the window, so the saved
    // image shows them over the bar.
    for (QWidget *popover : {static_cast<QWidget *>(bar.cutsInspector()->popover()),
                             static_cast<QWidget *>(bar.versionsMenu()->popover())}) {
        const QPoint at = window.mapFromGlobal(popover->mapToGlobal(QPoint(0, 0)));
        popover->render(&painter, at);
    }
    painter.end();
    const QString path = QDir(QStringLiteral(VELLORA_TEST_OUTPUT_DIR))
                             .filePath(QStringLiteral("top_bar_cloud_popovers.png"));
    // The image is written to the test output folder to be looked at by eye.
    EXPECT_TRUE(shot.save(path));

    // Both popovers hang below the bar and inside the window.
    for (QWidget *popover : {static_cast<QWidget *>(bar.cutsInspector()->popover()),
                             static_cast<QWidget *>(bar.versionsMenu()->popover())}) {
        const QPoint at = window.mapFromGlobal(popover->mapToGlobal(QPoint(0, 0)));
        // Each popover's top must lie below the bottom of the inspector's button.
        EXPECT_GT(at.y(), bar.cutsInspector()->mapTo(&window, QPoint(0, 0)).y() +
                              bar.cutsInspector()->button()->height());
        // A height cap of 12 + 380 + 60 = 452 px.
        EXPECT_LE(popover->height(), 12 + 380 + 60);
    }
    // The bar is a fixture member, so it is detached before `window` is destroyed. Otherwise the
    // window would delete it as its child.
    bar.setParent(nullptr);
}

} // namespace
} // namespace vellora
