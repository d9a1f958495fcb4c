#include "media/audio_decoder.h"

#include "media/ff/audio_convert.h"
#include "media/ff/ff_error.h"
#include "media/ff/media_length.h"
#include "media/ff/sound_placement.h"
#include "media/ff/stream_claims.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace vellora {

namespace {

// How much shorter than declared the decoded audio may be before the file counts as damaged.
constexpr double kTruncationTolerance = 0.25;

AVSampleFormat avFormat(PcmSampleFormat format)
{
    return format == PcmSampleFormat::S16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLT;
}

// An owned channel layout (a custom layout holds an allocation).
struct ChannelLayout : AVChannelLayout
{
    ChannelLayout() : AVChannelLayout{} {}
    ChannelLayout(const ChannelLayout &) = delete;
    ChannelLayout &operator=(const ChannelLayout &) = delete;
    ~ChannelLayout() { av_channel_layout_uninit(this); }
};

class Decoding
{
public:
    Decoding(const AudioDecodeOptions &options, const PcmSink &sink)
        : m_options(options), m_sink(sink)
    {}

    Result<void> open(const QString &path)
    {
        auto input = ff::openLocalInput(path, m_options.cancel);
        if (!input)
            return fail(cancelled() ? QStringLiteral("cancelled") : input.error());
        m_input = std::move(*input);

        const AVCodec *codec = nullptr;
        m_stream = av_find_best_stream(m_input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (m_stream < 0 || !codec)
            return fail(QStringLiteral("%1 has no audio").arg(path));
        const AVStream *stream = m_input->streams[m_stream];
        if (auto sane = ff::checkAudioFormat(stream->codecpar->sample_rate > 0
                                                 ? stream->codecpar->sample_rate
                                                 : m_options.format.sampleRate,
                                             std::max(1, stream->codecpar->ch_layout.nb_channels));
            !sane)
            return fail(QStringLiteral("%1: %2").arg(path, sane.error()));
        m_timedHoles = !ff::timestampsCounted(m_input.get());
        if (m_input->start_time != AV_NOPTS_VALUE)
            m_startSeconds = static_cast<double>(m_input->start_time) / AV_TIME_BASE;
        // The audio must reach the length the data holds (a file cut short holds less than it
        // declares, and is read as what it holds), so a decode that stops early fails.
        auto length = ff::measureMediaLength(m_input.get(), path);
        if (!length)
            return fail(QStringLiteral("%1: %2").arg(path, length.error()));
        m_summary.containerDuration = length->seconds;
        // What the import would refuse is refused here too: the file may have been replaced
        // since, and the length below bounds all the work.
        if (auto sane = ff::checkLengthClaims(m_input.get(), length->seconds, length->streamSeconds,
                                              length->streamBytes);
            !sane)
            return fail(QStringLiteral("%1: %2").arg(path, sane.error()));
        holdToLength(length->seconds, stream->codecpar);
        m_sound = ff::SoundClock(path, m_stream,
                                 size_t(m_stream) < length->soundPlacements.size()
                                     ? length->soundPlacements[size_t(m_stream)]
                                     : ff::SoundPlacement(),
                                 length->pictureSpans);
        const double own = stream->duration > 0 && stream->time_base.den > 0
                               ? static_cast<double>(stream->duration) * av_q2d(stream->time_base)
                               : 0;
        // The audio's own data, where it was read, may hold nothing at all (a file cut before
        // its first sound, samples that lie past the end of the file): then there is no audio.
        const double measured = length->streamSeconds[size_t(m_stream)];
        if (measured == 0)
            return fail(QStringLiteral("%1 holds no audio that can be decoded").arg(path));
        if (measured >= 0)
            m_streamDuration = measured;
        else if (own > 0)
            m_streamDuration = std::min(own, length->seconds);
        // Without a length of its own, the audio is held to the file's, which covers every
        // stream: the other streams are then read (not decoded) so that audio shorter than a
        // video does not count as cut short.
        m_readAllStreams = measured < 0 && m_streamDuration <= 0 && length->seconds > 0;
        for (unsigned i = 0; i < m_input->nb_streams; ++i) {
            if (static_cast<int>(i) != m_stream && !m_readAllStreams)
                m_input->streams[i]->discard = AVDISCARD_ALL;
        }

        m_codec.reset(avcodec_alloc_context3(codec));
        if (!m_codec)
            return fail(QStringLiteral("Out of memory"));
        int rc = avcodec_parameters_to_context(m_codec.get(), m_input->streams[m_stream]->codecpar);
        if (rc >= 0)
            rc = avcodec_open2(m_codec.get(), codec, nullptr);
        if (rc < 0)
            return fail(
                QStringLiteral("Cannot decode the audio of %1: %2").arg(path, ff::errorString(rc)));
        if (m_codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&m_codec->ch_layout, m_codec->ch_layout.nb_channels);

        m_frame.reset(av_frame_alloc());
        m_packet.reset(av_packet_alloc());
        if (!m_frame || !m_packet)
            return fail(QStringLiteral("Out of memory"));
        return {};
    }

    Result<AudioDecodeSummary> run()
    {
        for (;;) {
            if (done())
                return m_summary;
            if (cancelled())
                return fail(QStringLiteral("cancelled"));
            const int rc = av_read_frame(m_input.get(), m_packet.get());
            // An interrupted read may look like the end of the data.
            if (rc < 0 && cancelled())
                return fail(QStringLiteral("cancelled"));
            if (rc == AVERROR_EOF)
                break;
            if (rc < 0)
                return fail(QStringLiteral("Read error: %1").arg(ff::errorString(rc)));
            const bool ours = m_packet->stream_index == m_stream;
            noteEnd(m_packet.get());
            if (ours)
                noteOwnEnd(m_packet.get());
            Result<void> sent = ours ? sendAndDrain(m_packet.get()) : Result<void>();
            av_packet_unref(m_packet.get());
            if (!sent)
                return fail(sent.error());
        }
        if (auto flushed = sendAndDrain(nullptr); !flushed)
            return fail(flushed.error());
        if (auto tail = flushResampler(); !tail)
            return fail(tail.error());
        // A stream none of whose packets decode is not damaged in places: it is not read, and
        // silence in its place would pass for it.
        if (m_damage && !m_decodedFrame)
            return fail(QStringLiteral("Decode error: %1").arg(ff::errorString(*m_damage)));
        // Packets at the end that failed to decode are a hole too: the audio reaches where the
        // data ends.
        if (m_ownDataEnd)
            if (auto filled = fillTo(*m_ownDataEnd); !filled)
                return fail(filled.error());
        // Demuxers report a file cut short as a plain end of data: the audio the file declares
        // must have arrived, whether the stream or only the container declares its length.
        const double decoded = static_cast<double>(m_summary.frames) / m_options.format.sampleRate;
        // The container's times include the silence before a late stream; the stream's own
        // length does not.
        const double lead = static_cast<double>(m_leadFrames) / m_options.format.sampleRate;
        const double arrived = m_readAllStreams ? std::max(decoded, m_dataEnd) : decoded - lead;
        const double declared = m_streamDuration > 0 ? m_streamDuration
                                : m_readAllStreams   ? m_summary.containerDuration
                                                     : 0;
        // Time the clock skipped and never came back from is not in the audio, though a
        // length that did not read every packet counts it.
        if (declared > 0 &&
            arrived + std::max(0.0, m_skippedSeconds) + kTruncationTolerance < declared)
            return fail(QStringLiteral("The audio ends after %1 s of %2 s; the file is damaged")
                            .arg(decoded, 0, 'f', 2)
                            .arg(declared, 0, 'f', 2));
        return m_summary;
    }

private:
    bool cancelled() const { return m_options.cancel && m_options.cancel->load(); }

    // Whatever the timestamps say, no more is handed out than the file's length and one frame
    // of the codec (decoders pad their last frame), nor more than the caller's limit.
    void holdToLength(double seconds, const AVCodecParameters *par)
    {
        const int rate = m_options.format.sampleRate;
        const double frame = par->frame_size > 0 && par->sample_rate > 0
                                 ? static_cast<double>(par->frame_size) / par->sample_rate
                                 : 0;
        const double most = (seconds + std::max(frame, ff::kHoleSeconds)) * rate;
        // A file of unknown size is held to no length by its bytes.
        m_limitFrames = most < 0x1p62 ? std::llround(most) : INT64_MAX;
        if (m_options.maxFrames >= 0)
            m_limitFrames = std::min(m_limitFrames, m_options.maxFrames);
    }

    // Keeps the latest end time of the data read, in seconds from the file's start.
    void noteEnd(const AVPacket *packet)
    {
        if (!m_readAllStreams || packet->stream_index < 0 ||
            packet->stream_index >= static_cast<int>(m_input->nb_streams))
            return;
        const AVRational base = m_input->streams[packet->stream_index]->time_base;
        const int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (ts == AV_NOPTS_VALUE || base.den <= 0)
            return;
        const double end =
            static_cast<double>(ts + std::max<int64_t>(0, packet->duration)) * av_q2d(base) -
            m_startSeconds;
        if (std::isfinite(end))
            m_dataEnd = std::max(m_dataEnd, end);
    }
    // Keeps the end of the latest of our stream's packets, in the stream's seconds.
    void noteOwnEnd(const AVPacket *packet)
    {
        const AVRational base = m_input->streams[m_stream]->time_base;
        const int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (ts == AV_NOPTS_VALUE || base.den <= 0)
            return;
        const double end =
            static_cast<double>(ts + std::max<int64_t>(0, packet->duration)) * av_q2d(base);
        if (std::isfinite(end))
            m_ownDataEnd = std::max(m_ownDataEnd.value_or(end), end);
    }

    // Fills a hole before the frame with silence, so that the audio after a damaged part keeps
    // its time, as a player plays it.
    Result<void> fillHoleBefore(const AVFrame *frame)
    {
        const std::optional<double> seconds = frameSeconds(frame);
        return seconds ? fillTo(*seconds) : Result<void>{};
    }

    // The frame's time on the stream's clock, when it has one.
    std::optional<double> frameSeconds(const AVFrame *frame) const
    {
        int64_t ts = frame->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE)
            ts = frame->pts;
        const AVRational base = m_input->streams[m_stream]->time_base;
        if (ts == AV_NOPTS_VALUE || base.den <= 0)
            return std::nullopt;
        return static_cast<double>(ts) * av_q2d(base);
    }

