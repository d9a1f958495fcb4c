/*
 * Tests the upload of an audio file as a multipart form body to the server's upload endpoint. The
 * tests cover the byte layout of the body, the key headers, how answers become a result or an
 * error text, and how cancel, time-outs, dropped connections and redirects end an upload without
 * leaving a body file behind. expectedBody builds the reference body that the tests compare
 * against. The ServerUploadTest fixture points the settings at a fake server, stores a key and
 * writes an audio file before each test, and its upload helper runs one transcribeAudio call and
 * waits for its completion. SlowLinkServer and HeldConnections work on raw sockets: they throttle
 * or stall a connection and crowd the kernel's tables, so the later tests can tell a slow link
 * from a dead one and check that the main thread stays free.
 */
#include "cloud/account_key_store.h"
#include "cloud/service_addresses.h"
#include "support/fake_vellora_server.h"
#include "support/log_capture.h"
#include "support/main_thread_watchdog.h"
#include "support/test_util.h"
#include "transcription/server_api_transcriber.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vellora {
namespace {

const QString kKey = QStringLiteral("vk_live_7Hq2-upload-secret");
// The literal holds a zero byte, a CR LF pair and dashes, so the body writer must copy raw bytes.
// The length is taken as sizeof minus the terminator because a C-string constructor would stop at
// the zero byte.
constexpr char kBinaryAudioBytes[] = "\x00\x01\r\n--\xff\xfe audio";
const QByteArray kBinaryAudio(kBinaryAudioBytes, sizeof kBinaryAudioBytes - 1);

// Builds the exact bytes the writer must emit: the client_id part, the project_id part only when
// an id is given, then the audio part, closed by the boundary with "--" added. Each line ends in
// CRLF. With empty audio, the blank line after Content-Type is followed directly by the CRLF that
// ends the part.
QByteArray expectedBody(const QString &boundary,
                        const std::optional<QString> &projectId,
                        const QString &fileName,
                        const QByteArray &audio)
{
    const QByteArray b = boundary.toUtf8();
    // The client_id value is "linux_app_" plus the host name, so the expected body depends on the
    // machine running the test, and uploadClientId() must produce this same text.
    QByteArray body = "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"client_id\"\r\n" +
                      "\r\n" + "linux_app_" + QSysInfo::machineHostName().toUtf8() + "\r\n";
    if (projectId) {
        body += "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"project_id\"\r\n" +
                "\r\n" + projectId->toUtf8() + "\r\n";
    }
    body += "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"audio\"; filename=\"" +
            fileName.toUtf8() + "\"\r\n" + "Content-Type: audio/mp4\r\n" + "\r\n" + audio + "\r\n" +
            "--" + b + "--\r\n";
    return body;
}

// Returns the path so the call can sit inside an expression. The QFile closes and flushes when it
// goes out of scope at return. A failed open only records a test failure, and the path is still
// returned.
QString writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
}

