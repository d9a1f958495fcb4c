#pragma once

// One PocketSphinx decoder: recognises one utterance of 16 kHz mono 16-bit speech at a time,
// with word timings and confidences. A decoder is used by one thread at a time; decoders on
// different threads are independent. Loading takes about a second and 150 MB.

#include "platform/result.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

namespace vellora {

inline constexpr int kSpeechSampleRate = 16000;

// The files of one installed model variant.
struct SpeechModelPaths
{
    QString acousticModel;
    QString languageModel;
    QString dictionary;
};

// The model variant `modelName` ("en-us") in `folder`, laid out as Debian's pocketsphinx-en-us
// package installs it. Fails with a message naming the folder and the package when a part is
// missing.
Result<SpeechModelPaths> locateSpeechModel(const QString &folder, const QString &modelName);

struct RecognizedWord
{
    // Without alternate-pronunciation suffix ("read(2)" is "read").
    QString text;
    // Seconds from the start of the utterance.
    double start = 0;
    double end = 0;
    // Posterior probability, 0 to 1.
    double probability = 0;
};

struct RecognizedUtterance
{
    // The recogniser's best hypothesis, words separated by blanks.
    QString hypothesis;
    // The words of the hypothesis with their times; silences and fillers are left out.
    QList<RecognizedWord> words;
};

// Sums of the engine's features over some audio, frames of digital silence left out. Their mean
// is what the engine subtracts from every frame before it recognises it (cepstral mean
// normalisation).
struct FeatureSums
{
    std::vector<double> sums;
    int64_t frames = 0;

    FeatureSums &operator+=(const FeatureSums &other);
};

struct DecodeOptions
{
    // Seen between the parts the audio is fed in, a quarter second each; the decode then fails
    // with "cancelled".
    std::stop_token stop;
    // The features whose mean normalises every frame; absent: the decoded samples' own.
    const FeatureSums *normalisation = nullptr;
    // Called on the decoding thread after each part, with the seconds of audio fed so far.
    std::function<void(double)> progress;
};

class SpeechDecoder
{
public:
    static Result<std::unique_ptr<SpeechDecoder>> create(const SpeechModelPaths &model);
    ~SpeechDecoder();
    SpeechDecoder(const SpeechDecoder &) = delete;
    SpeechDecoder &operator=(const SpeechDecoder &) = delete;

    // Recognises `samples` as one utterance, every frame normalised by one fixed mean, so the
    // words do not depend on what this decoder recognised before.
    Result<RecognizedUtterance> decode(std::span<const int16_t> samples,
                                       const DecodeOptions &options = {});
    // The sums of the features this decoder computes for `samples`.
    FeatureSums featureSums(std::span<const int16_t> samples);

private:
    struct Impl;
    explicit SpeechDecoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace vellora