    // Brings the audio handed out up to where the sound stamped `streamSeconds` (a time of the
    // stream's clock) plays (see ff::SoundPlacement) with silence; where it plays before that,
    // the clock was damaged, and the sound goes on from the audio handed out. Each frame is
    // judged against the frames before it, never against the first alone.
    Result<void> fillTo(double streamSeconds)
    {
        if (!m_timedHoles || !std::isfinite(streamSeconds))
            return {};
        const int rate = m_options.format.sampleRate;
        auto held = [&] {
            return m_summary.frames + (m_resampler ? swr_get_delay(m_resampler.get(), rate) : 0);
        };
        if (!m_clockOrigin) {
            m_clockOrigin = streamSeconds - static_cast<double>(held()) / rate;
            m_placedOrigin =
                m_sound.place(streamSeconds, streamSeconds) - static_cast<double>(held()) / rate;
            return {};
        }
        const double expected = *m_clockOrigin + static_cast<double>(held()) / rate;
        const double reached = m_placedOrigin + static_cast<double>(held()) / rate;
        const double silence = m_sound.silenceBefore(streamSeconds, expected, reached);
        if (silence > 0) {
            // What the converter holds back comes before the silence; a new one starts after it.
            if (auto tail = flushResampler(); !tail)
                return tail;
            m_resampler.reset();
            m_mixer.reset();
            if (auto filled = deliverSilence(
                    std::llround((reached + silence - m_placedOrigin) * rate) - m_summary.frames);
                !filled)
                return filled;
        }
        const double skipped = streamSeconds - expected - silence;
        if (std::abs(skipped) > ff::kHoleSeconds) {
            m_clockOrigin = streamSeconds - static_cast<double>(held()) / rate;
            m_skippedSeconds += skipped;
        }
        return {};
    }