// Writes the body into an in-memory buffer for each case and compares every byte with
// expectedBody. The returned count is the number of audio bytes copied, not the size of the body.
TEST(UploadBody, IsLaidOutByteForByte)
{
    QTemporaryDir dir;
    // Given in lower case with braces, while the body is expected to carry it in upper case
    // without braces, as projectText below shows.
    const QUuid project =
        QUuid::fromString(QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
    struct Case
    {
        const char *name;
        std::optional<QUuid> projectId;
        QByteArray audio;
    };
    // The empty-audio case checks that an empty part still gets its blank line and its trailing
    // CRLF.
    const Case cases[] = {
        {"with a project id", project, kBinaryAudio},
        {"without a project id", std::nullopt, kBinaryAudio},
        {"an empty audio file", project, QByteArray()},
        // More than one copy chunk, so chunk joins are covered.
        {"a long audio file", std::nullopt, QByteArray(1'048'576 * 2 + 17, 'a')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case rewrites the same file name, because that name appears in the body and
        // expectedBody is given it.
        const QString audioPath =
            writeFile(dir.filePath(QStringLiteral("whisperx_combined_A.m4a")), c.audio);
        QBuffer body;
        body.open(QIODevice::WriteOnly);
        // A fixed boundary lets the expected body be built in advance. Real uploads get a fresh
        // upper-case uuid, which a later test checks.
        const QString boundary = QStringLiteral("6B29FC40-CA47-1067-B31D-00DD010662DA");
        const Result<qint64> copied =
            writeMultipartBody(body, {boundary, uploadClientId(), c.projectId, audioPath});
        ASSERT_TRUE(copied) << qPrintable(copied.error());
        EXPECT_EQ(*copied, c.audio.size());
        const std::optional<QString> projectText =
            c.projectId ? std::optional(QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E"))
                        : std::nullopt;
        EXPECT_EQ(body.data(), expectedBody(boundary, projectText,
                                            QStringLiteral("whisperx_combined_A.m4a"), c.audio));
    }
}

// A file name holding a quote and a line break must reach the header percent-encoded. A raw quote
// would end the filename value early, and a raw line break would start a new header line.
TEST(UploadBody, QuotesAndLineBreaksInTheFileNameCannotEndTheHeader)
{
    QTemporaryDir dir;
    const QString audioPath = writeFile(dir.filePath(QStringLiteral("a\"b\nc.m4a")), "x");
    QBuffer body;
    body.open(QIODevice::WriteOnly);
    ASSERT_TRUE(
        writeMultipartBody(body, {QStringLiteral("B"), QStringLiteral("c"), {}, audioPath}));
    EXPECT_TRUE(body.data().contains("filename=\"a%22b%0Ac.m4a\"\r\n"));
}

// A server at the far end of a slow link: it takes each connection's bytes at a fixed rate
// through a small receive buffer, so what it has not taken yet waits at the sender, as on a link
// slower than the computer. It answers a request once it has the whole of it. The connections
// listed in `stopAfter`, in the order they come, stop taking bytes after that many of them, like
// a link that went dead. Each connection is served on a thread of its own, so that a busy main
// thread does not slow the link.
class SlowLinkServer
{
public:
    // Binds to loopback with port zero, so the kernel picks a free port, which getsockname then
    // reads back for baseUrl.
    SlowLinkServer(qint64 bytesPerTick,
                   std::chrono::milliseconds tick,
                   QList<qint64> stopAfter = {})
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set on the listener before listen, so connections accepted from it start with this small
        // buffer and unread bytes back up at the sender.
        const int bufferBytes = 32 * 1024;
        ::setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr *>(&address), length), 0);
        EXPECT_EQ(::listen(m_listener, 4), 0);
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        // The acceptor numbers connections in arrival order to pick each one's stopAfter entry. It
        // returns once accept4 fails, which the destructor's shutdown causes, or once m_stop is
        // set. A connection that arrives after stop is closed unserved.
        m_acceptor = std::thread([=, this] {
            for (qsizetype index = 0;; ++index) {
                const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0 || m_stop) {
                    if (connection >= 0)
                        ::close(connection);
                    return;
                }
                // Example: with stopAfter {1048576}, the first connection stops taking bytes at
                // about 1 MiB, while the second and every later one take all their bytes; -1 means
                // no limit.
                const qint64 limit = index < stopAfter.size() ? stopAfter[index] : -1;
                m_connections.emplace_back(
                    [=, this] { serve(connection, bytesPerTick, tick, limit); });
                // Counted after the serving thread has started, so accepted() == 1 tells a test
                // that its first connection holds index 0.
                ++m_accepted;
            }
        });
    }
    // The order matters. m_stop is set first so that every loop sees it, shutdown wakes the
    // blocked accept4, and the acceptor is joined before m_connections is walked, since it may
    // still be adding to it. The serving threads check m_stop each tick, so they end within about
    // one tick.
    ~SlowLinkServer()
    {
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        m_acceptor.join();
        for (std::thread &connection : m_connections)
            connection.join();
        ::close(m_listener);
    }

    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    // The bytes taken over every connection.
    qint64 received() const { return m_received; }
    int accepted() const { return m_accepted; }

