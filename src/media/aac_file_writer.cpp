/*
 * Encodes mono float samples to AAC with libavcodec and muxes them with libavformat into the file
 * that create() opens. create() sets up the muxer, encoder and stream, plus one frame and one
 * packet that are reused for every encode, and then writes the header. write() appends to
 * `pending` and encodes each whole encoder frame. finish() encodes the short remainder, flushes
 * the encoder and writes the trailer. Each failure stores its libav code for lastErrorCode(), and
 * calls must run as create, any writes, then one finish.
 */
#include "media/aac_file_writer.h"

#include "media/ff/ff_error.h"
#include "media/ff/ff_output_ptr.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <vector>

namespace vellora {

struct AacFileWriter::Impl
{
    ff::FormatOutputPtr output;
    ff::CodecContextPtr codec;
    ff::FramePtr frame;
    ff::PacketPtr packet;
    AVStream *stream = nullptr;
    // Samples not yet encoded because they do not fill an encoder frame.
    std::vector<float> pending;
    int64_t framesWritten = 0;
    // Samples already sent to the encoder; this is also the next frame's pts in the codec's
    // one-tick-per-sample time base.
    int64_t framesEncoded = 0;
    int lastError = 0;
    bool finished = false;

    Failure failure(int rc, const char *what)
    {
        lastError = rc;
        return fail(QStringLiteral("%1: %2").arg(QLatin1String(what), ff::errorString(rc)));
    }

