#include "cloud/account_key_store.h"
#include "cloud/service_addresses.h"
#include "platform/notification_bus.h"
#include "platform/settings.h"
#include "project/project_store.h"
#include "state/vellora_view_model.h"
#include "support/fake_vellora_server.h"
#include "support/log_capture.h"
#include "support/main_thread_watchdog.h"
#include "support/scripted_desktop_services.h"
#include "support/test_util.h"
#include "transcription/transcription_service.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vellora {
namespace {

using namespace std::chrono_literals;

const QByteArray kNotReady = R"({"success":false})";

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
    EXPECT_TRUE(log.contains(QStringLiteral("Treating vellora_api_key as absent")));

    // A sign-in the store refuses is logged; the key stays in memory as the user signed in.
    store.storeApiKey(QStringLiteral("new-Kq9"));
    ASSERT_TRUE(test::waitUntil(
        [&] { return log.contains(QStringLiteral("Could not store vellora_api_key")); }));
    ASSERT_TRUE(test::flushPostedEvents());
    EXPECT_EQ(store.knownApiKey(),
              std::optional<std::optional<QString>>(QStringLiteral("new-Kq9")));
    EXPECT_FALSE(log.contains(QStringLiteral("Kq7")));
    EXPECT_FALSE(log.contains(QStringLiteral("Kq8")));
    EXPECT_FALSE(log.contains(QStringLiteral("Kq9")));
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

// ---- Reads that never wait ----

// The answers a reader's withApiKey() handed on, in order.
struct Answers
{
    QList<std::optional<QString>> seen;
    AccountKeyStore::Answer take()
    {
        return [this](const std::optional<QString> &key) { seen.append(key); };
    }
};

TEST_F(AccountKeyStoreTest, AReadArrivesLaterAsAnEventThenComesFromMemory)
{
    ASSERT_TRUE(AccountKeyStore(temp.settings(), service).setApiKey(QStringLiteral("key-one")));
    ASSERT_TRUE(AccountKeyStore(temp.settings(), service).setUserEmail(QStringLiteral("a@b.c")));
    test::LogCapture log;
    AccountKeyStore store(temp.settings(), service);
    QSignalSpy changed(&store, &AccountKeyStore::accountChanged);
    QObject context;
    Answers answers;
    EXPECT_EQ(store.knownApiKey(), std::nullopt);

    store.withApiKey(&context, answers.take());
    store.withApiKey(&context, answers.take());
    // The call returned before the store answered: nothing was handed on yet.
    EXPECT_TRUE(answers.seen.isEmpty());
    ASSERT_TRUE(changed.wait(20'000));
    EXPECT_EQ(answers.seen, (QList<std::optional<QString>>{QStringLiteral("key-one"),
                                                           QStringLiteral("key-one")}));
    EXPECT_EQ(store.knownApiKey(),
              std::optional<std::optional<QString>>(QStringLiteral("key-one")));

    // In memory now: handed on at once.
    store.withApiKey(&context, answers.take());
    EXPECT_EQ(answers.seen.size(), 3);
    EXPECT_EQ(answers.seen.last(), QStringLiteral("key-one"));

    // A reader that went before the answer hears nothing.
    Answers late;
    {
        QObject gone;
        store.withUserEmail(&gone, late.take());
    }
    QObject emailContext;
    Answers email;
    store.withUserEmail(&emailContext, email.take());
    ASSERT_TRUE(test::waitUntil([&] { return !email.seen.isEmpty(); }));
    EXPECT_EQ(email.seen, (QList<std::optional<QString>>{QStringLiteral("a@b.c")}));
    EXPECT_TRUE(late.seen.isEmpty());
    EXPECT_FALSE(log.contains(QStringLiteral("key-one")));
}

TEST_F(AccountKeyStoreTest, WritesHereAndChangesByOthersReplaceTheKeyInMemory)
{
    AccountKeyStore store(temp.settings(), service);
    // Another program writing the same entries.
    AccountKeyStore other(temp.settings(), service);
    ASSERT_TRUE(store.watchesChanges());
    QObject context;
    Answers answers;
    store.withApiKey(&context, answers.take());
    ASSERT_TRUE(test::waitUntil([&] { return !answers.seen.isEmpty(); }));
    EXPECT_EQ(answers.seen.last(), std::nullopt);

    // This object's own write is in memory at once.
    QSignalSpy changed(&store, &AccountKeyStore::accountChanged);
    ASSERT_TRUE(store.setApiKey(QStringLiteral("key-mine")));
    EXPECT_EQ(changed.size(), 1);
    store.withApiKey(&context, answers.take());
    EXPECT_EQ(answers.seen.last(), QStringLiteral("key-mine"));

    // Another program's write reaches memory through the store's report of the change.
    const auto knownKey = [&] { return store.knownApiKey(); };
    ASSERT_TRUE(other.setApiKey(QStringLiteral("key-theirs")));
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return knownKey() ==
                   std::optional<std::optional<QString>>(QStringLiteral("key-theirs"));
        },
        20s));
    store.withApiKey(&context, answers.take());
    EXPECT_EQ(answers.seen.last(), QStringLiteral("key-theirs"));