private:
    // Reads at most bytesPerTick bytes each tick. For example, 32 KiB every 15 ms comes to about
    // 2.2 MB per second. The loop ends once the head plus Content-Length bytes are in, once the
    // peer closes, or on stop.
    void
    serve(int connection, qint64 bytesPerTick, std::chrono::milliseconds tick, qint64 stopAfter)
    {
        QByteArray request;
        std::vector<char> chunk(static_cast<size_t>(bytesPerTick));
        qint64 expected = -1;
        while (!m_stop && (expected < 0 || request.size() < expected)) {
            std::this_thread::sleep_for(tick);
            // Once the limit is reached, the connection only sleeps and takes nothing. It can
            // overshoot by up to one chunk, because the check comes before a read of up to
            // bytesPerTick bytes.
            if (stopAfter >= 0 && request.size() >= stopAfter)
                continue;
            // MSG_DONTWAIT returns at once when nothing is waiting. That tick then adds nothing,
            // and the loop goes back to checking m_stop.
            const ssize_t got = ::recv(connection, chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (got == 0)
                break;
            if (got > 0) {
                request.append(chunk.data(), got);
                m_received += got;
            }
            // The total is the head, plus 4 for the blank line, plus Content-Length. For example,
            // a 200-byte head with Content-Length 1000 gives 1204. The head is lowercased so the
            // header's case does not matter, and 15 is the length of "content-length:".
            const qsizetype headEnd = request.indexOf("\r\n\r\n");
            if (expected < 0 && headEnd >= 0) {
                const QByteArray head = request.left(headEnd).toLower();
                const qsizetype at = head.indexOf("content-length:") + 15;
                const qsizetype end = head.indexOf('\r', at);
                expected =
                    headEnd + 4 + head.mid(at, end < 0 ? -1 : end - at).trimmed().toLongLong();
            }
        }
        // Only a complete request is answered. A stalled connection stays open taking nothing
        // until the server is destroyed, so its client sees neither an answer nor a close.
        if (!m_stop && expected >= 0 && request.size() >= expected) {
            const QByteArray body = R"({"success":true,"transcription_id":"slow-1"})";
            const QByteArray answer =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                QByteArray::number(body.size()) + "\r\n\r\n" + body;
            ::send(connection, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
            // Held open until the client has read the answer and the test ends.
            while (!m_stop)
                std::this_thread::sleep_for(tick);
        }
        ::close(connection);
    }

    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<qint64> m_received = 0;
    std::atomic<int> m_accepted = 0;
    // Read by the acceptor and by every serving thread while the destructor sets it, hence atomic.
    std::atomic<bool> m_stop = false;
    std::thread m_acceptor;
    // Only the acceptor's thread adds to it, and only the destructor reads it, after that
    // thread has ended.
    std::vector<std::thread> m_connections;
};

// Members are built in declaration order. m_tmp redirects temporary files before anything can
// write one, and temp comes before keys, which store the key through its settings.
class ServerUploadTest : public ::testing::Test
{
protected:
    // Points the API at this test's fake server. The dashboard URL appears in the authentication
    // error text that a later test expects word for word.
    void SetUp() override
    {
        temp.settings().setString(QLatin1String(settings_key::kApiBaseUrl), server.baseUrl());
        temp.settings().setString(QLatin1String(settings_key::kDashboardBaseUrl),
                                  QStringLiteral("https://dashboard.example"));
        ASSERT_TRUE(keys.setApiKey(kKey));
        audioPath =
            writeFile(m_audioDir.filePath(QStringLiteral("whisperx_combined_X.m4a")), kBinaryAudio);
    }
    // Clears the stored key so that none stays in the store after the test.
    void TearDown() override { keys.clear(); }

    // Builds a fresh transcriber for each call, with the given time-out, and waits up to 60 s for
    // the completion. If the completion never runs, it returns a failure so that callers can still
    // assert on a result. The default project id is a new random uuid.
    Result<WhisperXResult> upload(std::optional<QUuid> projectId = QUuid::createUuid(),
                                  std::chrono::milliseconds timeout = kApiRequestTimeout)
    {
        std::optional<Result<WhisperXResult>> outcome;
        ServerAPITranscriber transcriber(network, temp.settings(), timeout);
        transcriber.transcribeAudio(audioPath, projectId, keys.apiKey(),
                                    [&](Result<WhisperXResult> r) { outcome = std::move(r); });
        // A slow link's upload ends in its own time; every upload ends.
        EXPECT_TRUE(test::waitUntil([&] { return outcome.has_value(); }, std::chrono::seconds(60)));
        if (!outcome)
            return fail(QStringLiteral("no completion"));
        return std::move(*outcome);
    }

    // Tests expect this list to be empty after every ending, whether success, failure, cancel or
    // time-out.
    QStringList bodyFilesLeft() const
    {
        return m_tmp.leftovers({QStringLiteral("vellora_upload_*")});
    }

    // Body files go to a folder of this test alone, so that "none left" can be checked.
    test::RedirectedTempDir m_tmp;
    QTemporaryDir m_audioDir;
    test::TempSettings temp;
    test::FakeVelloraServer server;
    // The store name ends in a fresh uuid, so each test's key is kept apart from the keys of other
    // tests.
    AccountKeyStore keys{temp.settings(), QStringLiteral("com.vellora.app.test.") +
                                              QUuid::createUuid().toString(QUuid::Id128)};
    QNetworkAccessManager network;
    QString audioPath;
};

// Checks that all three key headers carry the key and that the body matches byte for byte. It also
// checks that the key never reaches the log.
TEST_F(ServerUploadTest, PostsTheKeyHeadersAndTheStreamedBody)
{
    test::LogCapture log;
    server.script(QStringLiteral("/api/upload"),
                  test::ScriptedAnswer::json(200, R"({"success":true,"transcription_id":"t-1"})"));
    const QUuid project = QUuid::createUuid();
    const Result<WhisperXResult> result = upload(project);
    ASSERT_TRUE(result) << qPrintable(result.error());
    // A successful upload gives a result that holds no transcript: the file name "uploaded", the
    // language "en" and no words.
    EXPECT_EQ(result->filename, QStringLiteral("uploaded"));
    EXPECT_EQ(result->language, QStringLiteral("en"));
    EXPECT_TRUE(result->words.isEmpty());

    ASSERT_EQ(server.requests().size(), 1);
    const test::RecordedRequest request = server.requests().first();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, QStringLiteral("/api/upload"));
    EXPECT_EQ(request.header("Authorization"), "Bearer " + kKey.toUtf8());
    EXPECT_EQ(request.header("X-Vellora-API-Key"), kKey.toUtf8());
    EXPECT_EQ(request.header("X-API-Key"), kKey.toUtf8());
    const QByteArray contentType = request.header("Content-Type");
    ASSERT_TRUE(contentType.startsWith("multipart/form-data; boundary="));
    // 30 is the length of "multipart/form-data; boundary=", so what remains is the boundary
    // itself.
    const QString boundary = QString::fromUtf8(contentType.mid(30));
    EXPECT_EQ(boundary.size(), 36);
    EXPECT_EQ(boundary, boundary.toUpper());
    // Even without braces and in upper case, the boundary still has to parse as a uuid.
    EXPECT_FALSE(QUuid::fromString(boundary).isNull());
    EXPECT_EQ(request.body, expectedBody(boundary, project.toString(QUuid::WithoutBraces).toUpper(),
                                         QStringLiteral("whisperx_combined_X.m4a"), kBinaryAudio));
    EXPECT_EQ(request.header("Content-Length"), QByteArray::number(request.body.size()));
    EXPECT_TRUE(bodyFilesLeft().isEmpty());
    EXPECT_TRUE(log.contains(QStringLiteral("Upload successful. Transcription ID: t-1")));
    EXPECT_FALSE(log.contains(kKey));
}

