#include "cloud/account_key_store.h"
#include "cloud/oauth_callback_server.h"
#include "support/log_capture.h"
#include "support/loopback_client.h"
#include "support/test_util.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QUuid>

#include <gtest/gtest.h>

namespace vellora {
namespace {

using namespace std::chrono_literals;
using test::callbackRequest;
using test::rawExchange;
using test::RawExchange;

const QString kState = QStringLiteral("5C7E2E0A-1B7D-4F39-9E55-0B8C2A7E9D11");
const QString kDashboard = QStringLiteral("https://dashboard.example.org");
// A token with characters that need escaping on the way.
const QString kToken = QStringLiteral("vk_live+7Qx/9=Zr&secret");
const QByteArray kTokenEscaped = "vk_live%2B7Qx%2F9%3DZr%26secret";

QString uniqueService()
{
    return QStringLiteral("com.vellora.app.test.") + QUuid::createUuid().toString(QUuid::Id128);
}

QByteArray goodTarget(const QByteArray &extra = {})
{
    return "/callback?token=" + kTokenEscaped + "&state=" + kState.toUtf8() + extra;
}

// Runs on both loopback addresses; the browser may resolve "localhost" to either.
class OAuthCallbackServerTest : public ::testing::TestWithParam<QHostAddress::SpecialAddress>
{
protected:
    void SetUp() override
    {
        if (GetParam() == QHostAddress::LocalHostIPv6 && !test::hasIpv6Loopback())
            GTEST_SKIP() << "this machine has no IPv6 loopback address";
        keys = std::make_unique<AccountKeyStore>(temp.settings(), uniqueService());
        server = std::make_unique<OAuthCallbackServer>(kState, *keys, kDashboard,
                                                       [this](const QString &token) {
                                                           tokens.append(token);
                                                           emailAtCompletion = keys->userEmail();
                                                       });
        ASSERT_TRUE(server->start().hasValue());
    }
    void TearDown() override
    {
        if (keys)
            keys->clear();
    }

    RawExchange send(const QList<QByteArray> &chunks)
    {
        return rawExchange(QHostAddress(GetParam()), kOAuthCallbackPort, chunks);
    }

