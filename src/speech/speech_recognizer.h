#pragma once

// Recognises long 16 kHz mono speech on every core: the audio is split into utterances at its
// pauses, and worker threads, each with a decoder of its own, take utterances in turn. Blocks
// until done; call it off the main thread.

#include "platform/result.h"
#include "speech/speech_decoder.h"
#include "speech/utterance_splitter.h"

#include <QList>

#include <atomic>
#include <cstdint>
#include <span>

namespace vellora {

struct RecognitionOptions
{
    // Worker threads; 0 means one per core.
    int workers = 0;
    // Set from another thread to stop; recognition then fails with "cancelled".
    const std::atomic<bool> *stop = nullptr;
    UtteranceSplitOptions split;
};

struct TimedUtterance
{
    // Seconds from the start of the audio.
    double start = 0;
    double end = 0;
    // Word times here are seconds from the start of the audio too.
    RecognizedUtterance recognized;
};

// The utterances in time order, those without sound left out.
Result<QList<TimedUtterance>> recognizeSpeech(const SpeechModelPaths &model,
                                              std::span<const int16_t> samples,
                                              const RecognitionOptions &options = {});

} // namespace vellora