// The server hangs, so the request stays open while the test checks that no temporary copy of the
// body or audio was written, both before the request left and while it is held.
TEST_F(ServerUploadTest, TheBodyReadsTheAudioFileWithoutACopyOfIt)
{
    // A file of a few copy chunks, held by the server until the test has looked.
    const QByteArray audio = QByteArray(3 * 1'048'576 + 5, 'z') + kBinaryAudio;
    writeFile(audioPath, audio);
    server.script(QStringLiteral("/api/upload"), test::ScriptedAnswer::hang());
    std::optional<Result<WhisperXResult>> outcome;
    ServerAPITranscriber transcriber(network, temp.settings());
    const QPointer<QNetworkReply> reply =
        transcriber.transcribeAudio(audioPath, std::nullopt, keys.apiKey(),
                                    [&](Result<WhisperXResult> r) { outcome = std::move(r); });
    ASSERT_TRUE(reply);
    // Nothing was written before the request left: no body file, no copy of the audio.
    EXPECT_EQ(m_tmp.leftovers({QStringLiteral("*.multipart"), QStringLiteral("vellora_*")}),
              QStringList());
    ASSERT_TRUE(test::waitUntil([&] { return server.openHangingRequests() == 1; },
                                std::chrono::seconds(20)));
    EXPECT_EQ(m_tmp.leftovers({QStringLiteral("*.multipart"), QStringLiteral("vellora_*")}),
              QStringList());
    const test::RecordedRequest request = server.requests().first();
    const QString boundary = QString::fromUtf8(request.header("Content-Type").mid(30));
    EXPECT_EQ(request.body, expectedBody(boundary, std::nullopt,
                                         QStringLiteral("whisperx_combined_X.m4a"), audio));
    // Cancelling makes the completion run while outcome and transcriber are still alive, since the
    // callback writes to outcome by reference.
    cancelApiRequest(*reply);
    ASSERT_TRUE(test::waitUntil([&] { return outcome.has_value(); }));
}

TEST_F(ServerUploadTest, WithoutAProjectIdTheUploadStillGoesWithTwoParts)
{
    test::LogCapture log;
    server.script(QStringLiteral("/api/upload"),
                  test::ScriptedAnswer::json(200, R"({"success":true,"transcription_id":"t"})"));
    ASSERT_TRUE(upload(std::nullopt));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_FALSE(server.requests().first().body.contains("name=\"project_id\""));
    EXPECT_TRUE(
        log.contains(QStringLiteral("No project ID provided - projectId parameter is nil")));
}

