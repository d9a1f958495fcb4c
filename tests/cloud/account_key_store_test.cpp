#include "cloud/account_key_store.h"
#include "platform/settings.h"
#include "support/log_capture.h"
#include "support/test_util.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QUuid>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vellora {
namespace {

// Each test has its own entries in the real credential store, so tests running side by side
// never see each other's.
QString uniqueService()
{
    return QStringLiteral("com.vellora.app.test.") + QUuid::createUuid().toString(QUuid::Id128);
}

class AccountKeyStoreTest : public ::testing::Test
{
protected:
    void TearDown() override { AccountKeyStore(temp.settings(), service).clear(); }

    QByteArray settingsFileBytes()
    {
        temp.settings().sync();
        QFile file(temp.path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    test::TempSettings temp;
    QString service = uniqueService();
};

TEST_F(AccountKeyStoreTest, StoresReadsReplacesAndClearsBothEntries)
{
    AccountKeyStore store(temp.settings(), service);
    EXPECT_EQ(store.apiKey(), std::nullopt);
    EXPECT_EQ(store.userEmail(), std::nullopt);

    ASSERT_TRUE(store.setApiKey(QStringLiteral("key-one")));
    ASSERT_TRUE(store.setUserEmail(QStringLiteral("ann@example.org")));
    ASSERT_TRUE(store.setApiKey(QStringLiteral("key-two")));
    EXPECT_EQ(store.apiKey(), QStringLiteral("key-two"));
    EXPECT_EQ(store.userEmail(), QStringLiteral("ann@example.org"));

    // Another store over the same entries (a later start of the application) reads them back.
    AccountKeyStore again(temp.settings(), service);
    EXPECT_EQ(again.apiKey(), QStringLiteral("key-two"));

    store.clear();
    EXPECT_EQ(again.apiKey(), std::nullopt);
    EXPECT_EQ(again.userEmail(), std::nullopt);
}

TEST_F(AccountKeyStoreTest, AnEmptyKeyIsAStoredKey)
{
    AccountKeyStore store(temp.settings(), service);
    ASSERT_TRUE(store.setApiKey(QString()));
    const std::optional<QString> key = store.apiKey();
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(key->isEmpty());
}

TEST_F(AccountKeyStoreTest, MovesALegacyValueOnceAndTheCredentialStoreWins)
{
    struct Case
    {
        const char *name;
        std::optional<QString> alreadyStored;
        QString expected;
    };
    const Case cases[] = {
        {"only in the settings", std::nullopt, QStringLiteral("legacy-key")},
        {"in both stores", QStringLiteral("stored-key"), QStringLiteral("stored-key")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString caseService = uniqueService();
        if (c.alreadyStored) {
            ASSERT_TRUE(AccountKeyStore(temp.settings(), caseService).setApiKey(*c.alreadyStored));
        }
        temp.settings().setString(QLatin1String(account_entry::kApiKey),
                                  QStringLiteral("legacy-key"));
        temp.settings().setString(QLatin1String(account_entry::kUserEmail),
                                  QStringLiteral("old@example.org"));
        temp.settings().sync();

        AccountKeyStore store(temp.settings(), caseService);
        EXPECT_EQ(store.apiKey(), c.expected);
        EXPECT_FALSE(temp.settings().contains(QLatin1String(account_entry::kApiKey)));
        EXPECT_EQ(store.apiKey(), c.expected);
        EXPECT_EQ(AccountKeyStore(temp.settings(), caseService).apiKey(), c.expected);
        EXPECT_EQ(store.userEmail(), QStringLiteral("old@example.org"));
        EXPECT_FALSE(temp.settings().contains(QLatin1String(account_entry::kUserEmail)));
        store.clear();
    }
}

TEST_F(AccountKeyStoreTest, ClearAlsoRemovesValuesLeftInTheSettings)
{
    temp.settings().setString(QLatin1String(account_entry::kApiKey), QStringLiteral("legacy"));
    temp.settings().setString(QLatin1String(account_entry::kUserEmail), QStringLiteral("a@b.c"));
    temp.settings().sync();
    AccountKeyStore store(temp.settings(), service);
    store.clear();
    EXPECT_EQ(store.apiKey(), std::nullopt);
    EXPECT_EQ(store.userEmail(), std::nullopt);
    EXPECT_EQ(AccountKeyStore(temp.settings(), service).apiKey(), std::nullopt);
    EXPECT_FALSE(temp.settings().contains(QLatin1String(account_entry::kApiKey)));
    EXPECT_FALSE(temp.settings().contains(QLatin1String(account_entry::kUserEmail)));
}

TEST_F(AccountKeyStoreTest, ConcurrentFirstReadsMoveTheLegacyKeyOnce)
{
    temp.settings().setString(QLatin1String(account_entry::kApiKey), QStringLiteral("legacy-key"));
    temp.settings().sync();
    test::LogCapture log;
    AccountKeyStore store(temp.settings(), service);

    constexpr int kThreads = 8;
    std::vector<std::optional<QString>> seen(kThreads);
    {
        std::vector<std::jthread> readers;
        for (int i = 0; i < kThreads; ++i)
            readers.emplace_back([&store, &seen, i] { seen[size_t(i)] = store.apiKey(); });
    }
    for (const std::optional<QString> &key : seen)
        EXPECT_EQ(key, QStringLiteral("legacy-key"));
    EXPECT_EQ(log.texts(QStringLiteral("com.vellora.app.app"))
                  .filter(QStringLiteral("Moved vellora_api_key"))
                  .size(),
              1);
    EXPECT_FALSE(temp.settings().contains(QLatin1String(account_entry::kApiKey)));
}

TEST_F(AccountKeyStoreTest, NoSecretReachesTheSettingsOrTheLog)
{
    const QString key = QStringLiteral("sk-live-Zq81-never-in-plain-text");
    const QString email = QStringLiteral("private.person@example.org");
    test::LogCapture log;
    {
        AccountKeyStore store(temp.settings(), service);
        ASSERT_TRUE(store.setApiKey(key));
        ASSERT_TRUE(store.setUserEmail(email));
        EXPECT_EQ(store.apiKey(), key);
        EXPECT_EQ(store.userEmail(), email);
    }
    const QByteArray file = settingsFileBytes();
    EXPECT_FALSE(file.contains(key.toUtf8()));
    EXPECT_FALSE(file.contains(email.toUtf8()));
    EXPECT_FALSE(log.contains(key));
    EXPECT_FALSE(log.contains(email));
}

// Runs in a child process whose D-Bus session address leads nowhere (see the test below).
TEST(AccountKeyStoreWithoutService, ChildProcess)
{
    if (qEnvironmentVariableIsEmpty("VELLORA_TEST_NO_SECRET_SERVICE"))
        GTEST_SKIP() << "runs only as the child of SignedOutAndLegacyValueKept";
    test::TempSettings temp;
    temp.settings().setString(QLatin1String(account_entry::kApiKey), QStringLiteral("legacy-Kq7"));
    temp.settings().sync();
    test::LogCapture log;
    AccountKeyStore store(temp.settings(), uniqueService());
    EXPECT_EQ(store.apiKey(), std::nullopt);
    EXPECT_FALSE(store.setApiKey(QStringLiteral("new-Kq8")));
    EXPECT_EQ(store.apiKey(), std::nullopt);
    // Never a fallback to the settings: the old value stays where it was, nothing new is added.
    EXPECT_EQ(temp.settings().stringValue(QLatin1String(account_entry::kApiKey)),
              QStringLiteral("legacy-Kq7"));
    QFile file(temp.path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("new-Kq8"));
    EXPECT_FALSE(log.contains(QStringLiteral("Kq7")));
    EXPECT_FALSE(log.contains(QStringLiteral("Kq8")));
    EXPECT_TRUE(log.contains(QStringLiteral("Treating vellora_api_key as absent")));
}

TEST(AccountKeyStoreWithoutService, SignedOutAndLegacyValueKept)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELLORA_TEST_NO_SECRET_SERVICE"), QStringLiteral("1"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
               QStringLiteral("unix:path=/nonexistent/vellora-no-bus"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=AccountKeyStoreWithoutService.ChildProcess")});
    ASSERT_TRUE(child.waitForFinished(60'000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitCode(), 0) << output.constData();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.constData();
}

} // namespace
} // namespace vellora