    // Writes every packet the encoder has ready. EAGAIN (wants more input) and EOF (flushed empty)
    // both end the loop without error.
    Result<void> drain()
    {
        for (;;) {
            int rc = avcodec_receive_packet(codec.get(), packet.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return {};
            if (rc < 0)
                return failure(rc, "Cannot encode the audio");
            // Packets carry codec time, and the stream's time base may differ once the header is
            // written, so they are rescaled before muxing.
            av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            rc = av_interleaved_write_frame(output.get(), packet.get());
            if (rc < 0)
                return failure(rc, "Cannot write the audio");
        }
    }

    Result<void> encode(const float *samples, int count)
    {
        // The encoder may still reference the frame's buffer from the previous send, so the frame
        // is made writable before its samples are overwritten.
        int rc = av_frame_make_writable(frame.get());
        if (rc < 0)
            return failure(rc, "Cannot encode the audio");
        frame->nb_samples = count;
        std::copy_n(samples, count, reinterpret_cast<float *>(frame->data[0]));
        // Timestamps count samples: with 1024-sample frames, the third frame gets pts 2048.
        frame->pts = framesEncoded;
        framesEncoded += count;
        rc = avcodec_send_frame(codec.get(), frame.get());
        if (rc < 0)
            return failure(rc, "Cannot encode the audio");
        return drain();
    }

    // Encodes every whole encoder frame of `pending`; with `all`, the short last one too.
    Result<void> encodePending(bool all)
    {
        const size_t frameSize = static_cast<size_t>(codec->frame_size);
        size_t offset = 0;
        // With a frame size of 1024 and 2500 pending, two frames go out and 452 samples stay; with
        // `all`, a third frame of 452 goes out as well.
        while (pending.size() - offset >= frameSize || (all && offset < pending.size())) {
            const size_t count = std::min(frameSize, pending.size() - offset);
            if (auto done = encode(pending.data() + offset, static_cast<int>(count)); !done)
                return done;
            offset += count;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
        return {};
    }
};

AacFileWriter::AacFileWriter(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

AacFileWriter::~AacFileWriter() = default;

Result<std::unique_ptr<AacFileWriter>> AacFileWriter::create(const QString &path,
                                                             const AacFileWriterOptions &options)
{
    auto impl = std::make_unique<Impl>();
    const QByteArray fileName = path.toUtf8();
    AVFormatContext *rawOutput = nullptr;
    // The muxer is chosen from the file name's extension.
    int rc = avformat_alloc_output_context2(&rawOutput, nullptr, nullptr, fileName.constData());
    if (rc < 0 || !rawOutput)
        return impl->failure(rc < 0 ? rc : AVERROR_MUXER_NOT_FOUND, "Cannot create the file");
    impl->output.reset(rawOutput);

    const AVCodec *encoder = avcodec_find_encoder_by_name("aac");
    if (!encoder)
        return impl->failure(AVERROR_ENCODER_NOT_FOUND, "No AAC encoder");
    impl->codec.reset(avcodec_alloc_context3(encoder));
    impl->frame.reset(av_frame_alloc());
    impl->packet.reset(av_packet_alloc());
    if (!impl->codec || !impl->frame || !impl->packet)
        return impl->failure(AVERROR(ENOMEM), "Cannot create the encoder");

    AVCodecContext *codec = impl->codec.get();
    // Planar float in mono puts all samples in data[0], and the 1/sampleRate time base makes pts a
    // sample count.
    codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    codec->sample_rate = options.sampleRate;
    codec->bit_rate = options.bitRate;
    codec->time_base = AVRational{1, options.sampleRate};
    av_channel_layout_default(&codec->ch_layout, 1);
    // Some containers want the codec setup in their header rather than in the stream.
    if (impl->output->oformat->flags & AVFMT_GLOBALHEADER)
        codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    rc = avcodec_open2(codec, encoder, nullptr);
    if (rc < 0)
        return impl->failure(rc, "Cannot open the AAC encoder");

    impl->stream = avformat_new_stream(impl->output.get(), nullptr);
    if (!impl->stream)
        return impl->failure(AVERROR(ENOMEM), "Cannot create the file");
    impl->stream->time_base = codec->time_base;
    rc = avcodec_parameters_from_context(impl->stream->codecpar, codec);
    if (rc < 0)
        return impl->failure(rc, "Cannot create the file");

    // The "file:" prefix keeps a path with a colon from being read as another protocol.
    const QByteArray url = QByteArray("file:") + fileName;
    rc = avio_open(&impl->output->pb, url.constData(), AVIO_FLAG_WRITE);
    if (rc < 0)
        return impl->failure(rc, "Cannot create the file");
    rc = avformat_write_header(impl->output.get(), nullptr);
    if (rc < 0)
        return impl->failure(rc, "Cannot write the file header");

    // The frame buffer is sized once for a full encoder frame and reused by every encode.
    AVFrame *frame = impl->frame.get();
    frame->format = codec->sample_fmt;
    frame->sample_rate = codec->sample_rate;
    frame->nb_samples = codec->frame_size;
    rc = av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
    if (rc >= 0)
        rc = av_frame_get_buffer(frame, 0);
    if (rc < 0)
        return impl->failure(rc, "Cannot create the encoder");
    return std::unique_ptr<AacFileWriter>(new AacFileWriter(std::move(impl)));
}

Result<void> AacFileWriter::write(std::span<const float> samples)
{
    Q_ASSERT(!m_impl->finished);
    m_impl->pending.insert(m_impl->pending.end(), samples.begin(), samples.end());
    // The count includes samples still pending, and it grows even when the encode below fails.
    m_impl->framesWritten += static_cast<int64_t>(samples.size());
    return m_impl->encodePending(false);
}

Result<void> AacFileWriter::writeSilence(int64_t frames)
{
    // In blocks, so an hour of silence does not become one allocation.
    constexpr int64_t kBlock = 65536;
    // One buffer of zeros serves every block: for example, 100000 frames go out as 65536 and then
    // 34464.
    const std::vector<float> zeros(static_cast<size_t>(std::min(frames, kBlock)), 0.0f);
    while (frames > 0) {
        const int64_t count = std::min(frames, kBlock);
        if (auto done = write(std::span(zeros.data(), static_cast<size_t>(count))); !done)
            return done;
        frames -= count;
    }
    return {};
}

Result<void> AacFileWriter::finish()
{
    Q_ASSERT(!m_impl->finished);
    // Set before encoding, so even a failed finish blocks later writes through the asserts.
    m_impl->finished = true;
    if (auto done = m_impl->encodePending(true); !done)
        return done;
    // A null frame starts the encoder's flush; drain() then collects its held packets until EOF.
    int rc = avcodec_send_frame(m_impl->codec.get(), nullptr);
    if (rc < 0)
        return m_impl->failure(rc, "Cannot encode the audio");
    if (auto done = m_impl->drain(); !done)
        return done;
    rc = av_write_trailer(m_impl->output.get());
    if (rc < 0)
        return m_impl->failure(rc, "Cannot complete the file");
    // The file is complete only once this close succeeds.
    rc = avio_closep(&m_impl->output->pb);
    if (rc < 0)
        return m_impl->failure(rc, "Cannot complete the file");
    return {};
}

int64_t AacFileWriter::framesWritten() const
{
    return m_impl->framesWritten;
}

int AacFileWriter::lastErrorCode() const
{
    return m_impl->lastError;
}

} // namespace vellora