    bool done() const { return m_summary.frames >= m_limitFrames; }

    Result<void> sendAndDrain(const AVPacket *packet)
    {
        // A damaged packet of a stream that otherwise decodes is what a player would skip, as
        // FFmpeg's command line does (see ff::isDamagedPacket). Only a lack of memory stops the
        // decode as a failure.
        int rc = avcodec_send_packet(m_codec.get(), packet);
        if (ff::isDamagedPacket(rc))
            m_damage = rc;
        else if (rc == AVERROR(ENOMEM))
            return fail(QStringLiteral("Decode error: %1").arg(ff::errorString(rc)));
        for (;;) {
            rc = avcodec_receive_frame(m_codec.get(), m_frame.get());
            // Some decoders report the damaged packet here; it is skipped all the same (the
            // last packet of a file cut short is one).
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return {};
            if (ff::isDamagedPacket(rc)) {
                m_damage = rc;
                return {};
            }
            if (rc < 0)
                return fail(QStringLiteral("Decode error: %1").arg(ff::errorString(rc)));
            m_decodedFrame = true;
            if (auto placed = placeFirstFrame(m_frame.get()); !placed)
                return placed;
            if (auto filled = fillHoleBefore(m_frame.get()); !filled)
                return filled;
            auto converted = convert(m_frame.get());
            av_frame_unref(m_frame.get());
            if (!converted)
                return converted;
        }
    }

