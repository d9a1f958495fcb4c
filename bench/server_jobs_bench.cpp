// The cost of a preference write while a server result of 216,000 words (about 24 hours of
// speech) is kept for a project that is not open: twenty writes, each synced to disk, as a
// preference change does. Earlier versions kept the result inside the preferences file, so each
// write rewrote it too; it now lies in a file of its own. Prints the time with nothing kept, with
// the result in the preferences (the earlier way) and with it kept by the server jobs.

#include "bench_support.h"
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

#include <chrono>
#include <cstdio>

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
    std::printf("server_jobs: %.1f ms\n", keptApart);
    return 0;
}
