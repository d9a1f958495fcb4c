/*
 * Renders an edit's kept ranges of one or more source files into one MP4 file with H.264 video and
 * AAC audio, or an audio-only "ipod" file. renderEdit checks the pieces and takes the output
 * picture format from the first source with real video. makePlan then rounds every kept range to
 * the output's frame grid, or its sample grid without video, and gives each piece a sample count
 * taken from the running frame count. Each planned piece gets its own PieceRenderer. It opens the
 * source again, seeks before the piece, picks the source frame nearest each output frame time,
 * places the sound by that source's SoundClock, and writes into one shared OutputFile. The file is
 * written under a hidden temporary name beside the target and renamed onto it only after every
 * piece and the encoder flush have succeeded.
 */
#include "media/render.h"

#include "media/ff/audio_convert.h"
#include "media/ff/ff_error.h"
#include "media/ff/ff_output_ptr.h"
#include "media/ff/media_length.h"
#include "media/ff/sound_placement.h"
#include "media/ff/stream_claims.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

namespace vellora {

namespace {

using namespace render_settings;

// Audio decoded before a piece starts: an AAC frame needs the one before it to come out right.
constexpr double kAudioPrerollSeconds = 0.1;
// Piece times beyond this are treated as this; keeps every conversion to integers defined.
constexpr double kMaxSeconds = 1.0e7;
// Samples per AAC frame when the encoder states no frame_size of its own; the audio FIFO also
// starts with room for eight such frames.
constexpr int kAudioFrameSize = 1024;

// Joins what failed with FFmpeg's text for the error code, for example "Cannot open the decoder: "
// followed by that text.
QString describe(const char *what, int rc)
{
    return QStringLiteral("%1: %2").arg(QString::fromUtf8(what), ff::errorString(rc));
}

// NaN, infinities and negative times become 0, and anything above 1e7 s becomes 1e7. Even on a 60
// fps grid that is only 6e8 units, so llround in gridSpans never leaves the int64 range.
double clampSeconds(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0)
        return 0;
    return std::min(seconds, kMaxSeconds);
}

// Cover art is stored as a video stream flagged as an attached picture; such a stream counts as no
// video here.
bool isRealVideo(const AVStream *stream)
{
    return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
           !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

// Returns the index of the first stream of `type`, or -1 when there is none. For video only real
// video counts, so a music file with cover art has no video stream.
int firstStream(const AVFormatContext *ctx, AVMediaType type)
{
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream *stream = ctx->streams[i];
        if (type == AVMEDIA_TYPE_VIDEO ? isRealVideo(stream) : stream->codecpar->codec_type == type)
            return static_cast<int>(i);
    }
    return -1;
}

// Piece times count from the container's start time, so this value is subtracted from stream
// timestamps and added back to seek targets. An unknown start time counts as 0.
double fileStartSeconds(const AVFormatContext *ctx)
{
    return ctx->start_time != AV_NOPTS_VALUE ? static_cast<double>(ctx->start_time) / AV_TIME_BASE
                                             : 0.0;
}

// Maps the stated rate onto the output rate through renderFrameRate. The 0/0 that
// plausibleFrameRate returns for an unknown rate has the value 0, which lies outside (0.5, 240],
// so it becomes 30/1.
AVRational outputFrameRate(AVRational rate)
{
    const FrameRate chosen = renderFrameRate({rate.num, rate.den});
    return {chosen.num, chosen.den};
}

// What the output takes from the first source that has video.
struct VideoFormat
{
    int width = 0;
    int height = 0;
    // Always replaced by outputFrameRate in firstVideoFormat; the default only fills a VideoFormat
    // that no source set.
    AVRational frameRate{30, 1};
    // The source's rotation matrix, copied verbatim onto the output stream. The frames themselves
    // are never turned, so players apply the same orientation they applied to the source.
    std::optional<std::array<int32_t, 9>> displayMatrix;
    // The colour description of the source, passed on to the encoder as stated, unspecified
    // included.
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
    AVColorSpace colorSpace = AVCOL_SPC_UNSPECIFIED;
};

// Opens the sources in order, and the first one with real video sets the format. A source that
// cannot be opened before that point fails the whole render. When no source has video, the result
// is empty and the output gets no video stream, even outside an audio-only render.
Result<std::optional<VideoFormat>> firstVideoFormat(const QStringList &sources,
                                                    const std::stop_token &stop)
{
    for (const QString &path : sources) {
        auto input = ff::openLocalInput(path, stop);
        if (!input)
            return fail(input.error());
        const int index = firstStream(input->get(), AVMEDIA_TYPE_VIDEO);
        if (index < 0)
            continue;
        AVStream *stream = (*input)->streams[index];
        const AVCodecParameters *par = stream->codecpar;
        // A zero frame size would give a 0×0 encoder; the render fails here with a message
        // instead.
        if (par->width <= 0 || par->height <= 0)
            return fail(QStringLiteral("The video of %1 has no frame size").arg(path));
        VideoFormat format;
        // H.264 in 4:2:0 needs even sizes.
        format.width = par->width & ~1;
        // Masking drops an odd last row or column: a 1921×1081 source gives a 1920×1080 output.
        // Its own frames then differ in size from the output and go through convert().
        format.height = par->height & ~1;
        // The rate the probe states for the file, so its timeline documents count alike.
        format.frameRate = outputFrameRate(ff::plausibleFrameRate(stream));
        size_t size = 0;
        const uint8_t *data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
        // Only a complete 3×3 matrix of nine int32 values is taken; shorter side data leaves the
        // output without orientation.
        if (data && size >= sizeof(int32_t) * 9) {
            std::array<int32_t, 9> matrix{};
            std::copy_n(reinterpret_cast<const int32_t *>(data), 9, matrix.begin());
            format.displayMatrix = matrix;
        }
        format.primaries = par->color_primaries;
        format.transfer = par->color_trc;
        format.colorSpace = par->color_space;
        return std::optional<VideoFormat>(format);
    }
    return std::optional<VideoFormat>();
}

// One piece as rendered: source start on the output's grid, and its place in the output.
struct PlannedPiece
{
    // Index into request.sources; renderEdit has checked that it is in range.
    int source = 0;
    double sourceStart = 0;
    // The source start as a count of output frames (samples without video): sourceStart
    // exactly, for comparisons in integer time.
    int64_t sourceGrid = 0;
    // Output frames of the piece; 0 when the output has no video.
    int64_t frames = 0;
    // Output audio samples of the piece, at kAudioSampleRate.
    int64_t samples = 0;
    // Where the piece begins in the output, as the first output frame index and the first output
    // sample index.
    int64_t firstFrame = 0;
    int64_t firstSample = 0;
};

struct Plan
{
    std::vector<PlannedPiece> pieces;
    // Totals over all pieces; only the progress fraction divides by them.
    int64_t totalFrames = 0;
    int64_t totalSamples = 0;
};

// Rounds each piece's edges to the output grid (frames for a movie, samples for audio), drops
// pieces that round to nothing, joins pieces that continue each other, and derives the audio
// length of each piece from the running frame count so that audio never drifts from video.
Plan makePlan(const std::vector<KeptRange> &pieces, std::optional<AVRational> frameRate)
{
    // Without video the grid is the audio sample rate, so piece edges round to whole samples and
    // sourceGrid counts samples.
    const AVRational grid = frameRate ? *frameRate : AVRational{kAudioSampleRate, 1};
    Plan plan;
    int64_t outGrid = 0;
    for (const GridSpan &span : gridSpans(pieces, {grid.num, grid.den})) {
        PlannedPiece planned;
        planned.firstSample = plan.totalSamples;
        planned.source = span.source;
        // Taken from the rounded grid index, not from the KeptRange, so the seek and the placement
        // use the time the grid really starts at. For example, span.begin 300 at 30000/1001 gives
        // 300 × 1001 / 30000 = 10.01 s.
        planned.sourceStart = static_cast<double>(span.begin) * grid.den / grid.num;
        planned.sourceGrid = span.begin;
        const int64_t length = span.end - span.begin;
        if (frameRate) {
            planned.firstFrame = outGrid;
            planned.frames = length;
            const auto sampleAt = [&](int64_t frame) {
                // The output sample at which output frame `frame` begins, rounded to the nearest
                // sample. At 30000/1001 and 48 kHz, frame 1 begins at 1601.6, which rounds to
                // 1602, and frame 2 at 3203.2, which rounds to 3203.
                return av_rescale_rnd(frame, int64_t{kAudioSampleRate} * grid.den, grid.num,
                                      AV_ROUND_NEAR_INF);
            };
            // Both ends are taken from the running output frame count, so the pieces' sample
            // counts add up to exactly sampleAt(totalFrames) and rounding never piles up across
            // pieces. Consecutive frames at 30000/1001 get 1602, then 1601 samples.
            planned.samples = sampleAt(outGrid + length) - sampleAt(outGrid);
        } else {
            planned.samples = length;
        }
        outGrid += length;
        plan.totalFrames += planned.frames;
        plan.totalSamples += planned.samples;
        plan.pieces.push_back(planned);
    }
    return plan;
}

// Returns an open decoder that the caller owns, for the stream's codec with the stream's
// parameters.
Result<ff::CodecContextPtr> openDecoder(const AVStream *stream)
{
    const AVCodec *codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec)
        return fail(QStringLiteral("No decoder for %1")
                        .arg(QString::fromUtf8(avcodec_get_name(stream->codecpar->codec_id))));
    ff::CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx)
        return fail(QStringLiteral("Out of memory"));
    int rc = avcodec_parameters_to_context(ctx.get(), stream->codecpar);
    if (rc < 0)
        return fail(describe("Cannot set up the decoder", rc));
    // The decoder reports frame timestamps in the stream's time base, which is the base
    // frameSeconds and placeVideoFrame read them in.
    ctx->pkt_timebase = stream->time_base;
    // A thread count of 0 lets FFmpeg choose how many threads to use; video also decodes with
    // frame and slice threads.
    ctx->thread_count = 0;
    if (codec->type == AVMEDIA_TYPE_VIDEO)
        ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    rc = avcodec_open2(ctx.get(), codec, nullptr);
    if (rc < 0)
        return fail(describe("Cannot open the decoder", rc));
    // A layout that gives only a channel count gets the default layout for that count, so the
    // converter built in resample() has a known layout.
    if (ctx->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && ctx->ch_layout.nb_channels > 0)
        av_channel_layout_default(&ctx->ch_layout, ctx->ch_layout.nb_channels);
    return ctx;
}