    // The converters follow the frames: a stream may change its rate, layout or sample format
    // part-way (joined recordings do), and a converter fed another format reads past its input.
    Result<void> ensureResampler(AVFrame *frame)
    {
        const bool same = m_resampler && frame->sample_rate == m_inRate &&
                          frame->format == m_inFormat &&
                          av_channel_layout_compare(&frame->ch_layout, &m_inLayout) == 0;
        if (same)
            return {};
        if (auto sane = ff::checkAudioFormat(frame->sample_rate, frame->ch_layout.nb_channels);
            !sane)
            return sane;
        // What the old converter holds back belongs before the new format's samples.
        if (auto tail = flushResampler(); !tail)
            return tail;
        m_resampler.reset();
        m_mixer.reset();
        m_inRate = frame->sample_rate;
        m_inFormat = frame->format;
        av_channel_layout_uninit(&m_inLayout);
        if (int rc = av_channel_layout_copy(&m_inLayout, &frame->ch_layout); rc < 0)
            return fail(QStringLiteral("Cannot convert the audio: %1").arg(ff::errorString(rc)));
        const PcmFormat &out = m_options.format;
        const auto inFormat = static_cast<AVSampleFormat>(frame->format);
        AVChannelLayout outLayout;
        av_channel_layout_default(&outLayout, out.channels);
        // swresample resamples before it mixes channels down, so a stereo source going to mono
        // would be resampled twice over; mixing down first in a separate pass halves the cost
        // of what is the most expensive step after decoding.
        const bool mixFirst =
            out.channels < frame->ch_layout.nb_channels && frame->sample_rate != out.sampleRate;
        Result<ff::ResamplerPtr> resampler =
            mixFirst
                ? ff::makeAudioConverter(outLayout, AV_SAMPLE_FMT_FLTP, frame->sample_rate,
                                         outLayout, avFormat(out.sampleFormat), out.sampleRate)
                : ff::makeAudioConverter(frame->ch_layout, inFormat, frame->sample_rate, outLayout,
                                         avFormat(out.sampleFormat), out.sampleRate);
        if (resampler && mixFirst) {
            // Float output would keep the mix's full gain; limit it as an integer output does,
            // so the level is the same as from a single pass.
            auto mixer = ff::makeAudioConverter(
                frame->ch_layout, inFormat, frame->sample_rate, outLayout, AV_SAMPLE_FMT_FLTP,
                frame->sample_rate, out.sampleFormat == PcmSampleFormat::S16 ? 1.0 : 0.0);
            if (!mixer)
                resampler = fail(mixer.error());
            else
                m_mixer = std::move(*mixer);
        }
        av_channel_layout_uninit(&outLayout);
        if (!resampler)
            return fail(resampler.error());
        m_resampler = std::move(*resampler);
        return {};
    }

