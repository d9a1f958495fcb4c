#pragma once

// Decodes the first audio stream of a local media file into interleaved PCM of the format a
// caller asks for. Other streams are discarded while reading. A pure function of the file; runs
// on whichever thread calls it (normally a pool thread).

#include "platform/result.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>

namespace vellora {

enum class PcmSampleFormat { S16, Float };

struct PcmFormat
{
    int sampleRate = 44100;
    int channels = 1;
    PcmSampleFormat sampleFormat = PcmSampleFormat::S16;

    int bytesPerFrame() const { return channels * (sampleFormat == PcmSampleFormat::S16 ? 2 : 4); }
};

struct AudioDecodeOptions
{
    PcmFormat format;
    // Stop after this many output frames: the length the file was imported with (the decoder
    // pads AAC past the container's length, and the file may have changed since); negative: no
    // limit but the file's own length.
    int64_t maxFrames = -1;
    // Set from another thread to stop; the decode then fails with "cancelled".
    const std::atomic<bool> *cancel = nullptr;
    // Place the audio on the file's own timeline: an audio stream that starts after the file
    // (common in recordings from phones and cameras) is preceded by silence for that long, so
    // sample n lies at n / rate seconds from the file's start, where the picture has it.
    bool fromFileStart = false;
};

// Receives consecutive blocks of interleaved samples; `frames` samples per channel.
using PcmSink = std::function<void(std::span<const uint8_t> bytes, int64_t frames)>;

struct AudioDecodeSummary
{
    int64_t frames = 0;
    // Seconds the file's data holds (what the container reports, unless the data says less or
    // more).
    double containerDuration = 0;
};

// Decodes to the end of the audio (or `maxFrames`) and hands the samples to `sink` in order.
// The end of the data is a success; a read or decode error part-way through (other than a
// damaged packet, which is skipped) is a failure, and so is audio whose data ends before the
// length the file's data holds (a file cut short is read as the length it holds, as the probe
// imports it). The sound is placed as every reader places it (see ff::SoundPlacement): a hole
// inside the audio (a pause in the recording, a damaged part the demuxer skipped, packets that
// fail to decode, also at the end) is filled with silence where the placement keeps it, so the
// audio after it keeps its time; timestamps that go back are damage, and what follows them is
// handed out after what came before. Whatever the timestamps say, no more is handed out than the
// length the file's data holds and one frame. Fails when the file has no audio (or none its data
// holds), claims a length its bytes cannot carry (as the probe refuses it), or its audio claims a
// rate or channel count no recording has; any channel count is mixed down, and a stream that
// changes its format part-way is converted throughout. Nothing is thrown.
Result<AudioDecodeSummary>
decodeAudio(const QString &path, const AudioDecodeOptions &options, const PcmSink &sink);

} // namespace vellora