// Maps each scripted answer to success or to the exact text the user reads. A 401 carrying a
// success body still fails, so the status decides before the body does. A 204 gives the generic
// failure, while an empty 200 gives the network text. A success given as text and an id given as a
// number are both refused.
TEST_F(ServerUploadTest, AnswersBecomeSuccessOrTheTextTheUserReads)
{
    const QString authText = QStringLiteral(
        "Modal execution error: Authentication required: the Vellora server rejected your API "
        "key (HTTP %1). Re-login in Preferences, or check your account at "
        "https://dashboard.example for billing/quota issues.");
    const QString cdn = QStringLiteral(
        "Modal execution error: Couldn't read the server's response — likely a network or CDN "
        "hiccup. Check your connection and try again.");
    struct Case
    {
        const char *name;
        test::ScriptedAnswer answer;
        std::optional<QString> failure; // none: success
    };
    const Case cases[] = {
        {"accepted", test::ScriptedAnswer::json(200, R"({"success":true,"transcription_id":"x"})"),
         std::nullopt},
        {"401", test::ScriptedAnswer::json(401, R"({"success":true,"transcription_id":"x"})"),
         authText.arg(401)},
        {"403 with an HTML page", test::ScriptedAnswer::html(403, "<h1>no</h1>"),
         authText.arg(403)},
        {"no body", test::ScriptedAnswer::json(204, ""),
         QStringLiteral("Modal execution error: Failed to upload audio to server")},
        {"empty body", test::ScriptedAnswer::json(200, ""), cdn},
        {"HTML page", test::ScriptedAnswer::html(200, "<html>gateway</html>"), cdn},
        // A redirect is not followed; its page is the answer.
        {"redirect", test::ScriptedAnswer::redirect(302, "/api/elsewhere"), cdn},
        {"JSON array", test::ScriptedAnswer::json(200, "[1]"), cdn},
        {"empty object", test::ScriptedAnswer::json(200, "{}"),
         QStringLiteral("Modal execution error: Unexpected server response.")},
        {"success as text", test::ScriptedAnswer::json(200, R"({"success":"true"})"),
         QStringLiteral("Modal execution error: Unexpected server response.")},
        {"numeric id", test::ScriptedAnswer::json(200, R"({"success":true,"transcription_id":7})"),
         QStringLiteral("Modal execution error: Failed to upload audio to server")},
        // An id that is no id is refused rather than logged and stored.
        {"2 MiB id",
         test::ScriptedAnswer::json(200, R"({"success":true,"transcription_id":")" +
                                             QByteArray(2 * 1024 * 1024, 'i') + R"("})"),
         QStringLiteral("Modal execution error: Failed to upload audio to server")},
        {"id with a line break",
         test::ScriptedAnswer::json(200, R"({"success":true,"transcription_id":"a
ERROR b"})"),
         QStringLiteral("Modal execution error: Failed to upload audio to server")},
        {"500 with an error text",
         test::ScriptedAnswer::json(500, R"({"success":false,"error":"Quota exceeded"})"),
         QStringLiteral("Modal execution error: Quota exceeded")},
        {"500 without an error text", test::ScriptedAnswer::json(500, R"({"success":false})"),
         QStringLiteral("Modal execution error: Upload failed on server")},
    };
    // One capture spans every case, so the log checks after the loop cover all the answers
    // together.
    test::LogCapture log;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.rescript(QStringLiteral("/api/upload"), c.answer);
        // Each round uploads with a fresh random project id, under whatever answer rescript has
        // just set.
        const Result<WhisperXResult> result = upload();
        if (c.failure) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.failure);
        } else {
            EXPECT_TRUE(result) << qPrintable(result.error());
        }
        EXPECT_TRUE(bodyFilesLeft().isEmpty());
    }
    // Status and length only: a body may echo what the request carried.
    EXPECT_TRUE(log.contains(QStringLiteral("Auth rejected by server (403), body of 11 bytes")));
    // 2097152 is 2 × 1024 × 1024, the length of the refused id, and it is reported as a count
    // only.
    EXPECT_TRUE(log.contains(
        QStringLiteral("Unusable 'transcription_id' in response (2097152 characters)")));
    // Keeps every log line short, so the 2 MiB id can never be written out whole.
    for (const test::LoggedMessage &m : log.messages())
        EXPECT_LT(m.text.size(), 1000);
    EXPECT_FALSE(log.contains(QStringLiteral("<h1>no</h1>")));
    EXPECT_FALSE(log.contains(QStringLiteral("gateway")));
    EXPECT_FALSE(log.contains(kKey));
}