    Result<void> convert(AVFrame *frame)
    {
        if (auto ready = ensureResampler(frame); !ready)
            return ready;
        const uint8_t **in = const_cast<const uint8_t **>(frame->extended_data);
        int inFrames = frame->nb_samples;
        if (m_mixer) {
            auto mixed = mixDown(in, inFrames);
            if (!mixed)
                return fail(mixed.error());
            in = m_mixedPlanes.data();
            inFrames = *mixed;
        }
        const int capacity = swr_get_out_samples(m_resampler.get(), inFrames);
        return deliver(in, inFrames, capacity);
    }

    // Mixes a frame down to the output channels at the source rate, as planar float.
    Result<int> mixDown(const uint8_t **in, int inFrames)
    {
        const int channels = m_options.format.channels;
        const int capacity = swr_get_out_samples(m_mixer.get(), inFrames);
        m_mixed.resize(static_cast<size_t>(std::max(capacity, 0)) * channels);
        m_mixOut.resize(static_cast<size_t>(channels));
        m_mixedPlanes.resize(static_cast<size_t>(channels));
        for (size_t c = 0; c < m_mixOut.size(); ++c) {
            m_mixOut[c] = reinterpret_cast<uint8_t *>(m_mixed.data() + c * size_t(capacity));
            m_mixedPlanes[c] = m_mixOut[c];
        }
        const int produced = swr_convert(m_mixer.get(), m_mixOut.data(), capacity, in, inFrames);
        if (produced < 0)
            return fail(
                QStringLiteral("Cannot convert the audio: %1").arg(ff::errorString(produced)));
        return produced;
    }

    Result<void> flushResampler()
    {
        if (!m_resampler)
            return {};
        // The mixer does not change the rate, so it holds nothing back.
        return deliver(nullptr, 0, swr_get_out_samples(m_resampler.get(), 0));
    }

    // With fromFileStart, the silence before the first decoded frame's time in the file. The
    // frame's time, not the stream's stated start: that counts the encoder's lead-in samples,
    // which the decoder drops.
    Result<void> placeFirstFrame(const AVFrame *frame)
    {
        if (!m_options.fromFileStart || m_placed)
            return {};
        m_placed = true;
        const std::optional<double> seconds = frameSeconds(frame);
        if (!seconds)
            return {};
        const double lead = *seconds - m_startSeconds;
        if (!std::isfinite(lead) || lead <= 0)
            return {};
        m_leadFrames = std::llround(lead * m_options.format.sampleRate);
        return deliverSilence(m_leadFrames);
    }

    // Hands `frames` frames of silence to the sink in blocks, up to the frame limit.
    Result<void> deliverSilence(int64_t frames)
    {
        constexpr int64_t kBlockFrames = 4096;
        const auto bytesPerFrame = static_cast<size_t>(m_options.format.bytesPerFrame());
        while (frames > 0 && !done()) {
            if (cancelled())
                return fail(QStringLiteral("cancelled"));
            const int64_t block =
                std::min({frames, kBlockFrames, m_limitFrames - m_summary.frames});
            // All-zero bytes are silence in both sample formats.
            m_buffer.assign(static_cast<size_t>(block) * bytesPerFrame, 0);
            m_sink(std::span<const uint8_t>(m_buffer.data(), m_buffer.size()), block);
            m_summary.frames += block;
            frames -= block;
        }
        return {};
    }