// The output container and its encoders. Video frames arrive with their output frame index as
// pts; audio arrives as planar float stereo at 48 kHz and is cut into encoder frames here.
class OutputFile
{
public:
    // The order of steps matters. Both encoders and their streams must exist before
    // avformat_write_header, and the global-header flag of each encoder depends on the chosen
    // container. The packet and the audio frame are allocated last, so this call must succeed
    // before any write or finish.
    Result<void> open(const QString &path, bool audioOnly, const std::optional<VideoFormat> &video)
    {
        // The explicit "file:" prefix makes FFmpeg treat the encoded path as a local file even
        // when it looks like another protocol's URL.
        const QByteArray url = QByteArray("file:") + QFile::encodeName(path);
        AVFormatContext *raw = nullptr;
        int rc = avformat_alloc_output_context2(&raw, nullptr, audioOnly ? "ipod" : "mp4",
                                                url.constData());
        if (rc < 0 || !raw)
            return fail(describe("Cannot create the output", rc));
        m_output.reset(raw);
        // The faststart pass reopens the file for reading; it, too, may only use local files.
        m_output->protocol_whitelist = av_strdup("file");

        if (video) {
            if (auto opened = openVideoEncoder(*video); !opened)
                return opened;
        }
        if (auto opened = openAudioEncoder(); !opened)
            return opened;

        // The same whitelist on the write itself: avio_open2 may open nothing but a local file.
        ff::Dictionary ioOptions;
        ioOptions.set("protocol_whitelist", "file");
        rc = avio_open2(&m_output->pb, url.constData(), AVIO_FLAG_WRITE, nullptr,
                        ioOptions.address());
        if (rc < 0)
            return fail(describe("Cannot write the output file", rc));
        ff::Dictionary muxOptions;
        // Faststart moves the index to the front of the file when the trailer is written; that is
        // the pass that reopens the output.
        muxOptions.set("movflags", "+faststart");
        rc = avformat_write_header(m_output.get(), muxOptions.address());
        if (rc < 0)
            return fail(describe("Cannot write the output header", rc));

        m_packet.reset(av_packet_alloc());
        m_audioFrame.reset(av_frame_alloc());
        if (!m_packet || !m_audioFrame)
            return fail(QStringLiteral("Out of memory"));
        return {};
    }

    // width() and height() dereference the video encoder, so they may be called only when
    // hasVideo() is true.
    bool hasVideo() const { return m_videoEncoder != nullptr; }
    int width() const { return m_videoEncoder->width; }
    int height() const { return m_videoEncoder->height; }

    // The pts is the output frame index in the encoder's time base of 1/frame rate. Setting
    // pict_type to NONE keeps a frame type carried over from the source decoder from forcing the
    // encoder's choice.
    Result<void> writeVideo(AVFrame *frame, int64_t index)
    {
        frame->pts = index;
        frame->pict_type = AV_PICTURE_TYPE_NONE;
        const int rc = avcodec_send_frame(m_videoEncoder.get(), frame);
        if (rc < 0)
            return fail(describe("Cannot encode the video", rc));
        return drain(m_videoEncoder.get(), m_videoStream);
    }

    // Both planes go into the FIFO, which grows as needed. A short write counts as running out of
    // memory. Only whole encoder frames are encoded here; the rest waits for later audio or for
    // finish().
    Result<void> writeAudio(const float *left, const float *right, int64_t count)
    {
        void *planes[2] = {const_cast<float *>(left), const_cast<float *>(right)};
        if (av_audio_fifo_write(m_fifo.get(), planes, static_cast<int>(count)) < count)
            return fail(QStringLiteral("Out of memory"));
        return encodeQueuedAudio(false);
    }

    // Writes silence in blocks of at most 4096 from one shared buffer of zeros, which serves as
    // both the left and the right plane.
    Result<void> writeSilence(int64_t count)
    {
        static const std::vector<float> zeros(4096, 0.0f);
        while (count > 0) {
            const int64_t block = std::min<int64_t>(count, static_cast<int64_t>(zeros.size()));
            if (auto written = writeAudio(zeros.data(), zeros.data(), block); !written)
                return written;
            count -= block;
        }
        return {};
    }