    // And so does a sign-out elsewhere.
    other.clear();
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return knownKey() == std::optional<std::optional<QString>>(std::in_place, std::nullopt);
        },
        20s));

    // Signing out here forgets the key at once.
    ASSERT_TRUE(store.setApiKey(QStringLiteral("key-again")));
    store.clear();
    store.withApiKey(&context, answers.take());
    EXPECT_EQ(answers.seen.last(), std::nullopt);
}

TEST_F(AccountKeyStoreTest, SignInAndSignOutAreInMemoryAtOnceAndReachTheStoreInOrder)
{
    test::LogCapture log;
    {
        AccountKeyStore store(temp.settings(), service);
        QSignalSpy changed(&store, &AccountKeyStore::accountChanged);
        store.storeApiKey(QStringLiteral("vk-quick-1"));
        store.storeUserEmail(QStringLiteral("quick@example.org"));
        EXPECT_EQ(store.knownApiKey(),
                  std::optional<std::optional<QString>>(QStringLiteral("vk-quick-1")));
        EXPECT_EQ(store.knownUserEmail(),
                  std::optional<std::optional<QString>>(QStringLiteral("quick@example.org")));
        EXPECT_EQ(changed.size(), 2);
        // Signed out before the sign-in can have reached the store.
        store.forget();
        EXPECT_EQ(store.knownApiKey(), std::optional<std::optional<QString>>(std::in_place));
        EXPECT_EQ(store.knownUserEmail(), std::optional<std::optional<QString>>(std::in_place));
    }
    // The application's next start finds the store as the user left it.
    EXPECT_EQ(AccountKeyStore(temp.settings(), service).apiKey(), std::nullopt);
    EXPECT_EQ(AccountKeyStore(temp.settings(), service).userEmail(), std::nullopt);

    {
        AccountKeyStore store(temp.settings(), service);
        store.storeApiKey(QStringLiteral("vk-quick-2"));
        store.storeUserEmail(QStringLiteral("again@example.org"));
    }
    AccountKeyStore fresh(temp.settings(), service);
    EXPECT_EQ(fresh.apiKey(), QStringLiteral("vk-quick-2"));
    EXPECT_EQ(fresh.userEmail(), QStringLiteral("again@example.org"));
    EXPECT_FALSE(log.contains(QStringLiteral("vk-quick")));
    EXPECT_FALSE(log.contains(QStringLiteral("has not taken")));
}