TEST_F(ServerUploadTest, AStoredEmptyKeyIsStillSent)
{
    // The HTTP parser of the fake drops empty header values, so this test reads the raw request
    // from a plain socket.
    QTcpServer raw;
    ASSERT_TRUE(raw.listen(QHostAddress::LocalHost, 0));
    QByteArray received;
    // Collects the raw request and answers 401 once the bytes end with "--\r\n", the closing
    // delimiter of the multipart body. The 401 then maps to the authentication error.
    QObject::connect(&raw, &QTcpServer::newConnection, [&] {
        QTcpSocket *socket = raw.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [&received, socket] {
            received += socket->readAll();
            if (received.endsWith("--\r\n"))
                socket->write("HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\n\r\n{}");
        });
    });
    temp.settings().setString(QLatin1String(settings_key::kApiBaseUrl),
                              QStringLiteral("http://127.0.0.1:%1").arg(raw.serverPort()));
    ASSERT_TRUE(keys.setApiKey(QString()));
    const Result<WhisperXResult> result = upload();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().contains(QStringLiteral("Authentication required")));
    EXPECT_TRUE(received.contains("\r\nAuthorization: Bearer \r\n"));
    EXPECT_TRUE(received.contains("\r\nX-Vellora-API-Key: \r\n"));
    EXPECT_TRUE(received.contains("\r\nX-API-Key: \r\n"));
}

// No key means the reply is null and the completion has already run inside the call. An unreadable
// file returns its own file error, without the server prefix, and nothing is sent.
TEST_F(ServerUploadTest, FailuresBeforeSendingAnswerAtOnceAndSendNothing)
{
    // No key: the completion runs inside the call.
    keys.clear();
    std::optional<Result<WhisperXResult>> outcome;
    ServerAPITranscriber transcriber(network, temp.settings());
    const QPointer<QNetworkReply> reply =
        transcriber.transcribeAudio(audioPath, QUuid::createUuid(), keys.apiKey(),
                                    [&](Result<WhisperXResult> r) { outcome = std::move(r); });
    EXPECT_TRUE(reply.isNull());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->error(),
              QStringLiteral("Modal execution error: No Vellora API key found. Please re-auth in "
                             "Preferences."));

    // An audio file that cannot be read: the file error itself, and no body file left.
    ASSERT_TRUE(keys.setApiKey(kKey));
    outcome.reset();
    transcriber.transcribeAudio(m_audioDir.filePath(QStringLiteral("missing.m4a")), std::nullopt,
                                keys.apiKey(),
                                [&](Result<WhisperXResult> r) { outcome = std::move(r); });
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(*outcome);
    EXPECT_FALSE(outcome->error().startsWith(QStringLiteral("Modal execution error")));
    EXPECT_TRUE(bodyFilesLeft().isEmpty());
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(ServerUploadTest, TransportErrorPassesThroughAndLeavesNoBodyFile)
{
    // Nothing listens at that address, so the connection is refused and Qt's transport error text
    // is passed through unchanged.
    temp.settings().setString(QLatin1String(settings_key::kApiBaseUrl), test::unusedLoopbackUrl());
    const Result<WhisperXResult> result = upload();
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().startsWith(QStringLiteral("Modal execution error")));
    EXPECT_TRUE(result.error().contains(QStringLiteral("refused"), Qt::CaseInsensitive))
        << qPrintable(result.error());
    EXPECT_TRUE(bodyFilesLeft().isEmpty());
}

// A cancel gives an error other than the time-out text and removes the body file. The server then
// sees its held request close.
TEST_F(ServerUploadTest, AbortStopsTheUploadAndLeavesNoBodyFile)
{
    server.script(QStringLiteral("/api/upload"), test::ScriptedAnswer::hang());
    std::optional<Result<WhisperXResult>> outcome;
    ServerAPITranscriber transcriber(network, temp.settings());
    const QPointer<QNetworkReply> reply =
        transcriber.transcribeAudio(audioPath, std::nullopt, keys.apiKey(),
                                    [&](Result<WhisperXResult> r) { outcome = std::move(r); });
    ASSERT_TRUE(test::waitUntil([&] { return server.openHangingRequests() == 1; }));
    cancelApiRequest(*reply);
    ASSERT_TRUE(test::waitUntil([&] { return outcome.has_value(); }));
    ASSERT_FALSE(*outcome);
    // A cancel is no time-out.
    EXPECT_NE(outcome->error(), QLatin1String(kServerTimeoutText));
    EXPECT_TRUE(bodyFilesLeft().isEmpty());
    EXPECT_TRUE(test::waitUntil([&] { return server.openHangingRequests() == 0; }));
}

