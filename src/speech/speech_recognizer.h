#pragma once

// Recognises long 16 kHz mono speech on every core: the audio is split into utterances at its
// pauses, and worker threads, each with a decoder of its own, take utterances in turn. Every
// utterance is normalised by the features of the whole recording, so the words are the same
// with any number of decoders. Blocks until done; call it off the main thread.

#include "platform/result.h"
#include "speech/speech_decoder.h"
#include "speech/utterance_splitter.h"

#include <QList>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>

namespace vellora {

// What one decoder holds while it works: about 90 MB once loaded and more while it searches.
inline constexpr int64_t kDecoderMemoryBytes = int64_t{160} << 20;

struct RecognitionOptions
{
    // Worker threads, each with a decoder of its own; 0 means one per core. Either way no more
    // run than fit in the memory available.
    int workers = 0;
    // Requested from another thread to stop; recognition then fails with "cancelled" within
    // about a quarter second of audio per decoder (or once a decoder being loaded is ready).
    std::stop_token stop;
    // Called on the worker threads, one call at a time, with the seconds of audio recognised so
    // far.
    std::function<void(double)> progress;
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

// How many decoders recognise `pieces` pieces: `requested` (0: one per core), no more than
// there are pieces, and no more than fit in half of `availableBytes` (when known); at least one.
int recognitionWorkerCount(int requested, qsizetype pieces, std::optional<int64_t> availableBytes);

// The memory this process can still take without swapping: the system's available memory, or
// what is left under the control group's limit when that is less. Absent when unknown.
std::optional<int64_t> availableMemoryBytes();

// The utterances in time order, those without sound left out.
Result<QList<TimedUtterance>> recognizeSpeech(const SpeechModelPaths &model,
                                              std::span<const int16_t> samples,
                                              const RecognitionOptions &options = {});

} // namespace vellora