    // The sequence is: encode the last partial audio frame, flush both encoders to the end, flush
    // the muxer's interleaving queue, write the trailer (which includes the faststart pass), then
    // close the file. A failure at any step leaves the output unfinished.
    Result<void> finish()
    {
        if (auto queued = encodeQueuedAudio(true); !queued)
            return queued;
        // A null frame tells each encoder to give out everything it still holds; drain then reads
        // until it reports the end.
        for (AVCodecContext *encoder : {m_videoEncoder.get(), m_audioEncoder.get()}) {
            if (!encoder)
                continue;
            const int rc = avcodec_send_frame(encoder, nullptr);
            if (rc < 0)
                return fail(describe("Cannot finish encoding", rc));
            if (auto drained =
                    drain(encoder, encoder == m_audioEncoder.get() ? m_audioStream : m_videoStream);
                !drained)
                return drained;
        }
        int rc = av_interleaved_write_frame(m_output.get(), nullptr);
        if (rc >= 0)
            rc = av_write_trailer(m_output.get());
        if (rc < 0)
            return fail(describe("Cannot finish the output file", rc));
        rc = avio_closep(&m_output->pb);
        if (rc < 0)
            return fail(describe("Cannot close the output file", rc));
        return {};
    }

private:
    Result<void> openVideoEncoder(const VideoFormat &video)
    {
        // The encoder is looked up by name, so FFmpeg's built-in or other H.264 encoders are never
        // chosen in its place.
        const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
        if (!codec)
            return fail(QStringLiteral("The H.264 encoder libx264 is missing"));
        m_videoEncoder.reset(avcodec_alloc_context3(codec));
        if (!m_videoEncoder)
            return fail(QStringLiteral("Out of memory"));
        AVCodecContext *enc = m_videoEncoder.get();
        enc->width = video.width;
        enc->height = video.height;
        // The frames handed in are always YUV420P in limited range; emitVideo converts any other
        // frame before it gets here.
        enc->pix_fmt = AV_PIX_FMT_YUV420P;
        enc->framerate = video.frameRate;
        // With a time base of 1/frame rate, a frame's pts is simply its output frame index;
        // writeVideo relies on that.
        enc->time_base = av_inv_q(video.frameRate);
        enc->sample_aspect_ratio = {1, 1};
        enc->color_range = AVCOL_RANGE_MPEG;
        enc->color_primaries = video.primaries;
        enc->color_trc = video.transfer;
        enc->colorspace = video.colorSpace;
        enc->thread_count = 0;
        if (m_output->oformat->flags & AVFMT_GLOBALHEADER)
            enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        ff::Dictionary options;
        options.set("preset", kVideoPreset);
        // Preset and quality factor come from render_settings.
        options.set("crf", QByteArray::number(kVideoCrf).constData());
        int rc = avcodec_open2(enc, codec, options.address());
        if (rc < 0)
            return fail(describe("Cannot open the H.264 encoder", rc));

        m_videoStream = avformat_new_stream(m_output.get(), nullptr);
        if (!m_videoStream)
            return fail(QStringLiteral("Out of memory"));
        rc = avcodec_parameters_from_context(m_videoStream->codecpar, enc);
        if (rc < 0)
            return fail(describe("Cannot set up the video stream", rc));
        // This time base is only a request: the muxer may change it in avformat_write_header,
        // which is why drain rescales every packet.
        m_videoStream->time_base = enc->time_base;
        m_videoStream->avg_frame_rate = video.frameRate;
        // Copies the source's rotation matrix byte for byte into the new stream's side data.
        if (video.displayMatrix) {
            uint8_t *side = av_stream_new_side_data(m_videoStream, AV_PKT_DATA_DISPLAYMATRIX,
                                                    sizeof(int32_t) * 9);
            if (!side)
                return fail(QStringLiteral("Out of memory"));
            std::copy_n(reinterpret_cast<const uint8_t *>(video.displayMatrix->data()),
                        sizeof(int32_t) * 9, side);
        }
        return {};
    }

    Result<void> openAudioEncoder()
    {
        // The AAC encoder takes planar float input at kAudioSampleRate with the default layout for
        // kAudioChannels channels; writeAudio always supplies two planes.
        const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!codec)
            return fail(QStringLiteral("The AAC encoder is missing"));
        m_audioEncoder.reset(avcodec_alloc_context3(codec));
        if (!m_audioEncoder)
            return fail(QStringLiteral("Out of memory"));
        AVCodecContext *enc = m_audioEncoder.get();
        enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
        enc->sample_rate = kAudioSampleRate;
        av_channel_layout_default(&enc->ch_layout, kAudioChannels);
        enc->bit_rate = kAudioBitRate;
        enc->time_base = {1, kAudioSampleRate};
        if (m_output->oformat->flags & AVFMT_GLOBALHEADER)
            enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        int rc = avcodec_open2(enc, codec, nullptr);
        if (rc < 0)
            return fail(describe("Cannot open the AAC encoder", rc));
        m_audioStream = avformat_new_stream(m_output.get(), nullptr);
        if (!m_audioStream)
            return fail(QStringLiteral("Out of memory"));
        rc = avcodec_parameters_from_context(m_audioStream->codecpar, enc);
        if (rc < 0)
            return fail(describe("Cannot set up the audio stream", rc));
        m_audioStream->time_base = enc->time_base;
        // The FIFO collects audio of any length between whole encoder frames; its starting size is
        // eight frames and it grows on write.
        m_fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, kAudioChannels, kAudioFrameSize * 8));
        if (!m_fifo)
            return fail(QStringLiteral("Out of memory"));
        return {};
    }

    // Cuts the FIFO into encoder frames and encodes them. Say frame_size is 1024 and the FIFO
    // holds 2500 samples: two frames go out and 452 samples stay. With `last`, those 452 go out as
    // one short final frame.
    Result<void> encodeQueuedAudio(bool last)
    {
        const int frameSize =
            m_audioEncoder->frame_size > 0 ? m_audioEncoder->frame_size : kAudioFrameSize;
        while (av_audio_fifo_size(m_fifo.get()) >= frameSize ||
               (last && av_audio_fifo_size(m_fifo.get()) > 0)) {
            const int count = std::min(frameSize, av_audio_fifo_size(m_fifo.get()));
            AVFrame *frame = m_audioFrame.get();
            // Each frame gets a new buffer after the unref, so data already handed to the encoder
            // is never written over.
            av_frame_unref(frame);
            frame->nb_samples = count;
            frame->format = AV_SAMPLE_FMT_FLTP;
            frame->sample_rate = kAudioSampleRate;
            int rc = av_channel_layout_copy(&frame->ch_layout, &m_audioEncoder->ch_layout);
            if (rc >= 0)
                rc = av_frame_get_buffer(frame, 0);
            if (rc < 0)
                return fail(describe("Cannot queue the audio", rc));
            if (av_audio_fifo_read(m_fifo.get(), reinterpret_cast<void **>(frame->data), count) <
                count)
                return fail(QStringLiteral("Cannot queue the audio"));
            // The audio pts is the running count of samples sent, in 1/kAudioSampleRate, so audio
            // timestamps never skip or repeat across pieces.
            frame->pts = m_audioSamples;
            m_audioSamples += count;
            rc = avcodec_send_frame(m_audioEncoder.get(), frame);
            if (rc < 0)
                return fail(describe("Cannot encode the audio", rc));
            if (auto drained = drain(m_audioEncoder.get(), m_audioStream); !drained)
                return drained;
        }
        return {};
    }

    // Moves every packet the encoder has ready into the muxer. EAGAIN means it needs more input
    // and EOF means it is fully flushed; both are success.
    Result<void> drain(AVCodecContext *encoder, AVStream *stream)
    {
        for (;;) {
            int rc = avcodec_receive_packet(encoder, m_packet.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return {};
            if (rc < 0)
                return fail(describe("Cannot encode", rc));
            // libx264 leaves durations unset; without one the last frame would have none.
            if (encoder == m_videoEncoder.get())
                m_packet->duration = 1;
            // Converts from the encoder's time base to the time base the muxer settled on for the
            // stream.
            av_packet_rescale_ts(m_packet.get(), encoder->time_base, stream->time_base);
            m_packet->stream_index = stream->index;
            rc = av_interleaved_write_frame(m_output.get(), m_packet.get());
            if (rc < 0)
                return fail(describe("Cannot write the output file", rc));
        }
    }

    ff::FormatOutputPtr m_output;
    ff::CodecContextPtr m_videoEncoder;
    ff::CodecContextPtr m_audioEncoder;
    AVStream *m_videoStream = nullptr;
    AVStream *m_audioStream = nullptr;
    ff::AudioFifoPtr m_fifo;
    ff::PacketPtr m_packet;
    ff::FramePtr m_audioFrame;
    // The pts of the next audio frame: samples sent to the encoder so far, across all pieces.
    int64_t m_audioSamples = 0;
};