TEST_F(ServerUploadTest, AnswerAfterTheTimeOutSaysTheServerDidNotAnswerInTime)
{
    // The answer comes after 5000 ms against a 300 ms time-out, so the time-out text must win.
    server.script(QStringLiteral("/api/upload"),
                  test::ScriptedAnswer::json(200, R"({"success":true,"transcription_id":"late"})")
                      .delayed(5000));
    const Result<WhisperXResult> result =
        upload(QUuid::createUuid(), std::chrono::milliseconds(300));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), QLatin1String(kServerTimeoutText));
    EXPECT_TRUE(bodyFilesLeft().isEmpty());
}

TEST_F(ServerUploadTest, ADroppedConnectionFailsTheUploadWithoutSendingItAgain)
{
    // Qt's HTTP layer resends a request whose connection dropped, but not every time: several
    // rounds make a resend show up.
    server.script(QStringLiteral("/api/upload"), test::ScriptedAnswer::closeWithoutAnswer());
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE(round);
        const Result<WhisperXResult> result = upload();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), QLatin1String(kServerClosedText));
        // The server saw every attempt before the client learnt of the closed connection.
        EXPECT_EQ(server.requests().size(), round);
        EXPECT_TRUE(bodyFilesLeft().isEmpty());
    }
}

// Each of the four redirect statuses ends in a failure. The first server records exactly 4
// requests, and the other server records none.
TEST_F(ServerUploadTest, ARedirectToAnotherServerIsNotFollowed)
{
    test::FakeVelloraServer other;
    other.script(QStringLiteral("/api/upload"),
                 test::ScriptedAnswer::json(200, R"({"success":true,"transcription_id":"x"})"));
    for (const int status : {301, 302, 307, 308}) {
        SCOPED_TRACE(status);
        server.rescript(QStringLiteral("/api/upload"),
                        test::ScriptedAnswer::redirect(status, other.baseUrl() + "/api/upload"));
        EXPECT_FALSE(upload());
    }
    EXPECT_EQ(server.requests().size(), 4);
    // A followed redirect would have been answered before the upload ended: nothing reached the
    // other host, so neither did the key.
    EXPECT_TRUE(other.requests().isEmpty());
}

} // namespace
} // namespace vellora

