/*
 * Tests for the sign-in panel, the premium tab, the account header menu and the connector guide
 * sheet. The fixture gets `browser`, `keys` and `temp` from test::SignInRig, and its constructor
 * writes the API base address into temp's settings before each test body. Tests set
 * `browser.token` to the key a sign-in should end with and drive the widgets by clicks. They then
 * wait with test::waitUntil for asynchronous results such as the status line appearing or the
 * callback server stopping, and check that the callback port is free afterwards.
 */
#include "app/account_panel.h"
#include "app/connect_guide_sheet.h"
#include "app/controls_services.h"
#include "app/premium_controls_view.h"
#include "cloud/account_key_store.h"
#include "cloud/browser_sign_in.h"
#include "cloud/cloud_service.h"
#include "cloud/service_addresses.h"
#include "editor/theme.h"
#include "platform/notification_bus.h"
#include "state/vellora_view_model.h"
#include "support/sign_in_rig.h"
#include "widgets/shell_widgets.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>

namespace vellora {
namespace {

using namespace std::chrono_literals;

// Texts of all non-separator actions in order, so a test can compare a menu's whole layout as one
// list.
QStringList menuEntries(QMenu *menu)
{
    QStringList entries;
    for (const QAction *action : menu->actions()) {
        if (!action->isSeparator())
            entries.append(action->text());
    }
    return entries;
}

// First action whose text matches exactly. On no match it records a non-fatal failure and returns
// nullptr.
QAction *menuEntry(QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions()) {
        if (action->text() == text)
            return action;
    }
    ADD_FAILURE() << "no entry " << text.toStdString();
    return nullptr;
}

class AccountPanelTest : public ::testing::Test, protected test::SignInRig
{
protected:
    // Set before the test body runs, so every sign-in object, view model and sheet built in a test
    // sees this base address.
    AccountPanelTest()
    {
        temp.settings().setString(QLatin1String(settings_key::kApiBaseUrl),
                                  QStringLiteral("https://api.example.org"));
    }
};

TEST_F(AccountPanelTest, ConnectSignsInThroughTheBrowserAndShowsSuccess)
{
    // The key the sign-in is expected to store once the browser calls back.
    browser.token = QStringLiteral("vk_live_panel_token_0123456789");
    auto signIn = makeSignIn();
    SignInPanel panel(*signIn);
    panel.resize(520, 420);
    panel.show();
    EXPECT_FALSE(panel.waitingRow()->isVisible());
    EXPECT_FALSE(panel.statusLine()->isVisible());
    // The dashboard link names a host other than the API host set in the constructor.
    EXPECT_EQ(panel.dashboardLink()->text(), QStringLiteral("Get one at dash.example.org"));

    // Starts the browser flow. The button stays disabled and the waiting row stays shown until the
    // flow ends.
    QTest::mouseClick(panel.connectButton(), Qt::LeftButton);
    EXPECT_FALSE(panel.connectButton()->isEnabled());
    EXPECT_TRUE(panel.waitingRow()->isVisible());

    // Completion is asynchronous, so the test waits for the status line instead of checking
    // straight after the click.
    ASSERT_TRUE(test::waitUntil([&] { return panel.statusLine()->isVisible(); }));
    EXPECT_EQ(panel.statusLine()->text(),
              QStringLiteral("Successfully connected to your Vellora account!"));
    // Success is drawn in the palette's keep colour. The timeout case below uses the cut colour.
    EXPECT_EQ(panel.statusLine()->palette().color(QPalette::WindowText), Theme::Palette::keep);
    EXPECT_EQ(keys.apiKey(), browser.token);
    EXPECT_TRUE(panel.connectButton()->isEnabled());
    EXPECT_FALSE(panel.waitingRow()->isVisible());
    // After success the callback server stops listening, and its port is expected to be free
    // again.
    ASSERT_TRUE(test::waitUntil([&] { return !signIn->isCallbackServerListening(); }));
    EXPECT_TRUE(callbackPortIsFree());

    panel.dashboardLink()->click();
    // The link opens through the browser object, which records each URL opened.
    EXPECT_EQ(browser.openedUrls.last(), QUrl(QStringLiteral("https://dash.example.org/api-keys")));
}

// A sign-in started on the premium tab must finish after the tab's view is destroyed, so the
// pending flow has to live beyond the view that began it.
TEST_F(AccountPanelTest, AWaitingSignInOutlivesThePremiumTab)
{
    NotificationBus bus;
    QNetworkAccessManager network;
    VelloraViewModel model(temp.settings(), bus, browser);
    model.useSharedServices(network, keys);
    browser.token = QStringLiteral("vk_live_after_the_tab_went_0123");
    // Both views below are built on the same model's services, so the second sees what the first
    // started.
    const ControlsServices services{model.editSession(), model.transcriptionService(),
                                    model.cloudService(), model.exportService()};
    auto premium = std::make_unique<PremiumControlsView>(model, services);
    premium->show();
    ASSERT_FALSE(premium->showsSignedIn());
    premium->signInPanel()->connectButton()->click();
    // Checked before the view goes away, so the flow is known to be in progress at that moment.
    ASSERT_TRUE(premium->signIn().isValidatingKey());
    // The user leaves the tab before the browser calls back.
    premium.reset();

    // Exactly one callback exchange, not refused and answered 200. The listener was therefore
    // still running after the view was gone.
    ASSERT_TRUE(test::waitUntil([&] { return browser.exchanges.size() == 1; }));
    EXPECT_FALSE(browser.exchanges.first().refused);
    EXPECT_TRUE(browser.exchanges.first().statusLine().startsWith("HTTP/1.1 200"))
        << browser.exchanges.first().statusLine().toStdString();
    ASSERT_TRUE(test::waitUntil([&] { return keys.apiKey() == browser.token; }));
    // Back on the tab: signed in.
    PremiumControlsView again(model, services);
    // A fresh view on the same model shows signed in because the key is already stored.
    EXPECT_TRUE(again.showsSignedIn());
    ASSERT_TRUE(test::waitUntil([&] { return !again.signIn().isCallbackServerListening(); }));
    EXPECT_TRUE(callbackPortIsFree());
}

TEST_F(AccountPanelTest, CancelAndTimeOutGoIdleWithTheirTexts)
{
    // A 200 ms limit, so the second attempt below times out quickly.
    auto signIn = makeSignIn(200ms);
    SignInPanel panel(*signIn);
    panel.show();
    panel.connectButton()->click();
    ASSERT_TRUE(panel.cancelButton()->isVisible());
    // Cancelling returns the panel to idle with no status text and releases the callback port at
    // once.
    panel.cancelButton()->click();
    EXPECT_FALSE(panel.waitingRow()->isVisible());
    EXPECT_FALSE(panel.statusLine()->isVisible());
    EXPECT_TRUE(panel.connectButton()->isEnabled());
    EXPECT_TRUE(callbackPortIsFree());

    // This attempt is left running until it times out.
    panel.connectButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return panel.statusLine()->isVisible(); }));
    EXPECT_EQ(panel.statusLine()->text(),
              QStringLiteral("Sign-in timed out. Click Connect to try again."));
    EXPECT_EQ(panel.statusLine()->palette().color(QPalette::WindowText), Theme::Palette::cut);
    EXPECT_TRUE(callbackPortIsFree());
}

