/*
 * Tests the browser sign-in flow against the test rig's browser and key store. Starting a flow
 * opens an authorize link and a local callback listener. A callback carrying the current attempt's
 * state stores the key and email, while a cancel, a time-out or a taken port each leave no
 * listener. The free tests check the account texts: how a key is masked and how the connector link
 * encodes it. Each fixture test builds its sign-in through makeSignIn, which ties it to the rig's
 * browser and keys.
 */
#include "cloud/account_key_store.h"
#include "cloud/browser_sign_in.h"
#include "cloud/service_addresses.h"
#include "support/sign_in_rig.h"

#include <QTcpServer>
#include <QUrlQuery>
#include <QUuid>

#include <gtest/gtest.h>

namespace vellora {
namespace {

using namespace std::chrono_literals;

// The token the callback brings back; the key store must hold exactly this text afterwards.
const QString kToken = QStringLiteral("vk_live_0123456789abcdefXYZ");
// The message left once a flow's time-out runs out with no callback.
const QString kTimedOut = QStringLiteral("Sign-in timed out. Click Connect to try again.");

// Adds nothing to the rig, which supplies browser, keys, makeSignIn and callbackPortIsFree.
class BrowserSignInTest : public ::testing::Test, protected test::SignInRig
{};

TEST_F(BrowserSignInTest, BrowserCallbackStoresTheKeyAndReleasesThePort)
{
    // Given before the flow starts, so the callback the browser makes carries this token and
    // email.
    browser.token = kToken;
    browser.email = QStringLiteral("ann@example.org");
    auto signIn = makeSignIn();
    EXPECT_FALSE(signIn->hasApiKey());
    signIn->startOAuthFlow();
    EXPECT_TRUE(signIn->isValidatingKey());

    ASSERT_EQ(browser.openedUrls.size(), 1);
    const QUrl opened = browser.openedUrls.first();
    EXPECT_EQ(opened.toString(QUrl::RemoveQuery),
              QStringLiteral("https://dash.example.org/oauth/authorize"));
    const QUrlQuery query(opened);
    EXPECT_EQ(query.queryItemValue("client_id"), QStringLiteral("vellora-desktop"));
    EXPECT_EQ(query.queryItemValue("redirect_uri"),
              QStringLiteral("http://localhost:8899/callback"));
    EXPECT_EQ(query.queryItemValue("response_type"), QStringLiteral("token"));
    // The state is 36 characters and all upper case, as an upper-case UUID text is: 32 hex digits
    // and 4 hyphens.
    const QString state = query.queryItemValue("state");
    EXPECT_EQ(state.size(), 36);
    EXPECT_EQ(state, state.toUpper());

    // The callback comes in later through the event loop, so the test waits for the key rather
    // than checking at once.
    ASSERT_TRUE(test::waitUntil([&] { return signIn->hasApiKey(); }));
    EXPECT_EQ(keys.apiKey(), kToken);
    EXPECT_EQ(keys.userEmail(), QStringLiteral("ann@example.org"));
    EXPECT_EQ(signIn->validationMessage(),
              QStringLiteral("Successfully connected to your Vellora account!"));
    EXPECT_FALSE(signIn->isValidatingKey());
    // The browser records the listener's answer: one request, answered 200.
    ASSERT_EQ(browser.exchanges.size(), 1);
    EXPECT_EQ(browser.exchanges.first().statusLine(), "HTTP/1.1 200 OK");

    // The listener may close after the key is stored, so its closing is waited for, and then the
    // port must be bindable again.
    ASSERT_TRUE(test::waitUntil([&] { return !signIn->isCallbackServerListening(); }));
    EXPECT_TRUE(callbackPortIsFree());
}

TEST_F(BrowserSignInTest, CancelReconnectAndTimeOutLeaveNoListener)
{
    // A 300 ms time-out lets the second attempt below time out within the test.
    auto signIn = makeSignIn(300ms);
    signIn->startOAuthFlow();
    EXPECT_TRUE(signIn->isCallbackServerListening());
    // A cancel goes idle with no message at all, unlike the time-out further down.
    signIn->cancelOAuthFlow();
    EXPECT_FALSE(signIn->isValidatingKey());
    EXPECT_EQ(signIn->validationMessage(), std::nullopt);
    EXPECT_FALSE(signIn->isCallbackServerListening());
    EXPECT_TRUE(callbackPortIsFree());

    // The port is free again for the next Connect, which times out.
    signIn->startOAuthFlow();
    EXPECT_TRUE(signIn->isValidatingKey());
    EXPECT_EQ(signIn->validationMessage(), std::nullopt);
    ASSERT_TRUE(test::waitUntil([&] { return !signIn->isValidatingKey(); }));
    EXPECT_EQ(signIn->validationMessage(), kTimedOut);
    EXPECT_FALSE(signIn->isCallbackServerListening());
    EXPECT_TRUE(callbackPortIsFree());
    EXPECT_FALSE(signIn->hasApiKey());
}

TEST_F(BrowserSignInTest, NewAttemptReplacesTheOldOneAndItsStateNoLongerCounts)
{
    auto signIn = makeSignIn();
    signIn->startOAuthFlow();
    // The first attempt's state, replayed below once a second attempt has replaced it.
    const QString firstState = QUrlQuery(browser.openedUrls.last()).queryItemValue("state");
    signIn->startOAuthFlow();
    EXPECT_EQ(signIn->attempt(), 2);
    ASSERT_TRUE(signIn->isCallbackServerListening());

    // A callback with the replaced attempt's state is answered 400 and stores nothing.
    const test::RawExchange stale = test::rawExchange(
        QHostAddress::LocalHost, kOAuthCallbackPort,
        {test::callbackRequest("/callback?token=old&state=" + firstState.toUtf8())});
    EXPECT_EQ(stale.statusLine(), "HTTP/1.1 400 Bad Request");
    // A completion of an accepted callback is queued on the sign-in; a call queued after the
    // answer came runs after it.
    bool sentinel = false;
    QMetaObject::invokeMethod(
        signIn.get(), [&] { sentinel = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(test::waitUntil([&] { return sentinel; }));
    EXPECT_FALSE(signIn->hasApiKey());
    EXPECT_EQ(keys.apiKey(), std::nullopt);
    // Ends the second attempt so its listener does not outlive the test.
    signIn->cancelOAuthFlow();
}

TEST_F(BrowserSignInTest, TakenPortReportsTheFailureAndGoesIdle)
{
    QTcpServer occupant;
    // Holding the callback port makes the listener's start fail.
    ASSERT_TRUE(occupant.listen(QHostAddress::LocalHost, kOAuthCallbackPort));
    auto signIn = makeSignIn();
    signIn->startOAuthFlow();
    EXPECT_FALSE(signIn->isValidatingKey());
    ASSERT_TRUE(signIn->validationMessage().has_value());
    EXPECT_TRUE(signIn->validationMessage()->startsWith(
        QStringLiteral("Failed to start authentication server: ")));
    // The listener could not start, so no browser link is opened.
    EXPECT_TRUE(browser.openedUrls.isEmpty());
}

TEST_F(BrowserSignInTest, SignOutClearsTheAccountAndViewKeyMasksIt)
{
    // A 44-character key is masked to its first 7 and last 4 characters.
    ASSERT_TRUE(keys.setApiKey(QStringLiteral("vk_live_abcdefghijklmnopqrstuvwxyz0123456789")));
    ASSERT_TRUE(keys.setUserEmail(QStringLiteral("ann@example.org")));
    auto signIn = makeSignIn();
    EXPECT_TRUE(signIn->hasApiKey());
    signIn->viewApiKey();
    EXPECT_EQ(signIn->validationMessage(), QStringLiteral("Current key: vk_live...6789"));
    signIn->signOut();
    EXPECT_FALSE(signIn->hasApiKey());
    EXPECT_EQ(signIn->validationMessage(), std::nullopt);
    EXPECT_EQ(keys.apiKey(), std::nullopt);
    EXPECT_EQ(keys.userEmail(), std::nullopt);
    // Without a key "View API Key" does nothing.
    signIn->viewApiKey();
    EXPECT_EQ(signIn->validationMessage(), std::nullopt);
}

TEST(AccountTexts, MaskedKeyNeverShowsMostOfAShortKey)
{
    struct Case
    {
        const char *key;
        const char *shown;
    };
    // From these cases: 16 characters show 7 + 4; 15 and 11 show only the last 4 after the dots; 8
    // and an empty key show the dots alone.
    const Case cases[] = {
        {"vk_live_abcdefghijklmnopqrstuvwxyz0123456789", "Current key: vk_live...6789"},
        {"0123456789abcdef", "Current key: 0123456...cdef"},
        {"0123456789abcde", "Current key: ••••bcde"},
        {"0123456789a", "Current key: ••••789a"},
        {"01234567", "Current key: ••••"},
        {"", "Current key: ••••"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(maskedApiKeyText(QString::fromUtf8(c.key)), QString::fromUtf8(c.shown));
    }
}

TEST(AccountTexts, ConnectorLinkEncodesEveryReservedCharacter)
{
    const QString base = QStringLiteral("https://api.example.org");
    // Unreserved characters pass as they are, each reserved one is percent-encoded, and an empty
    // or absent key gives no link.
    EXPECT_EQ(connectorUrl(base, QStringLiteral("abc-DEF_123.~")),
              QStringLiteral("https://api.example.org/mcp?api_key=abc-DEF_123.~"));
    EXPECT_EQ(
        connectorUrl(base, QStringLiteral("a b&c=d+e/f?g#h%")),
        QStringLiteral("https://api.example.org/mcp?api_key=a%20b%26c%3Dd%2Be%2Ff%3Fg%23h%25"));
    EXPECT_EQ(connectorUrl(base, QStringLiteral("")), std::nullopt);
    EXPECT_EQ(connectorUrl(base, std::nullopt), std::nullopt);
}

} // namespace
} // namespace vellora