namespace vellora {
namespace {

// The body taken by the socket is not the body sent: an upload whose server still takes its bytes
// is not timed out however long that takes, while one whose link went dead still is.
TEST_F(ServerUploadTest, AnUploadToASlowLinkIsNotTimedOutWhileTheServerStillTakesItsBytes)
{
    using namespace std::chrono_literals;
    // At about 2.2 MB per second, 6 MiB takes nearly 3 s, close to six times the 500 ms time-out.
    // It still succeeds because the server keeps taking bytes.
    audioPath = writeFile(m_audioDir.filePath(QStringLiteral("whisperx_combined_big.m4a")),
                          QByteArray(6 * 1024 * 1024, 'a'));
    {
        // Scoped so that this server's threads are joined before the dead server is started.
        SlowLinkServer slow(32 * 1024, 15ms);
        temp.settings().setString(QLatin1String(settings_key::kApiBaseUrl), slow.baseUrl());
        const Result<WhisperXResult> result = upload(QUuid::createUuid(), 500ms);
        ASSERT_TRUE(result) << qPrintable(result.error());
        // More than 6 MiB, because the request head and the multipart framing are counted on top
        // of the audio.
        EXPECT_GT(slow.received(), 6 * 1024 * 1024);
    }
    SlowLinkServer dead(32 * 1024, 15ms, {1024 * 1024});
    temp.settings().setString(QLatin1String(settings_key::kApiBaseUrl), dead.baseUrl());
    const Result<WhisperXResult> result = upload(QUuid::createUuid(), 500ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), QLatin1String(kServerTimeoutText));
    // Below 2 MiB shows that the link stalled at its 1 MiB limit rather than draining the whole
    // body.
    EXPECT_LT(dead.received(), 2 * 1024 * 1024);
}

// An upload's watch follows the bytes of its own connection: one whose link went dead is timed
// out while the body of another upload to the same server still drains.
TEST_F(ServerUploadTest, ADeadUploadIsTimedOutWhileAnotherToItsServerMoves)
{
    using namespace std::chrono_literals;
    // Both bodies are handed over whole early on, so that only the kernel knows whether they
    // still move; the dead one stops halfway, the other drains for seconds.
    const qint64 deadBytes = 1024 * 1024;
    const QString deadPath =
        writeFile(m_audioDir.filePath(QStringLiteral("dead.m4a")), QByteArray(deadBytes, 'd'));
    const QString movingPath = writeFile(m_audioDir.filePath(QStringLiteral("moving.m4a")),
                                         QByteArray(3 * 1024 * 1024, 'm'));
    // At 8 KiB per 15 ms, about 546 KB per second, the 3 MiB body drains in about 6 s, while the
    // dead connection stops at 512 KiB.
    SlowLinkServer link(8 * 1024, 15ms, {deadBytes / 2});
    temp.settings().setString(QLatin1String(settings_key::kApiBaseUrl), link.baseUrl());

    std::optional<Result<WhisperXResult>> dead;
    std::optional<Result<WhisperXResult>> moving;
    ServerAPITranscriber deadTranscriber(network, temp.settings(), 500ms);
    deadTranscriber.transcribeAudio(deadPath, std::nullopt, keys.apiKey(),
                                    [&](Result<WhisperXResult> r) {
                                        dead = std::move(r);
                                        // The other upload is answered once its body has arrived.
                                        EXPECT_FALSE(moving.has_value());
                                    });
    // Waits until the dead upload's connection is accepted first, so it holds index 0 and gets the
    // stop limit, while the moving upload gets index 1 with no limit.
    ASSERT_TRUE(test::waitUntil([&] { return link.accepted() == 1; }, 60s));
    // Uses the default time-out, so only the dead upload is held to 500 ms.
    ServerAPITranscriber movingTranscriber(network, temp.settings());
    const QPointer<QNetworkReply> movingReply =
        movingTranscriber.transcribeAudio(movingPath, std::nullopt, keys.apiKey(),
                                          [&](Result<WhisperXResult> r) { moving = std::move(r); });

    ASSERT_TRUE(test::waitUntil([&] { return dead.has_value(); }, 120s));
    ASSERT_FALSE(*dead);
    EXPECT_EQ(dead->error(), QLatin1String(kServerTimeoutText));
    // The QPointer is null once the reply is gone. Otherwise the cancel ends the moving upload, so
    // that its completion runs before the locals it writes leave scope.
    if (movingReply)
        cancelApiRequest(*movingReply);
    ASSERT_TRUE(test::waitUntil([&] { return moving.has_value(); }, 60s));
}

// Loopback connections held open, as a busy machine holds many: each is a line of the kernel's
// connection tables and two descriptors of this process.
class HeldConnections
{
public:
    // Connects and then accepts right away, keeping both ends, so the backlog of 64 never fills.
    // For example, 5000 connections hold 10,000 descriptors, and the listener is closed once they
    // are made.
    explicit HeldConnections(int count)
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), length), 0);
        EXPECT_EQ(::listen(listener, 64), 0);
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        for (int i = 0; i < count; ++i) {
            const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&address), length), 0);
            m_fds.push_back(client);
            m_fds.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        }
        ::close(listener);
    }
    ~HeldConnections()
    {
        for (const int fd : m_fds)
            ::close(fd);
    }

private:
    std::vector<int> m_fds;
};

// Watching what the kernel still holds of an upload never holds up the window's thread, however
// many connections the machine has open.
TEST_F(ServerUploadTest, WatchingASlowUploadLeavesTheMainThreadFree)
{
    using namespace std::chrono_literals;
    // Needs room for 10,000 open descriptors in this process while the upload runs.
    const HeldConnections crowd(5000);
    // 8 MiB at about 2.2 MB per second keeps the upload going for close to 4 s, so the main thread
    // is watched over many ticks.
    audioPath = writeFile(m_audioDir.filePath(QStringLiteral("whisperx_combined_big.m4a")),
                          QByteArray(8 * 1024 * 1024, 'a'));
    SlowLinkServer slow(32 * 1024, 15ms);
    temp.settings().setString(QLatin1String(settings_key::kApiBaseUrl), slow.baseUrl());
    // Runs for the whole upload with a callback that does nothing, so longestBusyStretch is the
    // only thing the test reads from it.
    test::MainThreadWatchdog watchdog(60s, [] {});
    const Result<WhisperXResult> result = upload();
    ASSERT_TRUE(result) << qPrintable(result.error());
    // Far above what the thread spends on an upload's events, far below what reading the
    // kernel's tables takes with that many connections.
    EXPECT_LT(watchdog.longestBusyStretch(), 50ms);
}

} // namespace
} // namespace vellora