    test::TempSettings temp;
    std::unique_ptr<AccountKeyStore> keys;
    std::unique_ptr<OAuthCallbackServer> server;
    QStringList tokens;
    std::optional<QString> emailAtCompletion;
};

TEST_P(OAuthCallbackServerTest, GoodCallbackAnswersOnceStoresEmailFirstAndStopsASecondLater)
{
    test::LogCapture log;
    QSignalSpy stopped(server.get(), &OAuthCallbackServer::stoppedAfterCompletion);
    QElapsedTimer sinceCallback;
    sinceCallback.start();
    const RawExchange good = send({callbackRequest(goodTarget("&email=ann%40example.org"))});

    EXPECT_EQ(good.statusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(good.header("Content-Type"), "text/html");
    EXPECT_EQ(good.header("Connection"), "close");
    EXPECT_EQ(good.header("Content-Length").toLongLong(), good.body().size());
    const QString page = QString::fromUtf8(good.body());
    // One three-byte symbol: two bytes more than characters.
    EXPECT_EQ(good.body().size(), page.size() + 2);
    EXPECT_TRUE(page.contains(QStringLiteral("✓ Connected! Returning to Vellora...")));
    EXPECT_TRUE(page.contains(QStringLiteral("<title>Success - Vellora</title>")));
    EXPECT_TRUE(page.contains(kDashboard + QStringLiteral("/api-keys")));

    ASSERT_EQ(tokens, QStringList{kToken});
    EXPECT_EQ(emailAtCompletion, QStringLiteral("ann@example.org"));

    // A second good request within the second is closed without an answer.
    const RawExchange again = send({callbackRequest(goodTarget())});
    EXPECT_FALSE(again.refused);
    EXPECT_TRUE(again.received.isEmpty());
    EXPECT_EQ(tokens.size(), 1);

    ASSERT_TRUE(stopped.wait(5000));
    EXPECT_GE(sinceCallback.elapsed(), 900);
    EXPECT_FALSE(server->isListening());
    EXPECT_TRUE(send({callbackRequest(goodTarget())}).refused);

    for (const test::LoggedMessage &m : log.messages()) {
        EXPECT_FALSE(m.text.contains(kToken) ||
                     m.text.contains(QString::fromLatin1(kTokenEscaped)) ||
                     m.text.contains(QStringLiteral("vk_live")))
            << m.text.toStdString();
    }
}

TEST_P(OAuthCallbackServerTest, CallbackWithoutEmailLeavesTheStoredEmail)
{
    ASSERT_TRUE(keys->setUserEmail(QStringLiteral("old@example.org")));
    EXPECT_EQ(send({callbackRequest(goodTarget())}).statusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(keys->userEmail(), QStringLiteral("old@example.org"));
}

TEST_P(OAuthCallbackServerTest, WrongStateIsRefusedAndALaterRightOneSucceeds)
{
    const RawExchange wrong =
        send({callbackRequest("/callback?token=" + kTokenEscaped + "&state=other")});
    EXPECT_EQ(wrong.statusLine(), "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(wrong.body().contains("Invalid state parameter"));
    EXPECT_TRUE(tokens.isEmpty());

    EXPECT_EQ(send({callbackRequest(goodTarget())}).statusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(tokens, QStringList{kToken});
}

TEST_P(OAuthCallbackServerTest, MalformedRequestsAnswer400AndKeepListening)
{
    const QByteArray state = kState.toUtf8();
    const QList<QByteArray> requests = {
        "POST /callback?token=t&state=" + state + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
        "get /callback?token=t&state=" + state + " HTTP/1.1\r\n\r\n",
        callbackRequest("/other?token=t&state=" + state),
        callbackRequest("/callback"),
        callbackRequest("/callback?token=t"),
        callbackRequest("/callback?token=&state=" + state),
        "GET\r\n\r\n",
    };
    for (const QByteArray &request : requests) {
        SCOPED_TRACE(request.toStdString());
        const RawExchange answer = send({request});
        EXPECT_EQ(answer.statusLine(), "HTTP/1.1 400 Bad Request");
        EXPECT_TRUE(answer.body().contains("Invalid callback request"));
        EXPECT_EQ(answer.header("Content-Length").toLongLong(), answer.body().size());
    }
    EXPECT_TRUE(tokens.isEmpty());
    EXPECT_EQ(send({callbackRequest(goodTarget())}).statusLine(), "HTTP/1.1 200 OK");
}

TEST_P(OAuthCallbackServerTest, RequestSplitOverTwoWritesIsReadWhole)
{
    const QByteArray request = callbackRequest(goodTarget());
    const qsizetype middle = request.indexOf("&state");
    const RawExchange answer = send({request.left(middle), request.mid(middle)});
    EXPECT_EQ(answer.statusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(tokens, QStringList{kToken});
}

TEST_P(OAuthCallbackServerTest, SilentOrUndecodableConnectionsCloseWithoutAnswer)
{
    EXPECT_TRUE(send({}).received.isEmpty());
    // Not UTF-8.
    const RawExchange binary = send({"GET /callback?token=\xff\xfe&state=x HTTP/1.1\r\n\r\n"});
    EXPECT_FALSE(binary.refused);
    EXPECT_TRUE(binary.received.isEmpty());
    EXPECT_TRUE(server->isListening());
    EXPECT_EQ(send({callbackRequest(goodTarget())}).statusLine(), "HTTP/1.1 200 OK");
}

INSTANTIATE_TEST_SUITE_P(BothLoopbacks,
                         OAuthCallbackServerTest,
                         ::testing::Values(QHostAddress::LocalHost, QHostAddress::LocalHostIPv6),
                         [](const auto &testInfo) {
                             return testInfo.param == QHostAddress::LocalHost ? std::string("IPv4")
                                                                              : std::string("IPv6");
                         });

TEST(OAuthCallbackServer, TakenPortFailsToStartAndStopIsRepeatable)
{
    QTcpServer occupant;
    ASSERT_TRUE(occupant.listen(QHostAddress::LocalHost, kOAuthCallbackPort));
    test::TempSettings temp;
    AccountKeyStore keys(temp.settings(), uniqueService());
    OAuthCallbackServer server(kState, keys, kDashboard, [](const QString &) {});
    const Result<void> started = server.start();
    EXPECT_FALSE(started.hasValue());
    EXPECT_FALSE(started.error().isEmpty());
    EXPECT_FALSE(server.isListening());
    server.stop();
    server.stop();
}

TEST(CallbackRequestParsing, ParametersFollowTheProtocolRules)
{
    struct Case
    {
        const char *target;
        std::optional<QString> token;
        std::optional<QString> email;
    };
    const Case cases[] = {
        // Escapes decode; "+" stays; %2B becomes "+".
        {"/callback?token=a%2Bb+c&state=S", QStringLiteral("a+b+c"), std::nullopt},
        // A malformed escape leaves the whole value undecoded.
        {"/callback?token=a%zz%41&state=S", QStringLiteral("a%zz%41"), std::nullopt},
        {"/callback?token=a%4&state=S", QStringLiteral("a%4"), std::nullopt},
        // Escaped bytes that are not UTF-8 stay undecoded.
        {"/callback?token=a%FF&state=S", QStringLiteral("a%FF"), std::nullopt},
        {"/callback?token=%E2%9C%93&state=S", QStringLiteral("✓"), std::nullopt},
        // A repeated name takes its last value.
        {"/callback?token=one&token=two&state=S", QStringLiteral("two"), std::nullopt},
        // "#" works as the separator, and "?" decides when both are there.
        {"/callback#token=f&state=S", QStringLiteral("f"), std::nullopt},
        {"/callback?token=q#x&state=S", QStringLiteral("q#x"), std::nullopt},
        // A doubled "=" still makes a pair; three parts are ignored.
        {"/callback?token==d&state=S&email=a=b", QStringLiteral("d"), std::nullopt},
        {"/callback?token=t&state=S&email=ann%40example.org", QStringLiteral("t"),
         QStringLiteral("ann@example.org")},
        // Names are compared exactly.
        {"/callback?Token=t&state=S", std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        const std::optional<CallbackParams> parsed = parseCallbackRequest(
            QStringLiteral("GET %1 HTTP/1.1\r\nHost: x\r\n\r\n").arg(QLatin1String(c.target)));
        ASSERT_EQ(parsed.has_value(), c.token.has_value());
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->apiKey, *c.token);
        EXPECT_EQ(parsed->state, QStringLiteral("S"));
        EXPECT_EQ(parsed->email, c.email);
    }
}

} // namespace
} // namespace vellora