// Renders one planned piece: its own demuxer and decoders, seeking to the keyframe before it.
class PieceRenderer
{
public:
    // Keeps references to the piece, the plan, the output, the source's sound clock slot and the
    // stop token, so all of them must outlive the renderer. renderEdit builds one renderer per
    // piece and runs it at once.
    PieceRenderer(const PlannedPiece &piece,
                  const Plan &plan,
                  OutputFile &output,
                  std::optional<AVRational> frameRate,
                  std::optional<ff::SoundClock> &sound,
                  std::atomic<double> *progress,
                  const std::stop_token &stop)
        : m_piece(piece), m_plan(plan), m_output(output), m_frameRate(frameRate), m_sound(sound),
          m_progress(progress), m_stop(stop)
    {}

    // Reads packets until both streams have their full count or the source ends. A packet of a
    // discarded stream, or of a stream already complete, is dropped. A stop request is checked
    // before each read. finish() then flushes the decoders and pads whatever the source did not
    // fill.
    Result<void> run(const QString &path)
    {
        if (auto opened = open(path); !opened)
            return opened;
        seek();
        while (!done()) {
            if (m_stop.stop_requested())
                return fail(QStringLiteral("cancelled"));
            const int rc = av_read_frame(m_input.get(), m_packet.get());
            if (rc == AVERROR_EOF)
                break;
            if (rc < 0)
                return fail(describe("Cannot read the media", rc));
            // A default Result<void> is success, so a packet that no branch takes is simply
            // dropped.
            Result<void> handled;
            if (m_packet->stream_index == m_videoIndex && !videoDone())
                handled = decodeVideo(m_packet.get());
            else if (m_packet->stream_index == m_audioIndex && !audioDone())
                handled = decodeAudio(m_packet.get());
            // The packet is unreffed before its result is checked, so it is empty again on every
            // path, including the early return.
            av_packet_unref(m_packet.get());
            if (!handled)
                return handled;
        }
        return finish();
    }

private:
    // Each piece opens its own demuxer. A decoder is opened only for a stream the piece needs:
    // video when the output has video and the piece has frames, audio when it has samples.
    Result<void> open(const QString &path)
    {
        auto input = ff::openLocalInput(path, m_stop);
        if (!input)
            return fail(input.error());
        m_input = std::move(*input);
        m_fileStart = fileStartSeconds(m_input.get());
        // When the start time is unknown this stays 0, matching fileStartSeconds.
        if (m_input->start_time != AV_NOPTS_VALUE)
            m_fileStartMicroseconds = m_input->start_time;
        m_packet.reset(av_packet_alloc());
        m_frame.reset(av_frame_alloc());
        m_held.reset(av_frame_alloc());
        if (!m_packet || !m_frame || !m_held)
            return fail(QStringLiteral("Out of memory"));

        if (m_output.hasVideo() && m_piece.frames > 0) {
            m_videoIndex = firstStream(m_input.get(), AVMEDIA_TYPE_VIDEO);
            if (m_videoIndex >= 0) {
                auto decoder = openDecoder(m_input->streams[m_videoIndex]);
                if (!decoder)
                    return fail(decoder.error());
                m_videoDecoder = std::move(*decoder);
            }
        }
        if (m_piece.samples > 0) {
            m_audioIndex = firstStream(m_input.get(), AVMEDIA_TYPE_AUDIO);
            if (m_audioIndex >= 0) {
                auto decoder = openDecoder(m_input->streams[m_audioIndex]);
                if (!decoder)
                    return fail(decoder.error());
                m_audioDecoder = std::move(*decoder);
                // The sound clock needs the audio stream's index, so it is set up only once that
                // stream's decoder is open.
                placeSound(path);
            }
        }
        // Discarding every other stream lets the demuxer skip their packets, and stops them from
        // showing up in run().
        for (unsigned i = 0; i < m_input->nb_streams; ++i) {
            if (static_cast<int>(i) != m_videoIndex && static_cast<int>(i) != m_audioIndex)
                m_input->streams[i]->discard = AVDISCARD_ALL;
        }
        if (m_frameRate)
            m_halfFrame = 0.5 * m_frameRate->den / m_frameRate->num;
        return {};
    }

    // The source's sound is placed as the decoder places it: by the placement its length was
    // measured with (one per source, for all its pieces).
    void placeSound(const QString &path)
    {
        // The slot is shared by every piece of the same source: the first piece measures the
        // sound, and later pieces reuse that clock.
        if (m_sound)
            return;
        auto length = ff::measureMediaLength(m_input.get(), path);
        // When the length cannot be measured, or has no placement for this stream, the clock is
        // built with an empty placement and no picture spans.
        m_sound =
            length && size_t(m_audioIndex) < length->soundPlacements.size()
                ? ff::SoundClock(path, m_audioIndex, length->soundPlacements[size_t(m_audioIndex)],
                                 length->pictureSpans)
                : ff::SoundClock(path, m_audioIndex, {}, {});
    }

    void seek()
    {
        // Example: a piece at 10.0 s with audio and 25/1 video seeks to 10.0 − 0.1 − 0.02 = 9.88
        // s. A target at or before 0 leaves the demuxer at the start.
        const double target =
            m_piece.sourceStart - (m_audioDecoder ? kAudioPrerollSeconds : 0.0) - m_halfFrame;
        if (target <= 0)
            return;
        // Seeks in the video stream when there is one, so the landing point is a video keyframe;
        // otherwise it seeks in the audio stream.
        const int index = m_videoIndex >= 0 ? m_videoIndex : m_audioIndex;
        if (index < 0)
            return;
        const AVStream *stream = m_input->streams[index];
        // Piece times count from the file start, while stream timestamps include it. For example,
        // a target of 9.88 s with a start time of 1.0 s seeks to 10.88 s, converted to the
        // stream's time base.
        const int64_t timestamp = av_rescale_q(std::llround((target + m_fileStart) * AV_TIME_BASE),
                                               AV_TIME_BASE_Q, stream->time_base);
        // A failed seek leaves the demuxer at the start: slower, still right.
        av_seek_frame(m_input.get(), index, timestamp, AVSEEK_FLAG_BACKWARD);
    }

