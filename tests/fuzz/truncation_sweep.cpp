// The truncation sweep: each file given is cut short every STEP bytes, and every cut is imported
// as the import does it (the probe, then the audio decoded to the length the probe found). A
// cut file must be refused, or import with audio that decodes to the length it was imported
// with. Run under the sanitizers by scripts/fuzz; the last line is "truncation: N inputs".
//
// Usage: truncation_sweep STEP FILE...

#include "fuzz_support.h"
#include "media/audio_decoder.h"
#include "media/media_probe.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <cstdio>

namespace {

// How much shorter than the imported length the decoded audio may be: the last packet's
// length is a guess, and AAC's encoder delay is trimmed at the start.
constexpr double kToleranceSeconds = 0.25;
constexpr int kRate = 8000;

// Why the cut failed the sweep; empty when it passed.
QString check(const QString &path)
{
    using namespace vellora;
    auto probe = probeMediaFile(path);
    if (!probe)
        return {};
    if (!std::isfinite(probe->durationSeconds) || probe->durationSeconds <= 0)
        return QStringLiteral("imported with a length of %1 s").arg(probe->durationSeconds);
    if (!probe->hasAudio)
        return {};
    AudioDecodeOptions options;
    options.format = {kRate, 1, PcmSampleFormat::S16};
    options.maxFrames = std::llround(probe->durationSeconds * kRate);
    options.fromFileStart = true;
    auto decoded = decodeAudio(path, options, [](std::span<const uint8_t>, int64_t) {});
    if (!decoded)
        return QStringLiteral("imported as %1 s, then the audio fails: %2")
            .arg(probe->durationSeconds)
            .arg(decoded.error());
    const double seconds = double(decoded->frames) / kRate;
    // Audio shorter than a video beside it is whole; only an audio-only file is held to it.
    if (!probe->hasVideo && seconds + kToleranceSeconds < probe->durationSeconds)
        return QStringLiteral("imported as %1 s, but only %2 s of audio decode")
            .arg(probe->durationSeconds)
            .arg(seconds);
    return {};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: truncation_sweep STEP FILE...\n");
        return 2;
    }
    vellora::fuzz::silenceLogs();
    const qint64 step = QByteArray(argv[1]).toLongLong();
    if (step <= 0)
        return 2;
    long inputs = 0;
    int failures = 0;
    for (int i = 2; i < argc; ++i) {
        const QString source = QString::fromLocal8Bit(argv[i]);
        QFile file(source);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 2;
        }
        const QByteArray whole = file.readAll();
        for (qint64 size = step; size < whole.size(); size += step) {
            const QString path = vellora::fuzz::writeScratchFile(
                reinterpret_cast<const uint8_t *>(whole.constData()), size_t(size));
            ++inputs;
            if (const QString fault = check(path); !fault.isEmpty()) {
                ++failures;
                std::fprintf(stderr, "%s cut at %lld of %lld bytes: %s\n",
                             qPrintable(QFileInfo(source).fileName()), static_cast<long long>(size),
                             static_cast<long long>(whole.size()), qPrintable(fault));
            }
        }
    }
    std::printf("truncation: %ld inputs, %d failed\n", inputs, failures);
    return failures == 0 ? 0 : 1;
}
