#pragma once

// One PocketSphinx decoder: recognises one utterance of 16 kHz mono 16-bit speech at a time,
// with word timings and confidences. A decoder is used by one thread at a time; decoders on
// different threads are independent. Loading takes about a second and 150 MB.

#include "platform/result.h"

#include <QList>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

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

class SpeechDecoder
{
public:
    static Result<std::unique_ptr<SpeechDecoder>> create(const SpeechModelPaths &model);
    ~SpeechDecoder();
    SpeechDecoder(const SpeechDecoder &) = delete;
    SpeechDecoder &operator=(const SpeechDecoder &) = delete;

    // Recognises `samples` as one utterance, normalised by its own features only, so the words do
    // not depend on what this decoder recognised before. Fails with "cancelled" when `stop` is
    // set before it starts; once started, the utterance is recognised to its end.
    Result<RecognizedUtterance> decode(std::span<const int16_t> samples,
                                       const std::atomic<bool> *stop = nullptr);

private:
    struct Impl;
    explicit SpeechDecoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace vellora