    // A stream without a decoder is done from the start, so a piece whose source lacks that stream
    // ends on the other stream alone.
    bool videoDone() const { return !m_videoDecoder || m_videoOut >= m_piece.frames; }
    bool audioDone() const { return !m_audioDecoder || m_audioWritten >= m_piece.samples; }
    bool done() const { return videoDone() && audioDone(); }

    // Returns the frame's time in seconds from the file start: the best-effort timestamp, else the
    // pts, else NaN.
    double frameSeconds(const AVFrame *frame, AVRational timeBase) const
    {
        int64_t ts = frame->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE)
            ts = frame->pts;
        if (ts == AV_NOPTS_VALUE)
            return std::nan("");
        return static_cast<double>(ts) * av_q2d(timeBase) - m_fileStart;
    }

    // Whether the frame at `later` is farther from the time output frame `index` shows than
    // the frame before it, at `earlier`, so that no frame from `later` on is nearer: whether
    // the middle between the two lies before that time. Exact integer time, both sides
    // multiplied by every denominator, so a time exactly between two frames is always a tie,
    // never a rounding accident, and a tie goes to the later frame.
    bool passedNearestFor(int64_t earlier, int64_t later, int64_t index) const
    {
        __extension__ using Wide = __int128;
        const AVRational tb = m_input->streams[m_videoIndex]->time_base;
        const AVRational rate = *m_frameRate;
        // At 128 bits, a pts times a time base numerator times 10^6 times a rate numerator cannot
        // overflow.
        constexpr Wide kMicro = AV_TIME_BASE;
        // frame seconds = (pts * tb.num * 1e6 - start * tb.den) / (tb.den * 1e6)
        // output time  = (sourceGrid + index) * rate.den / rate.num
        const auto scaled = [&](int64_t pts) {
            return Wide{pts} * tb.num * kMicro - Wide{m_fileStartMicroseconds} * tb.den;
        };
        // Both the middle between the two frames and the output time are multiplied by 2 × tb.den
        // × 10^6 × rate.num, which leaves only integers. Example: tb 1/1000, start 0, 25/1, frames
        // at 0 and 40. For index 0 (0 s) the middle, 20 ms, lies after 0, so the result is true.
        // For index 1 (40 ms) the result is false, because 20 ms is not after 40 ms.
        const Wide middleTwice = (scaled(earlier) + scaled(later)) * rate.num;
        const Wide timeTwice = Wide{2} * (m_piece.sourceGrid + index) * rate.den * tb.den * kMicro;
        return middleTwice > timeTwice;
    }

    // ---- video ----

    Result<void> decodeVideo(const AVPacket *packet)
    {
        // A null packet flushes the decoder. EOF from a send after the flush is accepted, and so
        // is a damaged packet.
        int rc = avcodec_send_packet(m_videoDecoder.get(), packet);
        // A damaged packet is skipped, as a player would; the frame before it stands in.
        if (rc < 0 && rc != AVERROR_INVALIDDATA && rc != AVERROR_EOF)
            return fail(describe("Cannot decode the video", rc));
        for (;;) {
            rc = avcodec_receive_frame(m_videoDecoder.get(), m_frame.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return {};
            if (rc < 0)
                return fail(describe("Cannot decode the video", rc));
            auto placed = placeVideoFrame(m_frame.get());
            // placeVideoFrame may have moved the frame into m_held; the unref then acts on an
            // empty frame.
            av_frame_unref(m_frame.get());
            if (!placed)
                return placed;
        }
    }

    // Output frame k shows the source frame nearest to the piece start + k frames, the later of
    // two equally near. Frames arrive in time order, so once a frame lies farther from that time
    // than the one held before it, the held one is the nearest.
    Result<void> placeVideoFrame(AVFrame *frame)
    {
        const AVRational tb = m_input->streams[m_videoIndex]->time_base;
        // Frames keep the time the stream stamped; a frame without one is given the held frame's
        // time plus one output frame, or the file's start when no frame is held yet.
        int64_t pts = frame->best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE)
            pts = frame->pts;
        // A frame without a time follows the one before it by one output frame.
        if (pts == AV_NOPTS_VALUE)
            pts = m_hasHeld
                      ? m_heldPts +
                            av_rescale_q(1, AVRational{m_frameRate->den, m_frameRate->num}, tb)
                      : av_rescale_q(m_fileStartMicroseconds, AV_TIME_BASE_Q, tb);
        // The first frame is only held: for every time before it, it is the nearest there is
        // (a late-starting video shows its first frame from the piece's start).
        while (m_hasHeld && m_videoOut < m_piece.frames &&
               passedNearestFor(m_heldPts, pts, m_videoOut)) {
            if (auto written = emitVideo(m_held.get()); !written)
                return written;
        }
        // Once the piece is full, later frames are not held. m_held keeps the last frame the piece
        // used, which finish() repeats only if frames are still missing.
        if (m_videoOut < m_piece.frames) {
            av_frame_unref(m_held.get());
            av_frame_move_ref(m_held.get(), frame);
            m_heldPts = pts;
            m_hasHeld = true;
        }
        return {};
    }

    Result<void> emitVideo(AVFrame *source)
    {
        // A null source stands for a black frame. A frame in any other format, at any other size,
        // or in full range is converted into m_converted first.
        AVFrame *out = source;
        if (!source) {
            if (auto black = blackFrame(); !black)
                return black;
            out = m_converted.get();
        } else if (source->format != AV_PIX_FMT_YUV420P || source->width != m_output.width() ||
                   source->height != m_output.height() || source->color_range == AVCOL_RANGE_JPEG) {
            if (auto converted = convert(source); !converted)
                return converted;
            out = m_converted.get();
        }
        const int64_t index = m_piece.firstFrame + m_videoOut;
        if (auto written = m_output.writeVideo(out, index); !written)
            return written;
        ++m_videoOut;
        // With video, progress counts output frames; the audio path reports progress only when the
        // output has no video.
        if (m_progress && m_plan.totalFrames > 0)
            m_progress->store(static_cast<double>(index + 1) / m_plan.totalFrames,
                              std::memory_order_relaxed);
        // A source without audio: its silence follows the frames, so the two streams stay
        // interleaved in the file.
        if (!m_audioDecoder && m_videoDecoder) {
            // Silence is paced by frames: with 25 frames and 48,000 samples in the piece, each
            // frame brings the due amount up by 1920 samples. The integer division rounds down,
            // and the last frame reaches exactly m_piece.samples.
            const int64_t due = m_videoOut * m_piece.samples / m_piece.frames;
            return writeSilence(std::min(due, m_piece.samples) - m_audioWritten);
        }
        return {};
    }

    // One YUV420P buffer at the output size, allocated once per renderer. av_frame_make_writable
    // gives a new buffer whenever the encoder still holds a reference to the last one, so a frame
    // already sent is never changed.
    Result<void> prepareConverted()
    {
        if (!m_converted)
            m_converted.reset(av_frame_alloc());
        if (!m_converted)
            return fail(QStringLiteral("Out of memory"));
        AVFrame *frame = m_converted.get();
        if (!frame->buf[0]) {
            frame->format = AV_PIX_FMT_YUV420P;
            frame->width = m_output.width();
            frame->height = m_output.height();
            const int rc = av_frame_get_buffer(frame, 0);
            if (rc < 0)
                return fail(describe("Cannot convert the video", rc));
        }
        const int rc = av_frame_make_writable(frame);
        if (rc < 0)
            return fail(describe("Cannot convert the video", rc));
        return {};
    }

    void fillBlack(AVFrame *frame)
    {
        // Limited-range black: luma 16 and chroma 128. The chroma planes are half the size,
        // rounded up, as 4:2:0 stores them.
        const int chromaHeight = (frame->height + 1) / 2;
        for (int y = 0; y < frame->height; ++y)
            std::fill_n(frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0],
                        frame->width, uint8_t{16});
        for (int plane = 1; plane < 3; ++plane) {
            for (int y = 0; y < chromaHeight; ++y)
                std::fill_n(frame->data[plane] + static_cast<ptrdiff_t>(y) * frame->linesize[plane],
                            (frame->width + 1) / 2, uint8_t{128});
        }
    }

    Result<void> blackFrame()
    {
        if (auto ready = prepareConverted(); !ready)
            return ready;
        fillBlack(m_converted.get());
        // A black frame always has limited range, whatever the frame's previous contents were
        // tagged with.
        m_converted->color_range = AVCOL_RANGE_MPEG;
        return {};
    }

    // Scales to fit the output frame, keeping the picture's shape, centred on black.
    Result<void> convert(const AVFrame *source)
    {
        // Example: a 1080×1920 portrait source in a 1920×1080 output scales by min(1.78, 0.5625) =
        // 0.5625 to 608×1080. It is placed at left (1920 − 608) / 2 = 656, top 0, with black on
        // both sides.
        if (auto ready = prepareConverted(); !ready)
            return ready;
        AVFrame *out = m_converted.get();
        const int outW = out->width;
        const int outH = out->height;
        const double scale = std::min(static_cast<double>(outW) / source->width,
                                      static_cast<double>(outH) / source->height);
        const int fitW =
            std::clamp(static_cast<int>(std::lround(source->width * scale)) & ~1, 2, outW);
        const int fitH =
            std::clamp(static_cast<int>(std::lround(source->height * scale)) & ~1, 2, outH);
        const int left = ((outW - fitW) / 2) & ~1;
        const int top = ((outH - fitH) / 2) & ~1;
        // The scaler is rebuilt only when the source size, the source format or the fitted size
        // changes; the same source reuses it from frame to frame.
        if (!m_scaler || m_scalerKey != std::array<int, 5>{source->width, source->height,
                                                           source->format, fitW, fitH}) {
            m_scaler.reset(sws_getContext(
                source->width, source->height, static_cast<AVPixelFormat>(source->format), fitW,
                fitH, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr));
            if (!m_scaler)
                return fail(QStringLiteral("Cannot convert the video frames of this source"));
            m_scalerKey = {source->width, source->height, source->format, fitW, fitH};
            // A full-range source is converted to the limited range the encoder is set for: input
            // range 1, output range 0, with the other colour details left as they were.
            if (source->color_range == AVCOL_RANGE_JPEG) {
                int *inv = nullptr;
                int *table = nullptr;
                int srcRange = 0;
                int dstRange = 0;
                int brightness = 0;
                int contrast = 0;
                int saturation = 0;
                sws_getColorspaceDetails(m_scaler.get(), &inv, &srcRange, &table, &dstRange,
                                         &brightness, &contrast, &saturation);
                sws_setColorspaceDetails(m_scaler.get(), inv, 1, table, 0, brightness, contrast,
                                         saturation);
            }
        }
        // Black is needed only where the picture leaves the frame uncovered; a picture that fills
        // the frame overwrites every pixel.
        if (fitW != outW || fitH != outH)
            fillBlack(out);
        // The offsets use even left and top values, so the chroma offsets of half those values
        // stay exact.
        uint8_t *planes[4] = {
            out->data[0] + static_cast<ptrdiff_t>(top) * out->linesize[0] + left,
            out->data[1] + static_cast<ptrdiff_t>(top / 2) * out->linesize[1] + left / 2,
            out->data[2] + static_cast<ptrdiff_t>(top / 2) * out->linesize[2] + left / 2, nullptr};
        sws_scale(m_scaler.get(), source->data, source->linesize, 0, source->height, planes,
                  out->linesize);
        out->color_range = AVCOL_RANGE_MPEG;
        return {};
    }

    // ---- audio ----

    Result<void> decodeAudio(const AVPacket *packet)
    {
        // A damaged packet is skipped, as the decoder of the words skips it.
        int rc = avcodec_send_packet(m_audioDecoder.get(), packet);
        // A damaged packet is accepted on send, and a damaged-packet code on receive ends the loop
        // for this packet; decoding goes on with the next one.
        if (rc < 0 && rc != AVERROR_EOF && !ff::isDamagedPacket(rc))
            return fail(describe("Cannot decode the audio", rc));
        for (;;) {
            rc = avcodec_receive_frame(m_audioDecoder.get(), m_frame.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF || ff::isDamagedPacket(rc))
                return {};
            if (rc < 0)
                return fail(describe("Cannot decode the audio", rc));
            auto placed = resample(m_frame.get());
            av_frame_unref(m_frame.get());
            if (!placed)
                return placed;
        }
    }

    // Seconds on the output's rate that the samples converted since the last anchor, and those
    // the converter holds, take.
    double convertedSeconds() const
    {
        // Samples produced since the last anchor, plus those the converter still holds (counted at
        // the output rate), give the sound time covered since that anchor.
        const int64_t held =
            m_resampler ? swr_get_delay(m_resampler.get(), kAudioSampleRate) : int64_t{0};
        return static_cast<double>(m_resampled - m_anchorSample + held) / kAudioSampleRate;
    }

    // Each frame plays where the source's sound places it (see ff::SoundPlacement): the first
    // where the placement puts its time, each later one after the one before unless the
    // placement leaves silence between them. Between those, samples are counted, not re-read
    // from each frame's rounded timestamp.
    Result<void> resample(const AVFrame *frame)
    {
        // Places the frame on the source clock before converting it. The first frame of the piece
        // is anchored where the sound clock places its stamp. After that, silence the clock
        // inserts starts a new converter after that silence. A stamp that strays more than
        // kHoleSeconds from the counted time moves only the stamped origin, and output keeps
        // counting samples.
        const double stamped = frameSeconds(frame, m_input->streams[m_audioIndex]->time_base);
        if (!m_resampler) {
            if (!m_anchored) {
                m_anchored = true;
                const double at =
                    std::isnan(stamped)
                        ? m_fileStart
                        : m_sound->place(stamped + m_fileStart, m_piece.sourceStart + m_fileStart);
                // A frame without a stamp is anchored at the file start on both clocks.
                anchor(std::isnan(stamped) ? m_fileStart : stamped + m_fileStart, at);
            }
        } else if (!std::isnan(stamped)) {
            const double streamSeconds = stamped + m_fileStart;
            const double expected = m_streamOrigin + convertedSeconds();
            const double reached = m_placedOrigin + convertedSeconds();
            const double silence = m_sound->silenceBefore(streamSeconds, expected, reached);
            if (silence > 0) {
                // What the converter holds comes before the silence; a new one starts after it.
                if (auto tail = convertAudio(nullptr, 0); !tail)
                    return tail;
                m_resampler.reset();
                anchor(streamSeconds, reached + silence);
            } else if (std::abs(streamSeconds - expected) > ff::kHoleSeconds) {
                // Only the stamped origin moves, so later silenceBefore calls compare stamps with
                // times the decoder really uses; the placed timeline keeps its count, and no
                // samples are dropped or padded here.
                m_streamOrigin = streamSeconds - convertedSeconds();
            }
        }
        if (!m_resampler) {
            AVChannelLayout outLayout;
            av_channel_layout_default(&outLayout, kAudioChannels);
            AVChannelLayout inLayout{};
            if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
                av_channel_layout_default(&inLayout, frame->ch_layout.nb_channels);
            else
                av_channel_layout_copy(&inLayout, &frame->ch_layout);
            // Converts from the frame's own layout, format and rate to planar float at the
            // output's rate and channel count. It is built from the first frame after each anchor.
            auto resampler = ff::makeAudioConverter(
                inLayout, static_cast<AVSampleFormat>(frame->format), frame->sample_rate, outLayout,
                AV_SAMPLE_FMT_FLTP, kAudioSampleRate);
            av_channel_layout_uninit(&outLayout);
            av_channel_layout_uninit(&inLayout);
            if (!resampler)
                return fail(resampler.error());
            m_resampler = std::move(*resampler);
        }
        // Returns the converted samples through convertAudio and place().
        return convertAudio(const_cast<const uint8_t **>(frame->extended_data), frame->nb_samples);
    }

    // The next converted sample is the sound stamped `streamSeconds`, playing at `placed` (both
    // on the source's clock).
    void anchor(double streamSeconds, double placed)
    {
        m_streamOrigin = streamSeconds;
        m_placedOrigin = placed;
        m_anchorSample = m_resampled;
        m_skip = std::llround((m_piece.sourceStart - (placed - m_fileStart)) * kAudioSampleRate) +
                 m_resampled;
    }

    Result<void> convertAudio(const uint8_t **in, int inSamples)
    {
        // Room for all the converter can give out for this input. A null input with 0 samples
        // flushes what the converter still holds.
        const int capacity = swr_get_out_samples(m_resampler.get(), inSamples);
        if (capacity <= 0)
            return {};
        m_left.resize(static_cast<size_t>(capacity));
        m_right.resize(static_cast<size_t>(capacity));
        uint8_t *out[2] = {reinterpret_cast<uint8_t *>(m_left.data()),
                           reinterpret_cast<uint8_t *>(m_right.data())};
        const int produced = swr_convert(m_resampler.get(), out, capacity, in, inSamples);
        if (produced < 0)
            return fail(describe("Cannot convert the audio", produced));
        // The piece's index of the first sample produced; it is negative while the output is still
        // before the piece's start.
        const int64_t first = m_resampled - m_skip;
        m_resampled += produced;
        return place(first, produced);
    }

    // Places `count` resampled samples whose first one is sample `first` of the piece.
    Result<void> place(int64_t first, int64_t count)
    {
        const int64_t wanted = m_piece.samples;
        if (first > m_audioWritten) {
            if (auto padded = writeSilence(std::min(first, wanted) - m_audioWritten); !padded)
                return padded;
        }
        const int64_t begin = std::max(first, m_audioWritten);
        const int64_t end = std::min(first + count, wanted);
        if (end <= begin)
            return {};
        const int64_t offset = begin - first;
        if (auto written =
                m_output.writeAudio(m_left.data() + offset, m_right.data() + offset, end - begin);
            !written)
            return written;
        m_audioWritten = end;
        return audioAdvanced();
    }

    // Zero or negative counts write nothing, so callers may pass a plain difference.
    Result<void> writeSilence(int64_t count)
    {
        if (count <= 0)
            return {};
        if (auto written = m_output.writeSilence(count); !written)
            return written;
        m_audioWritten += count;
        return audioAdvanced();
    }

    Result<void> audioAdvanced()
    {
        // Without video, progress counts output samples of the whole plan.
        if (m_progress && !m_output.hasVideo() && m_plan.totalSamples > 0)
            m_progress->store(static_cast<double>(m_piece.firstSample + m_audioWritten) /
                                  m_plan.totalSamples,
                              std::memory_order_relaxed);
        // A source without video: black frames follow the audio, keeping the file interleaved.
        if (m_output.hasVideo() && !m_videoDecoder && m_audioDecoder && m_piece.samples > 0) {
            // Black frames are paced by audio, as silence is paced by frames in emitVideo, so the
            // muxer always gets both streams near the same time.
            const int64_t due = m_audioWritten * m_piece.frames / m_piece.samples;
            while (m_videoOut < std::min(due, m_piece.frames)) {
                if (auto written = emitVideo(nullptr); !written)
                    return written;
            }
        }
        return {};
    }

    // ---- end of the piece ----

    Result<void> finish()
    {
        if (m_videoDecoder && !videoDone()) {
            if (auto flushed = decodeVideo(nullptr); !flushed)
                return flushed;
        }
        if (m_audioDecoder && !audioDone()) {
            if (auto flushed = decodeAudio(nullptr); !flushed)
                return flushed;
            if (m_resampler) {
                if (auto tail = convertAudio(nullptr, 0); !tail)
                    return tail;
            }
        }
        // A source shorter than its piece (or without video or audio): its last frame stays up,
        // or black; the audio goes silent.
        while (m_output.hasVideo() && m_videoOut < m_piece.frames) {
            // Padding a long piece may take many frames, so a stop request is checked on each one.
            if (m_stop.stop_requested())
                return fail(QStringLiteral("cancelled"));
            if (auto written = emitVideo(m_hasHeld ? m_held.get() : nullptr); !written)
                return written;
        }
        return writeSilence(m_piece.samples - m_audioWritten);
    }

    const PlannedPiece &m_piece;
    const Plan &m_plan;
    OutputFile &m_output;
    std::optional<AVRational> m_frameRate;
    std::optional<ff::SoundClock> &m_sound;
    std::atomic<double> *m_progress;
    // A reference to the token renderEdit owns, which outlives every renderer.
    const std::stop_token &m_stop;

    ff::FormatInputPtr m_input;
    ff::CodecContextPtr m_videoDecoder;
    ff::CodecContextPtr m_audioDecoder;
    ff::PacketPtr m_packet;
    ff::FramePtr m_frame;
    ff::FramePtr m_held;
    ff::FramePtr m_converted;
    // The scaler is rebuilt whenever m_scalerKey, the frame size and format it was made for, no
    // longer matches.
    ff::ScalerPtr m_scaler;
    std::array<int, 5> m_scalerKey{};
    ff::ResamplerPtr m_resampler;
    int m_videoIndex = -1;
    int m_audioIndex = -1;
    double m_fileStart = 0;
    int64_t m_fileStartMicroseconds = 0;
    double m_halfFrame = 0;
    // The time of the held frame, in the stream's time base.
    int64_t m_heldPts = 0;
    bool m_hasHeld = false;
    // Output frames this piece has written, from 0 to m_piece.frames.
    int64_t m_videoOut = 0;
    // Converter output samples before the piece's start; see anchor().
    int64_t m_skip = 0;
    // Samples the converter has produced in this piece, counted across every re-anchor.
    int64_t m_resampled = 0;
    // Where the next converted sample is stamped and plays (see anchor()).
    bool m_anchored = false;
    int64_t m_anchorSample = 0;
    double m_streamOrigin = 0;
    double m_placedOrigin = 0;
    // Output samples this piece has written, counting silence; it never goes above
    // m_piece.samples.
    int64_t m_audioWritten = 0;
    std::vector<float> m_left;
    std::vector<float> m_right;
};

