#include "speech/speech_decoder.h"

#include "platform/log.h"

#include <QDir>
#include <QFileInfo>

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

namespace vellora {

namespace {

constexpr char kModelPackage[] = "pocketsphinx-en-us";
constexpr double kFramesPerSecond = 100.0;
// The audio is fed a quarter second at a time, so that a stop request is seen within the time
// the engine takes for that much audio on a busy core. The engine's normalisation moves its mean
// once it has counted 300 frames past the value it was given, so a part of 25 frames, its mean
// set just before, is normalised by that mean alone.
constexpr size_t kPartSamples = kSpeechSampleRate / 4;
constexpr size_t kFeatureBlockFrames = 256;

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
struct FrontEndDeleter
{
    void operator()(fe_t *frontEnd) const { fe_free(frontEnd); }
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

FeatureSums &FeatureSums::operator+=(const FeatureSums &other)
{
    sums.resize(std::max(sums.size(), other.sums.size()), 0.0);
    for (size_t i = 0; i < other.sums.size(); ++i)
        sums[i] += other.sums[i];
    frames += other.frames;
    return *this;
}

struct SpeechDecoder::Impl
{
    std::unique_ptr<cmd_ln_t, ConfigDeleter> config;
    std::unique_ptr<ps_decoder_t, DecoderDeleter> decoder;
    // A front end of the decoder's own configuration, for features outside recognition.
    std::unique_ptr<fe_t, FrontEndDeleter> frontEnd;
    // The model's starting mean, for audio without a frame of sound.
    std::vector<mfcc_t> initialMean;
    // A stopped decode leaves its utterance open rather than ending it: the engine's end runs a
    // second search over everything fed so far, which would keep a core busy for up to a second
    // after the stop. The next decode of this decoder ends it first.
    bool utteranceLeftOpen = false;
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
    // After loading, the configuration holds the model's own feature parameters.
    impl->frontEnd.reset(fe_init_auto_r(ps_get_config(impl->decoder.get())));
    if (!impl->frontEnd)
        return fail(QStringLiteral("The speech engine could not set up its feature extraction"));
    cmn_t *normaliser = ps_get_feat(impl->decoder.get())->cmn_struct;
    impl->initialMean.resize(static_cast<size_t>(normaliser->veclen));
    cmn_live_get(normaliser, impl->initialMean.data());
    return std::unique_ptr<SpeechDecoder>(new SpeechDecoder(std::move(impl)));
}

FeatureSums SpeechDecoder::featureSums(std::span<const int16_t> samples)
{
    fe_t *frontEnd = m_impl->frontEnd.get();
    const auto width = static_cast<size_t>(fe_get_output_size(frontEnd));
    FeatureSums result;
    result.sums.assign(width, 0.0);
    std::vector<mfcc_t> block(width * kFeatureBlockFrames);
    std::vector<mfcc_t *> rows(kFeatureBlockFrames);
    for (size_t r = 0; r < rows.size(); ++r)
        rows[r] = block.data() + r * width;
    auto add = [&](int32 frames) {
        for (int32 f = 0; f < frames; ++f) {
            const mfcc_t *row = rows[static_cast<size_t>(f)];
            // The engine's own normalisation skips these frames too: digital silence has a
            // log energy far below anything spoken.
            if (row[0] < 0)
                continue;
            for (size_t c = 0; c < width; ++c)
                result.sums[c] += row[c];
            ++result.frames;
        }
    };
    // A new stream as for every piece recognised: the front end's noise estimate starts afresh,
    // so the sums do not depend on what this decoder summed before.
    fe_start_stream(frontEnd);
    fe_start_utt(frontEnd);
    const int16_t *next = samples.data();
    size_t left = samples.size();
    while (left > 0) {
        auto frames = static_cast<int32>(kFeatureBlockFrames);
        if (fe_process_frames(frontEnd, &next, &left, rows.data(), &frames, nullptr) < 0)
            break;
        add(frames);
    }
    int32 last = 0;
    fe_end_utt(frontEnd, rows[0], &last);
    add(last);
    return result;
}

Result<RecognizedUtterance> SpeechDecoder::decode(std::span<const int16_t> samples,
                                                  const DecodeOptions &options)
{
    ps_decoder_t *ps = m_impl->decoder.get();
    if (options.stop.stop_requested())
        return fail(QStringLiteral("cancelled"));
    // The engine normalises features by a mean it carries from one utterance to the next and
    // moves toward the frames it has just seen, so a piece's words would depend on which pieces
    // this decoder took before (and so on the number of decoders). The mean is set here and held
    // through the piece instead: the same whichever decoder takes the piece. Held at the mean of
    // a whole recording it misses fewer words than the carried mean did, and than the piece's
    // own mean, which a piece too short to have a steady mean of its own distorts.
    std::vector<mfcc_t> mean = m_impl->initialMean;
    const FeatureSums own = options.normalisation ? FeatureSums() : featureSums(samples);
    const FeatureSums &normalisation = options.normalisation ? *options.normalisation : own;
    if (normalisation.frames > 0 && normalisation.sums.size() == mean.size()) {
        for (size_t c = 0; c < mean.size(); ++c)
            mean[c] = static_cast<mfcc_t>(normalisation.sums[c] /
                                          static_cast<double>(normalisation.frames));
    }
    cmn_t *normaliser = ps_get_feat(ps)->cmn_struct;
    if (std::exchange(m_impl->utteranceLeftOpen, false))
        ps_end_utt(ps);
    // The engine counts frames from the start of its stream, not of the utterance, so a decoder
    // that handles several pieces would place every later piece's words late by the length of
    // the pieces before it. A stream per piece keeps the frames relative to the piece's start.
    if (ps_start_stream(ps) < 0 || ps_start_utt(ps) < 0)
        return fail(QStringLiteral("The speech engine could not start an utterance"));
    for (size_t offset = 0; offset < samples.size(); offset += kPartSamples) {
        if (options.stop.stop_requested()) {
            m_impl->utteranceLeftOpen = true;
            return fail(QStringLiteral("cancelled"));
        }
        // Set again before every part, before the engine has counted enough frames to move it.
        cmn_live_set(normaliser, mean.data());
        const size_t count = std::min(kPartSamples, samples.size() - offset);
        if (ps_process_raw(ps, samples.data() + offset, count, FALSE, FALSE) < 0) {
            ps_end_utt(ps);
            return fail(QStringLiteral("The speech engine failed to process the audio"));
        }
        if (options.progress)
            options.progress(static_cast<double>(offset + count) / kSpeechSampleRate);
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
