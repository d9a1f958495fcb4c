#include "speech/speech_decoder.h"

#include "platform/log.h"

#include <QDir>
#include <QFileInfo>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace vellora {

namespace {

constexpr char kModelPackage[] = "pocketsphinx-en-us";
constexpr double kFramesPerSecond = 100.0;

// The engine logs through one process-wide handler. Its default writes everything to stderr, and
// per-decoder log files would be opened and closed under each other's feet by decoders created
// on several threads; errors go to our log instead, the chatter nowhere.
void forwardEngineLog(void *, err_lvl_t level, const char *format, ...)
{
    if (level < ERR_ERROR)
        return;
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    qCWarning(Log::transcription, "Speech engine: %s", QByteArray(buffer).trimmed().constData());
}

void routeEngineLog()
{
    static std::once_flag once;
    std::call_once(once, [] {
        err_set_logfp(nullptr);
        err_set_callback(forwardEngineLog, nullptr);
    });
}

struct ConfigDeleter
{
    void operator()(cmd_ln_t *config) const { cmd_ln_free_r(config); }
};
struct DecoderDeleter
{
    void operator()(ps_decoder_t *decoder) const { ps_free(decoder); }
};
struct SegmentIteratorDeleter
{
    void operator()(ps_seg_t *segment) const { ps_seg_free(segment); }
};

// Silences, sentence marks and noises ("<s>", "<sil>", "[NOISE]", "++UH++") are not words.
bool isFiller(const QString &word)
{
    return word.isEmpty() || word.startsWith(QLatin1Char('<')) ||
           word.startsWith(QLatin1Char('[')) || word.startsWith(QLatin1String("++"));
}

QString withoutPronunciationSuffix(QString word)
{
    const qsizetype open = word.lastIndexOf(QLatin1Char('('));
    if (open > 0 && word.endsWith(QLatin1Char(')')))
        word.truncate(open);
    return word;
}

} // namespace

Result<SpeechModelPaths> locateSpeechModel(const QString &folder, const QString &modelName)
{
    const QDir dir(folder);
    SpeechModelPaths paths{dir.filePath(modelName), dir.filePath(modelName + ".lm.bin"),
                           dir.filePath("cmudict-" + modelName + ".dict")};
    const bool present = QFileInfo(paths.acousticModel).isDir() &&
                         QFileInfo(paths.languageModel).isFile() &&
                         QFileInfo(paths.dictionary).isFile();
    if (!present) {
        return fail(QStringLiteral("The speech model \"%1\" was not found in %2. Install the "
                                   "package %3 or choose the folder that holds the model.")
                        .arg(modelName, folder, QLatin1String(kModelPackage)));
    }
    return paths;
}

struct SpeechDecoder::Impl
{
    std::unique_ptr<cmd_ln_t, ConfigDeleter> config;
    std::unique_ptr<ps_decoder_t, DecoderDeleter> decoder;
};

SpeechDecoder::SpeechDecoder(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

SpeechDecoder::~SpeechDecoder() = default;

Result<std::unique_ptr<SpeechDecoder>> SpeechDecoder::create(const SpeechModelPaths &model)
{
    routeEngineLog();
    const QByteArray hmm = QFile::encodeName(model.acousticModel);
    const QByteArray lm = QFile::encodeName(model.languageModel);
    const QByteArray dict = QFile::encodeName(model.dictionary);
    auto impl = std::make_unique<Impl>();
    // The engine's own silence removal drops quiet frames before it counts them, so a piece
    // that opens with silence (digital silence above all) has its words placed seconds late.
    // Pauses are found before the engine sees the audio; it gets every frame.
    impl->config.reset(cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm",
                                   lm.constData(), "-dict", dict.constData(), "-remove_silence",
                                   "no", nullptr));
    if (!impl->config)
        return fail(QStringLiteral("The speech engine rejected its configuration"));
    impl->decoder.reset(ps_init(impl->config.get()));
    if (!impl->decoder)
        return fail(QStringLiteral("The speech engine could not load the model in %1")
                        .arg(QFileInfo(model.acousticModel).absolutePath()));
    return std::unique_ptr<SpeechDecoder>(new SpeechDecoder(std::move(impl)));
}

Result<RecognizedUtterance> SpeechDecoder::decode(std::span<const int16_t> samples,
                                                  const std::atomic<bool> *stop)
{
    ps_decoder_t *ps = m_impl->decoder.get();
    if (stop && stop->load())
        return fail(QStringLiteral("cancelled"));
    // The engine counts frames from the start of its stream, not of the utterance, so a decoder
    // that handles several pieces would place every later piece's words late by the length of
    // the pieces before it. A stream per piece keeps the frames relative to the piece's start.
    if (ps_start_stream(ps) < 0 || ps_start_utt(ps) < 0)
        return fail(QStringLiteral("The speech engine could not start an utterance"));
    // Fed in parts, the engine normalises each part's features by a mean it carries over from
    // the utterances this decoder recognised before, so a piece's words would depend on which
    // pieces its decoder happened to take (and so on the number of decoders and on thread
    // timing). Fed whole, the piece is normalised by its own mean: the same words from any
    // decoder, and fewer errors than with the carried mean. The price is that a stop request is
    // seen between pieces only.
    if (ps_process_raw(ps, samples.data(), samples.size(), FALSE, TRUE) < 0) {
        ps_end_utt(ps);
        return fail(QStringLiteral("The speech engine failed to process the audio"));
    }
    if (ps_end_utt(ps) < 0)
        return fail(QStringLiteral("The speech engine failed to finish an utterance"));

    RecognizedUtterance utterance;
    int32 score = 0;
    if (const char *hyp = ps_get_hyp(ps, &score))
        utterance.hypothesis = QString::fromUtf8(hyp).simplified();
    logmath_t *logmath = ps_get_logmath(ps);
    std::unique_ptr<ps_seg_t, SegmentIteratorDeleter> segment(ps_seg_iter(ps));
    while (segment) {
        const QString word = QString::fromUtf8(ps_seg_word(segment.get()));
        if (!isFiller(word)) {
            int startFrame = 0;
            int endFrame = 0;
            ps_seg_frames(segment.get(), &startFrame, &endFrame);
            int32 acoustic = 0, language = 0, backoff = 0;
            const int32 logPosterior = ps_seg_prob(segment.get(), &acoustic, &language, &backoff);
            // End frames are inclusive.
            utterance.words.append({withoutPronunciationSuffix(word), startFrame / kFramesPerSecond,
                                    (endFrame + 1) / kFramesPerSecond,
                                    logmath_exp(logmath, logPosterior)});
        }
        // ps_seg_next frees the iterator when it returns null.
        segment.reset(ps_seg_next(segment.release()));
    }
    return utterance;
}

} // namespace vellora