// A file beside the target that becomes the target only when the render succeeds.
class PendingOutput
{
public:
    // Creates a hidden ".name.XXXXXX.part" file in the target's own directory, so the later rename
    // stays on one file system. It is closed at once so FFmpeg can open it by name. Unless
    // commit() succeeds, QTemporaryFile removes it when this object goes away.
    Result<QString> create(const QString &target)
    {
        const QFileInfo info(target);
        m_target = info.absoluteFilePath();
        m_file.setFileTemplate(
            info.absoluteDir().filePath(QStringLiteral(".%1.XXXXXX.part").arg(info.fileName())));
        if (!m_file.open())
            return fail(QStringLiteral("Cannot write to %1: %2")
                            .arg(info.absolutePath(), m_file.errorString()));
        m_file.close();
        return m_file.fileName();
    }

    Result<void> commit()
    {
        // An ordinary file, as the user's other exports are, not the temporary file's 0600.
        m_file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                              QFileDevice::ReadGroup | QFileDevice::ReadOther);
        // std::rename moves the finished file onto the target path, replacing an existing file
        // where the platform allows it.
        if (std::rename(QFile::encodeName(m_file.fileName()).constData(),
                        QFile::encodeName(m_target).constData()) != 0)
            return fail(QStringLiteral("Cannot replace %1").arg(m_target));
        // Auto-removal is turned off only after the rename has succeeded. A failed rename leaves
        // the temporary file to be deleted with this object.
        m_file.setAutoRemove(false);
        return {};
    }

