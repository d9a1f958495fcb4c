// The cost of a preference write while a server result of 216,000 words (about 24 hours of
// speech) is kept for a project that is not open: twenty writes, each synced to disk, as a
// preference change does. Earlier versions kept the result inside the preferences file, so each
// write rewrote it too; it now lies in a file of its own. Prints the time with nothing kept, with
// the result in the preferences (the earlier way) and with it kept by the server jobs.
//
// Then a ready answer of 64 MB (1.4 million words), sent by a server on a thread of its own, lands
// for a project that is not open and is kept: prints the longest stretch of the main thread's own
// CPU time between two turns of its event loop (goal: under one 60 Hz frame, 16.7 ms) and the
// process's peak memory over what it held when the poll began.

#include "bench_support.h"
#include "cloud/account_key_store.h"
#include "cloud/cloud_client.h"
#include "cloud/service_addresses.h"
#include "platform/notification_bus.h"
#include "platform/settings.h"
#include "state/vellora_view_model.h"
#include "transcription/server_jobs.h"
#include "transcription/server_result.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>

using namespace vellora;

namespace {

constexpr int kWords = 216'000;
constexpr int kWrites = 20;

QJsonObject transcription()
{
    QJsonArray words;
    for (int i = 0; i < kWords; ++i) {
        words.append(QJsonObject{
            {"word", QStringLiteral("word%1").arg(i)}, {"start", i * 0.4}, {"end", i * 0.4 + 0.3}});
    }
    return {
        {"filename", "x.m4a"}, {"language", "en"}, {"segments", QJsonArray()}, {"words", words}};
}

// Milliseconds for the twenty writes, the median of three rounds after one to warm up.
double writeCost(Settings &settings)
{
    std::vector<double> rounds;
    for (int round = 0; round < 4; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kWrites; ++i) {
            settings.setBool(QStringLiteral("benchPreference"), i % 2 == 0);
            settings.sync();
        }
        if (round > 0)
            rounds.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
    }
    return bench::median(rounds);
}

// The answer of a ready result of about 64 MB; `words` learns how many words it holds.
QByteArray largeAnswer(int &words)
{
    QByteArray answer = R"({"success":true,"transcription_id":"tr-large","transcription":{)"
                        R"("filename":"x.m4a","language":"en","total_duration":600000,)"
                        R"("segments":[],"words":[)";
    answer.reserve(kMaxAnswerBytes);
    for (words = 0; answer.size() < 64'000'000; ++words) {
        answer += (words ? "," : "") + QByteArray(R"({"word":"w)") + QByteArray::number(words) +
                  R"(","start":)" + QByteArray::number(words * 0.4) + R"(,"end":)" +
                  QByteArray::number(words * 0.4 + 0.3) + "}";
    }
    answer += "]}}";
    return answer;
}

// Answers the first request "not ready" and the second with `answer`, from a thread of its own;
// `landing` is set once the second request has come.
class TwoAnswerServer
{
public:
    TwoAnswerServer(QByteArray answer, std::atomic<bool> &landing)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), length);
        ::listen(m_listener, 4);
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this, answer = std::move(answer), &landing] {
            const QByteArray notReady = R"({"success":false})";
            for (const QByteArray *body : {&notReady, &answer}) {
                const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0)
                    return;
                QByteArray request;
                char chunk[4096];
                while (!request.contains("\r\n\r\n")) {
                    const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
                    if (got <= 0)
                        break;
                    request.append(chunk, got);
                }
                if (body == &answer)
                    landing = true;
                const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                        "Connection: close\r\nContent-Length: " +
                                        QByteArray::number(body->size()) + "\r\n\r\n";
                for (const QByteArray *part : {&head, body}) {
                    for (qsizetype sent = 0; sent < part->size();) {
                        const ssize_t wrote = ::send(connection, part->constData() + sent,
                                                     size_t(part->size() - sent), MSG_NOSIGNAL);
                        if (wrote <= 0)
                            break;
                        sent += wrote;
                    }
                }
                ::close(connection);
            }
        });
    }
    ~TwoAnswerServer()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_thread.join();
    }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

private:
    int m_listener = -1;
    quint16 m_port = 0;
    std::thread m_thread;
};

// A line of /proc/self/status in MB ("VmRSS", "VmHWM").
double statusMb(const char *name)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name, 0) == 0)
            return std::stod(line.substr(line.find(':') + 1)) / 1024.0;
    }
    return 0;
}

std::chrono::nanoseconds threadCpu()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

struct Landing
{
    bool kept = false;
    double longestStretchMs = 0;
    double peakMb = 0;
    double seconds = 0;
};