    Result<void> deliver(const uint8_t **in, int inFrames, int capacity)
    {
        if (capacity <= 0)
            return {};
        m_buffer.resize(static_cast<size_t>(capacity) * m_options.format.bytesPerFrame());
        uint8_t *out = m_buffer.data();
        const int produced = swr_convert(m_resampler.get(), &out, capacity, in, inFrames);
        if (produced < 0)
            return fail(
                QStringLiteral("Cannot convert the audio: %1").arg(ff::errorString(produced)));
        const int64_t frames = std::min<int64_t>(produced, m_limitFrames - m_summary.frames);
        if (frames <= 0)
            return {};
        m_sink(std::span<const uint8_t>(m_buffer.data(), static_cast<size_t>(frames) *
                                                             m_options.format.bytesPerFrame()),
               frames);
        m_summary.frames += frames;
        return {};
    }

    const AudioDecodeOptions &m_options;
    const PcmSink &m_sink;
    // The input format the converters were built for.
    int m_inRate = 0;
    int m_inFormat = -1;
    ChannelLayout m_inLayout;
    ff::FormatInputPtr m_input;
    ff::CodecContextPtr m_codec;
    ff::FramePtr m_frame;
    ff::PacketPtr m_packet;
    ff::ResamplerPtr m_resampler;
    // Set when channels are mixed down before resampling (see ensureResampler).
    ff::ResamplerPtr m_mixer;
    std::vector<float> m_mixed;
    std::vector<uint8_t *> m_mixOut;
    std::vector<const uint8_t *> m_mixedPlanes;
    int m_stream = -1;
    // Output frames after which the decode ends (see holdToLength).
    int64_t m_limitFrames = INT64_MAX;
    double m_streamDuration = 0;
    double m_startSeconds = 0;
    // Silence delivered before the stream's first sample (see AudioDecodeOptions).
    int64_t m_leadFrames = 0;
    bool m_placed = false;
    bool m_readAllStreams = false;
    double m_dataEnd = 0;
    // The time of our stream's clock that output sample 0 stands for, once a frame with a
    // time was seen, moved wherever the clock steps by damage; and where its packets end.
    std::optional<double> m_clockOrigin;
    // The same on the timeline where the sound plays (see ff::SoundPlacement).
    double m_placedOrigin = 0;
    bool m_timedHoles = false;
    // Seconds the clock stepped ahead past what was filled, less those it stepped back.
    double m_skippedSeconds = 0;
    // Where the sound plays (see ff::SoundPlacement).
    ff::SoundClock m_sound;
    std::optional<double> m_ownDataEnd;
    // The last damage a packet of ours failed with, and whether any packet decoded.
    std::optional<int> m_damage;
    bool m_decodedFrame = false;
    std::vector<uint8_t> m_buffer;
    AudioDecodeSummary m_summary;
};

} // namespace

Result<AudioDecodeSummary>
decodeAudio(const QString &path, const AudioDecodeOptions &options, const PcmSink &sink)
{
    // Nothing may unwind out of a decode running on a pool thread: an allocation that fails on
    // a damaged file, or an exception from the sink, ends this decode as a failure.
    try {
        Decoding decoding(options, sink);
        if (auto opened = decoding.open(path); !opened)
            return fail(opened.error());
        return decoding.run();
    } catch (const std::bad_alloc &) {
        return fail(QStringLiteral("Out of memory while decoding %1").arg(path));
    } catch (const std::exception &error) {
        return fail(QStringLiteral("Decoding %1 failed: %2")
                        .arg(path, QString::fromLocal8Bit(error.what())));
    }
}

} // namespace vellora