private:
    QString m_target;
    QTemporaryFile m_file;
};

} // namespace

FrameRate renderFrameRate(FrameRate stated)
{
    static const FrameRate kStandard[] = {{24000, 1001}, {24, 1},       {25, 1},
                                          {30000, 1001}, {30, 1},       {48, 1},
                                          {50, 1},       {60000, 1001}, {60, 1}};
    const auto value = [](FrameRate rate) { return static_cast<double>(rate.num) / rate.den; };
    const double statedValue = stated.num > 0 && stated.den > 0 ? value(stated) : 0.0;
    if (!(statedValue > 0.5 && statedValue <= 240))
        return {30, 1};
    FrameRate reduced;
    // Reduction keeps denominators at or below 10^6, so a fraction written over a large base
    // compares equal to the table entry.
    av_reduce(&reduced.num, &reduced.den, stated.num, stated.den, 1000000);
    // 24/1 lies within a thousandth of 24000/1001 too (in doubles just inside it): a stated
    // standard rate is that rate, whatever lies near it.
    if (std::find(std::begin(kStandard), std::end(kStandard), reduced) != std::end(kStandard))
        return reduced;
    // Phone recordings state rates like 29.98; the output runs at the standard rate they mean,
    // the nearest one where two are in reach (23.99 means 24, not 23.976).
    std::optional<FrameRate> nearest;
    double nearestDistance = 0.001;
    for (FrameRate standard : kStandard) {
        const double distance = std::abs(statedValue - value(standard)) / value(standard);
        if (distance < nearestDistance) {
            nearest = standard;
            nearestDistance = distance;
        }
    }
    return nearest.value_or(reduced);
}