// Runs in a child process whose D-Bus session bus accepts the connection and never answers, as
// a credential store stuck behind an unlock prompt does (see the test below).
TEST(AccountKeyStoreStuckService, ChildProcess)
{
    if (qEnvironmentVariableIsEmpty("VELLORA_TEST_STUCK_SECRET_SERVICE"))
        GTEST_SKIP() << "runs only as the child of TheMainThreadKeepsTurning";
    // A main thread that waits for the store never comes back from the step it is in: the
    // watchdog ends the child with a failure that names the step.
    std::atomic<const char *> step = "the first reads";
    test::MainThreadWatchdog watchdog(std::chrono::seconds(20), [&step] {
        std::fprintf(stderr, "the main thread waited for the credential store in %s\n",
                     step.load());
        std::_Exit(3);
    });
    // Twenty turns of the event loop after the step's calls returned.
    const auto keepsTurning = [&watchdog] {
        const int from = watchdog.beats();
        return test::waitUntil([&] { return watchdog.beats() >= from + 20; },
                               std::chrono::seconds(15));
    };

    test::LogCapture log;
    test::TempSettings temp;
    test::FakeVelloraServer server;
    server.script(QStringLiteral("/api/result"), test::ScriptedAnswer::json(200, kNotReady));
    temp.settings().setString(QLatin1String(settings_key::kApiBaseUrl), server.baseUrl());
    NotificationBus bus;
    test::ScriptedDesktopServices desktop;
    ViewModelTimings timings;
    // Polls only when the test asks.
    timings.firstPollDelay = std::chrono::hours(1);
    timings.pollInterval = std::chrono::hours(1);
    VelloraViewModel model(temp.settings(), bus, desktop, timings);
    model.setAccountKeyStore(std::make_unique<AccountKeyStore>(temp.settings(), uniqueService()));
    AccountKeyStore &store = model.accountKeyStore();
    const QUuid project = QUuid::createUuid();
    model.projectStore().setCurrentProjectId(project);

    QObject context;
    bool answered = false;
    store.withApiKey(&context, [&answered](const std::optional<QString> &) { answered = true; });
    store.withUserEmail(&context, [&answered](const std::optional<QString> &) { answered = true; });
    EXPECT_TRUE(keepsTurning());
    EXPECT_FALSE(answered);

    // The server road asks for the key before a poll and a fetch: they wait for it, the window
    // does not.
    step = "a poll and a fetch of the server road";
    model.transcriptionService().pollForTranscription(project);
    model.transcriptionService().checkServerForTranscriptions();
    EXPECT_TRUE(keepsTurning());
    EXPECT_TRUE(server.requests().isEmpty());
    // Cancelled while their key is read: these two are never sent; the next two are.
    model.transcriptionService().cancelServerTranscription();
    model.transcriptionService().pollForTranscription(project);
    model.transcriptionService().checkServerForTranscriptions();

    // Signing in puts the key in memory at once: the waiting reads hear it, and the poll and
    // the fetch leave with it while the store still has not answered.
    step = "the sign-in";
    std::optional<QString> heard;
    store.withApiKey(&context, [&heard](const std::optional<QString> &key) { heard = key; });
    store.storeApiKey(QStringLiteral("vk-stuck-1"));
    store.storeUserEmail(QStringLiteral("stuck@example.org"));
    EXPECT_EQ(heard, QStringLiteral("vk-stuck-1"));
    EXPECT_TRUE(answered);
    EXPECT_TRUE(keepsTurning());
    EXPECT_TRUE(test::waitUntil([&] {
        return log.contains(QStringLiteral("Poll response status code")) &&
               log.contains(QStringLiteral("Fetch response status code"));
    }));
    ASSERT_EQ(server.requests().size(), 2);
    for (const test::RecordedRequest &request : server.requests())
        EXPECT_EQ(request.header("X-API-Key"), "vk-stuck-1");
    const auto sent = [&log](const char *line) {
        return log.texts(QStringLiteral("com.vellora.app.transcription"))
            .filter(QLatin1String(line))
            .size();
    };
    EXPECT_EQ(sent("Polling for transcription results"), 1);
    EXPECT_EQ(sent("Checking project ID"), 1);

    step = "a poll with the key in memory";
    model.transcriptionService().pollForTranscription(project);
    EXPECT_TRUE(keepsTurning());
    EXPECT_TRUE(test::waitUntil([&] { return server.requests().size() == 3; }));

    step = "the sign-out";
    store.forget();
    EXPECT_EQ(store.knownApiKey(), std::optional<std::optional<QString>>(std::in_place));
    EXPECT_TRUE(keepsTurning());

    std::fflush(stdout);
    // The reads and writes stay stuck on the pool; do not wait for them on the way out.
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(AccountKeyStoreStuckService, TheMainThreadKeepsTurning)
{
    const test::ChildRun child = test::runWithStuckSessionBus(
        QStringLiteral("AccountKeyStoreStuckService.ChildProcess"),
        QStringLiteral("VELLORA_TEST_STUCK_SECRET_SERVICE"), std::chrono::seconds(60));
    ASSERT_TRUE(child.ended) << child.output.constData();
    EXPECT_TRUE(child.exitedNormally) << child.output.constData();
    EXPECT_EQ(child.exitCode, 0) << child.output.constData();
}

} // namespace
} // namespace vellora
