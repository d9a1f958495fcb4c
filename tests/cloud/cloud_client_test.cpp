#include "cloud/cloud_client.h"
#include "cloud/service_addresses.h"
#include "support/fake_vellora_server.h"
#include "support/test_util.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>

#include <gtest/gtest.h>

namespace vellora {
namespace {

const QByteArray kKey = "vk_live_9Zq/ab-\"secret\"";

// `key` with each character written as JSON may write it inside a string, chosen by `pick`:
// 0 as it is (escaped where JSON must), 1 as \u with lower-case hex, 2 with upper-case hex.
QByteArray escapedKey(const QByteArray &key, const std::function<int(int)> &pick)
{
    QByteArray out;
    for (int i = 0; i < key.size(); ++i) {
        const char c = key[i];
        switch (pick(i)) {
        case 1:
            out += "\\u" + QByteArray::number(uchar(c), 16).rightJustified(4, '0');
            break;
        case 2:
            out += "\\u" + QByteArray::number(uchar(c), 16).rightJustified(4, '0').toUpper();
            break;
        default:
            if (c == '"' || c == '\\')
                out += '\\';
            if (c == '/' && i % 2 == 0)
                out += '\\';
            out += c;
        }
    }
    return out;
}

// Every form a server may write the key in leaves no decoded text holding it, and only the key
// goes.
TEST(CloudClient, TheKeyIsRemovedHoweverTheAnswerEscapesIt)
{
    struct Case
    {
        const char *name;
        QByteArray body;
        QByteArray expected;
    };
    const QByteArray plainLetters = "abc123";
    const Case cases[] = {
        {"plain, twice and back to back", "x abc123abc123 y abc123",
         "x [key removed][key removed] y [key removed]"},
        {"every character escaped", R"({"e":"\u0061\u0062\u0063\u0031\u0032\u0033"})",
         R"({"e":"[key removed]"})"},
        {"a mix of escapes", R"({"e":"k=a\u0062c\u00312\u0033."})", R"({"e":"k=[key removed]."})"},
        {"a partial key stays", R"({"e":"abc12 \u0061bc"})", R"({"e":"abc12 \u0061bc"})"},
        {"an escaped backslash is no escape", R"({"e":"\\u0061bc123"})", R"({"e":"\\u0061bc123"})"},
        {"a broken escape is text", R"({"e":"\u00zabc123"})", R"({"e":"\u00z[key removed]"})"},
        {"a key cut off at the end", "abc12", "abc12"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(withoutKey(c.body, plainLetters), c.expected);
    }

    // A key with a slash and quotes, written with random escapes, inside error texts and ids.
    QRandomGenerator random(53);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const QByteArray escaped = escapedKey(kKey, [&](int) { return int(random.bounded(3)); });
        const QByteArray body = R"({"error":"Quota for )" + escaped +
                                R"( used","transcription_id":")" + escaped + R"("})";
        const QByteArray cleaned = withoutKey(body, kKey);
        const QJsonDocument document = QJsonDocument::fromJson(cleaned);
        ASSERT_TRUE(document.isObject()) << cleaned.toStdString();
        EXPECT_EQ(document.object().value("error").toString(),
                  QStringLiteral("Quota for [key removed] used"));
        EXPECT_EQ(document.object().value("transcription_id").toString(),
                  QStringLiteral("[key removed]"));
    }
}

TEST(CloudClient, AServerIdOrStatusIsTakenOnlyWhenItIsShortAndPrintable)
{
    EXPECT_EQ(serverIdentifier(QJsonValue(QStringLiteral("run-7f3a"))), QStringLiteral("run-7f3a"));
    EXPECT_TRUE(serverIdentifier(QJsonValue(QString(kMaxServerIdLength, QLatin1Char('a')))));
    EXPECT_FALSE(serverIdentifier(QJsonValue(QString(kMaxServerIdLength + 1, QLatin1Char('a')))));
    EXPECT_FALSE(serverIdentifier(QJsonValue(QString(2 * 1024 * 1024, QLatin1Char('a')))));
    EXPECT_FALSE(serverIdentifier(QJsonValue(QStringLiteral("run\nERROR forged line"))));
    EXPECT_FALSE(serverIdentifier(QJsonValue(QString())));
    EXPECT_FALSE(serverIdentifier(QJsonValue(42)));
}

class CloudClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        temp.settings().setString(QLatin1String(settings_key::kApiBaseUrl), server.baseUrl());
    }

    CloudAnswer fetch()
    {
        QNetworkReply *reply = client.get(QStringLiteral("/api/result"), {}, QStringLiteral("k"),
                                          KeyHeaders::BearerAndApiKey, kApiRequestTimeout);
        // Answers of 64 MB go through this thread twice, as the server's and as the reply's: a
        // loaded machine takes far longer than the default wait.
        EXPECT_TRUE(
            test::waitUntil([&] { return reply->isFinished(); }, std::chrono::seconds(120)));
        CloudAnswer answer = readCloudAnswer(*reply);
        delete reply;
        return answer;
    }

    test::TempSettings temp;
    test::FakeVelloraServer server;
    QNetworkAccessManager network;
    CloudClient client{temp.settings(), network};
};

// An answer without a length that runs just past the cap is too large, however little past it;
// one of exactly the cap is read whole.
TEST_F(CloudClientTest, AnAnswerPastTheCapWithoutALengthIsTooLarge)
{
    for (const qint64 over : {qint64(1), qint64(1024 * 1024)}) {
        SCOPED_TRACE(over);
        server.rescript(QStringLiteral("/api/result"),
                        test::ScriptedAnswer::json(200, QByteArray(kMaxAnswerBytes + over, ' '))
                            .withoutLength());
        const CloudAnswer answer = fetch();
        ASSERT_TRUE(answer.transportError);
        EXPECT_EQ(*answer.transportError, QLatin1String(kAnswerTooLargeText));
        EXPECT_TRUE(answer.body.isEmpty());
    }
    server.rescript(
        QStringLiteral("/api/result"),
        test::ScriptedAnswer::json(200, QByteArray(kMaxAnswerBytes, ' ')).withoutLength());
    const CloudAnswer whole = fetch();
    EXPECT_FALSE(whole.transportError);
    EXPECT_EQ(whole.body.size(), kMaxAnswerBytes);
}

} // namespace
} // namespace vellora
