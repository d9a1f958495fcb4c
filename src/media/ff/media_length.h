#pragma once

// Finds how long a demuxed file really is from its data, where the container's own length is
// estimated, missing or contradicted by what the file holds. Pure function of the file; safe on
// any thread.

#include "media/ff/ff_ptr.h"
#include "media/ff/sound_placement.h"
#include "platform/result.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vellora::ff {

struct MediaLength
{
    // Seconds from the file's start to the end of its last whole audio or video sample.
    double seconds = 0;
    // What the container states; 0 when it states nothing or only guesses from its bit rate.
    double declaredSeconds = 0;
    // The data ends well before the length the container states: the file was cut short.
    bool cut = false;
    // Per stream index: the stream's own length as its data holds it, from its first sample;
    // negative where the data was not read stream by stream.
    std::vector<double> streamSeconds;
    // Per stream index: the bytes of the stream's packets, where every packet was read or an
    // index counts them all; negative elsewhere.
    std::vector<int64_t> streamBytes;
    // The times of the file's clock its pictures cover without a long break.
    ClockSpans pictureSpans;
    // Per stream index: where its sound plays (see SoundPlacement), read where the length was
    // held to what the packets cover; not read elsewhere.
    std::vector<SoundPlacement> soundPlacements;
};

// Raw streams of frames carry no timestamps: FFmpeg counts them from the frames' lengths, so a
// hole shows in none, and where the format changes part-way (streams joined) they run at the
// first part's rate.
bool timestampsCounted(const AVFormatContext *ctx);

// The stretches of stream `stream`'s packets on its own clock (see SoundPlacement), read
// through a demuxer of their own; nullopt when the file cannot be read again.
std::optional<ClockSpans> readSoundRuns(const QString &path, int stream);

// The one rule for every container: the length the data holds wins over the container's claim
// wherever they disagree. The data is read where a claim can be wrong (cut files keep their
// headers): the last cluster of Matroska, the last whole frames of FLAC, the index of MP4
// against the file's size, the data chunk of WAVE and RF64 and the sound chunk of AIFF, the
// chunks of a cut AVI file, the links of a chained Ogg file, and every frame header of raw MP3
// and ADTS streams, whose length is otherwise guessed or covers only the first of files joined
// (the walk resynchronises past damage, as decoders do; MP3's counts only the frames FFmpeg's
// decoder decodes). MP3's claim counts the encoder's delay and padding, which decoders drop; so
// does the length, and a claim whose frame count its bytes cannot hold is no claim. Reads the file
// through its own handles; the demuxer `ctx` is left where it was. Fails when the file holds
// nothing that can be decoded, or its index is cut short so that its tracks are not whole.
// Where the file holds few bytes for the length it claims, every packet is read as well: a
// length is then what its sound and pictures cover, a stream's bytes are known, and a clock
// that jumps claims no time it does not hold.
Result<MediaLength> measureMediaLength(AVFormatContext *ctx, const QString &path);

} // namespace vellora::ff