Landing landLargeAnswer(const QByteArray &answer)
{
    // A first poll, answered "not ready", sets up the network stack; the measure starts when the
    // second poll reaches the server.
    std::atomic<bool> landingStarted = false;
    const TwoAnswerServer server(answer, landingStarted);
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    settings.setString(QLatin1String(settings_key::kApiBaseUrl), server.baseUrl());
    NotificationBus bus;
    bench::NoDesktop desktop;
    ViewModelTimings timings;
    timings.firstPollDelay = std::chrono::milliseconds(0);
    timings.pollInterval = std::chrono::milliseconds(200);
    VelloraViewModel model(settings, bus, desktop, timings);
    model.accountKeyStore().storeApiKey(QStringLiteral("vk_bench"));
    const QUuid project = QUuid::createUuid();
    const QString projectFile = dir.filePath(QStringLiteral("Bench.vellora"));
    QFile(projectFile).open(QIODevice::WriteOnly);

    Landing landing;
    QEventLoop loop;
    QObject::connect(&model.serverJobs(), &ServerJobs::resultKept, &loop, [&] {
        landing.kept = true;
        loop.quit();
    });
    QObject::connect(&model.serverJobs(), &ServerJobs::pollFailed, &loop, &QEventLoop::quit);
    // Each turn of the event loop: the main thread's own CPU time since the turn before.
    QTimer beat;
    beat.setTimerType(Qt::PreciseTimer);
    beat.setInterval(1);
    std::chrono::nanoseconds lastCpu = threadCpu();
    std::chrono::nanoseconds longest{0};
    double before = 0;
    std::chrono::steady_clock::time_point start;
    bool measuring = false;
    QObject::connect(&beat, &QTimer::timeout, [&] {
        const std::chrono::nanoseconds now = threadCpu();
        if (measuring)
            longest = std::max(longest, now - lastCpu);
        lastCpu = now;
        if (!measuring && landingStarted) {
            measuring = true;
            // The peak is counted from here.
            std::ofstream("/proc/self/clear_refs") << "5";
            before = statusMb("VmRSS");
            start = std::chrono::steady_clock::now();
        }
    });
    beat.start();
    model.serverJobs().add(
        {project, QStringLiteral("Bench"), {}, QUrl::fromLocalFile(projectFile), {}, {}});
    QTimer::singleShot(std::chrono::minutes(5), &loop, &QEventLoop::quit);
    loop.exec();
    beat.stop();
    landing.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    landing.longestStretchMs = std::chrono::duration<double, std::milli>(longest).count();
    landing.peakMb = statusMb("VmHWM") - before;
    return landing;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const KeptServerResult result{transcription(), QStringLiteral("tr-1"), std::nullopt,
                                  QDateTime::currentDateTimeUtc()};
    const QUuid project = QUuid::createUuid();

    QTemporaryDir emptyDir;
    Settings empty(emptyDir.filePath(QStringLiteral("settings.ini")));
    const double nothingKept = writeCost(empty);

    QTemporaryDir earlierDir;
    Settings earlier(earlierDir.filePath(QStringLiteral("settings.ini")));
    earlier.setData(QLatin1String(settings_key::kKeptServerResultPrefix) +
                        project.toString(QUuid::WithoutBraces).toUpper(),
                    encodeKeptServerResult(result));
    earlier.sync();
    const double inPreferences = writeCost(earlier);

    QTemporaryDir nowDir;
    Settings now(nowDir.filePath(QStringLiteral("settings.ini")));
    NotificationBus bus;
    bench::NoDesktop desktop;
    VelloraViewModel model(now, bus, desktop);
    QEventLoop loop;
    QObject::connect(&model.serverJobs(), &ServerJobs::resultKept, &loop, &QEventLoop::quit);
    model.serverJobs().keep(project, result);
    loop.exec();
    const double keptApart = writeCost(now);

    std::printf("%d preference writes: %.1f ms with nothing kept, %.1f ms with %d words kept in "
                "the preferences (earlier versions), %.1f ms with them kept in their own file\n",
                kWrites, nothingKept, inPreferences, kWords, keptApart);

    int words = 0;
    const QByteArray answer = largeAnswer(words);
    const Landing landing = landLargeAnswer(answer);
    std::printf("A ready answer of %.1f MB (%d words) %s for a project not open in %.1f s: the "
                "main thread's longest stretch of its own CPU %.1f ms, peak memory %.0f MB over "
                "what the process held before\n",
                answer.size() / 1e6, words, landing.kept ? "kept" : "NOT kept", landing.seconds,
                landing.longestStretchMs, landing.peakMb);
    std::printf("server_jobs: %.1f ms\n", keptApart);
    return 0;
}