// Each edge is rounded to the nearest grid unit. At 25/1, 1.00–2.01 s gives 25–50 (50.25 rounds to
// 50), and a next range 2.01–3.0 s of the same source, beginning at 50, merges into 25–75. Ranges
// that round to zero length are dropped, and an invalid grid gives no spans.
std::vector<GridSpan> gridSpans(const std::vector<KeptRange> &pieces, FrameRate grid)
{
    std::vector<GridSpan> spans;
    if (grid.num <= 0 || grid.den <= 0)
        return spans;
    for (const KeptRange &piece : pieces) {
        const double start = clampSeconds(piece.start);
        const double end = clampSeconds(piece.end);
        const int64_t begin = std::llround(start * grid.num / grid.den);
        const int64_t stop = std::llround(end * grid.num / grid.den);
        if (stop <= begin)
            continue;
        if (!spans.empty() && spans.back().source == piece.source && spans.back().end == begin)
            spans.back().end = stop;
        else
            spans.push_back({piece.source, begin, stop});
    }
    return spans;
}

Result<void>
renderEdit(const RenderRequest &request, std::atomic<double> *progress, std::stop_token stop)
{
    // The progress value may be null; when set, it starts at 0 and later holds the finished
    // fraction of the plan.
    if (progress)
        progress->store(0, std::memory_order_relaxed);
    for (const KeptRange &piece : request.pieces) {
        // Every piece's source index is checked before any work starts, because the renderers
        // index request.sources without checking.
        if (piece.source < 0 || piece.source >= request.sources.size())
            return fail(QStringLiteral("A piece names a source that does not exist"));
    }

    std::optional<VideoFormat> video;
    // An audio-only render opens no source for video and plans on the sample grid.
    if (!request.audioOnly) {
        auto found = firstVideoFormat(request.sources, stop);
        if (!found)
            return fail(found.error());
        video = *found;
    }
    const std::optional<AVRational> frameRate =
        video ? std::optional<AVRational>(video->frameRate) : std::nullopt;
    const Plan plan = makePlan(request.pieces, frameRate);
    // Pieces that all round to nothing leave nothing to write, and the render fails before any
    // file is created.
    if (plan.pieces.empty())
        return fail(QStringLiteral("Nothing is left to render"));

    PendingOutput pending;
    auto temporary = pending.create(request.outputPath);
    if (!temporary)
        return fail(temporary.error());

    OutputFile output;
    if (auto opened = output.open(*temporary, request.audioOnly, video); !opened)
        return opened;
    // One sound-clock slot per source, filled by the first piece of that source and kept for all
    // its pieces.
    std::vector<std::optional<ff::SoundClock>> sounds(size_t(request.sources.size()));
    for (const PlannedPiece &piece : plan.pieces) {
        PieceRenderer renderer(piece, plan, output, frameRate, sounds[size_t(piece.source)],
                               progress, stop);
        // Pieces are rendered one after the other into the same output, in plan order; the first
        // failure ends the render, and the pending file is then removed.
        if (auto rendered = renderer.run(request.sources[piece.source]); !rendered)
            return rendered;
    }
    // A stop may have cut a read short in a way that looks like the end of a source: a
    // stopped render is never committed.
    if (stop.stop_requested())
        return fail(QStringLiteral("Stopped"));
    // Only a finished file with its trailer written is renamed onto the target.
    if (auto finished = output.finish(); !finished)
        return finished;
    return pending.commit();
}

} // namespace vellora