TEST_F(AccountPanelTest, AccountMenuShowsTheEmailMasksTheKeyAndSignsOut)
{
    // A nine-character key, short enough that masking leaves little of it.
    ASSERT_TRUE(keys.setApiKey(QStringLiteral("short-key")));
    ASSERT_TRUE(keys.setUserEmail(QStringLiteral("ann@example.org")));
    auto signIn = makeSignIn();
    AccountHeader header(*signIn);
    header.show();
    // With an email stored, the header shows the email row without being asked to.
    EXPECT_TRUE(header.emailRow()->isVisible());
    EXPECT_EQ(header.emailLabel()->text(), QStringLiteral("ann@example.org"));
    // The menu is rebuilt explicitly here, and again after logout, before its entries are read.
    header.rebuildMenu();
    // With an email, two header rows ("Logged in as:" and the address) come before the three
    // actions.
    EXPECT_EQ(menuEntries(header.menu()),
              (QStringList{"Logged in as:", "ann@example.org", "View API Key", "Switch Account",
                           "Logout"}));

    menuEntry(header.menu(), QStringLiteral("View API Key"))->trigger();
    // Nine characters: only the last four, behind a mask.
    EXPECT_EQ(header.messageLabel()->text(), QStringLiteral("Current key: ••••-key"));
    // The leading part of the key must appear nowhere in the message.
    EXPECT_FALSE(header.messageLabel()->text().contains(QStringLiteral("short")));

    // Logout clears both the key and the email from the store and hides the email row.
    menuEntry(header.menu(), QStringLiteral("Logout"))->trigger();
    EXPECT_FALSE(signIn->hasApiKey());
    EXPECT_EQ(keys.apiKey(), std::nullopt);
    EXPECT_EQ(keys.userEmail(), std::nullopt);
    EXPECT_FALSE(header.emailRow()->isVisible());
    header.rebuildMenu();
    // With no email, only the three actions remain.
    EXPECT_EQ(menuEntries(header.menu()),
              (QStringList{"View API Key", "Switch Account", "Logout"}));
}

TEST_F(AccountPanelTest, GuideSheetSignedOutShowsOnlyTheHint)
{
    MCPConnectGuideSheet sheet(keys, temp.settings(), browser);
    // Signed out: no link, only the hint, no copy button and no steps. The key warning label is
    // found by its object name.
    EXPECT_EQ(sheet.connectorLink(), std::nullopt);
    EXPECT_TRUE(sheet.shownTexts().contains(QStringLiteral("Sign in first.")));
    EXPECT_EQ(sheet.copyButton(), nullptr);
    EXPECT_TRUE(sheet.stepTitles().isEmpty());
    EXPECT_TRUE(sheet.findChild<QLabel *>(QStringLiteral("keyWarning")));

    // A stored but empty key still counts as signed out, so the sheet offers no link.
    ASSERT_TRUE(keys.setApiKey(QString()));
    MCPConnectGuideSheet emptyKey(keys, temp.settings(), browser);
    EXPECT_EQ(emptyKey.connectorLink(), std::nullopt);
}

TEST_F(AccountPanelTest, GuideSheetCopiesTheEncodedLinkSwitchesTabsAndClosesOnEscape)
{
    // The key holds a space, &, = and +, which must be percent-encoded in the link as %20, %26,
    // %3D and %2B.
    ASSERT_TRUE(keys.setApiKey(QStringLiteral("vk a&b=c+d")));
    QWidget host;
    host.show();
    // A short duration is passed in. The test below waits for the copy button's text to go back to
    // "Copy".
    auto *sheet = new MCPConnectGuideSheet(keys, temp.settings(), browser, &host, 150ms);
    // Keeps the sheet alive after Escape closes it, so its visibility and result can still be read
    // before the explicit delete.
    sheet->setAttribute(Qt::WA_DeleteOnClose, false);
    sheet->show();
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->size(), QSize(600, 640));
    EXPECT_EQ(sheet->connectorLink(),
              QStringLiteral("https://api.example.org/mcp?api_key=vk%20a%26b%3Dc%2Bd"));
    EXPECT_EQ(sheet->stepTitles(),
              (QStringList{"Open the Claude app", "Add a custom connector", "Fill in the two boxes",
                           "Let Claude work without interruptions", "Done — talk to Claude"}));

    sheet->copyButton()->click();
    // Each copy adds one entry to the browser object's clipboard.
    ASSERT_EQ(browser.clipboard.size(), 1);
    EXPECT_EQ(browser.clipboard.first(), *sheet->connectorLink());
    EXPECT_EQ(sheet->copyButton()->text(), QStringLiteral("Copied"));
    ASSERT_TRUE(test::waitUntil([&] { return sheet->copyButton()->text() == "Copy"; }));

    // Switching the assistant replaces the step titles but keeps five steps.
    sheet->setTab(MCPConnectGuideSheet::Assistant::chatgpt);
    EXPECT_EQ(sheet->stepTitles().first(), QStringLiteral("Open the ChatGPT app"));
    EXPECT_EQ(sheet->stepTitles().size(), 5);

    // Escape closes the modal sheet as rejected.
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(sheet->result(), QDialog::Rejected);
    delete sheet;

    // A new sheet starts on the Claude guide.
    MCPConnectGuideSheet again(keys, temp.settings(), browser);
    // The chosen tab does not carry over: each new sheet starts on the first assistant.
    EXPECT_EQ(again.tab(), MCPConnectGuideSheet::Assistant::claude);
}

TEST_F(AccountPanelTest, GuideSheetShortensALongLinkInTheMiddleSoBothEndsShow)
{
    // The key's end is what tells one key from another; the address is what tells the link.
    const QString key =
        QStringLiteral("vk_live_") + QString(160, QLatin1Char('k')) + QStringLiteral("_tail9Z");
    ASSERT_TRUE(keys.setApiKey(key));
    QWidget host;
    host.show();
    MCPConnectGuideSheet sheet(keys, temp.settings(), browser, &host);
    sheet.show();
    auto *field = sheet.findChild<ElidedLabel *>(QStringLiteral("connectorLink"));
    ASSERT_TRUE(field);
    // Elision depends on the field's width, so the test waits until layout has given it one.
    ASSERT_TRUE(test::waitUntil([&] { return field->width() > 0; }));
    const QString shown = field->displayedText();
    // Both the address at the start and the key's tail at the end must survive, with the ellipsis
    // between them.
    EXPECT_TRUE(shown.contains(QStringLiteral("…"))) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("https://api.example.org/mcp")))
        << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("_tail9Z"))) << shown.toStdString();
    // Copy still takes the whole link.
    sheet.copyButton()->click();
    ASSERT_EQ(browser.clipboard.size(), 1);
    // The clipboard receives the full link, not the shortened text on screen.
    EXPECT_TRUE(browser.clipboard.first().endsWith(key));
}

} // namespace
} // namespace vellora
