/*
 * Builds libswresample converters from one channel layout, sample format and rate to another.
 * makeAudioConverter first tries the input layout as given. If that fails and the layout has a
 * known order, it retries with the same channel count in no known order. For such a layout,
 * makeConverterFor supplies its own equal-weight mix matrix when the channel counts differ, and
 * applies an optional gain cap before initialising.
 */
#include "media/ff/audio_convert.h"

#include "media/ff/ff_error.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <vector>

namespace vellora::ff {

namespace {

Result<ResamplerPtr> makeConverterFor(AVChannelLayout &inLayout,
                                      AVSampleFormat inFormat,
                                      int inRate,
                                      AVChannelLayout &outLayout,
                                      AVSampleFormat outFormat,
                                      int outRate,
                                      double mixGainLimit)
{
    SwrContext *raw = nullptr;
    int rc = swr_alloc_set_opts2(&raw, &outLayout, outFormat, outRate, &inLayout, inFormat, inRate,
                                 0, nullptr);
    ResamplerPtr converter(raw);
    // Channels in no known layout have no rule for a mix down: each output channel takes them
    // all at equal weights.
    const int inChannels = inLayout.nb_channels;
    if (rc >= 0 && inLayout.order == AV_CHANNEL_ORDER_UNSPEC &&
        inChannels != outLayout.nb_channels) {
        // One row per output channel, each with inChannels weights of 1/inChannels: 6 inputs to 2
        // outputs gives 12 entries of about 0.1667, so each output is the plain average.
        const std::vector<double> matrix(static_cast<size_t>(inChannels) *
                                             static_cast<size_t>(outLayout.nb_channels),
                                         1.0 / inChannels);
        // The stride is inChannels because each row holds one output channel's weights; the matrix
        // must be set before swr_init.
        rc = swr_set_matrix(converter.get(), matrix.data(), inChannels);
    }
    // The cap is set before swr_init, which builds the mix from the options already set.
    if (rc >= 0 && mixGainLimit > 0)
        rc = av_opt_set_double(converter.get(), "rematrix_maxval", mixGainLimit, 0);
    if (rc >= 0)
        rc = swr_init(converter.get());
    if (rc < 0)
        return fail(QStringLiteral("Cannot convert the audio: %1").arg(errorString(rc)));
    return converter;
}

} // namespace

Result<ResamplerPtr> makeAudioConverter(AVChannelLayout &inLayout,
                                        AVSampleFormat inFormat,
                                        int inRate,
                                        AVChannelLayout &outLayout,
                                        AVSampleFormat outFormat,
                                        int outRate,
                                        double mixGainLimit)
{
    auto converter =
        makeConverterFor(inLayout, inFormat, inRate, outLayout, outFormat, outRate, mixGainLimit);
    // A layout already in no known order would be retried unchanged, so its first result is final.
    if (converter || inLayout.order == AV_CHANNEL_ORDER_UNSPEC)
        return converter;
    // Only the channel count is kept, so makeConverterFor takes its equal-weight path whenever the
    // output count differs.
    AVChannelLayout plain{};
    plain.order = AV_CHANNEL_ORDER_UNSPEC;
    plain.nb_channels = inLayout.nb_channels;
    return makeConverterFor(plain, inFormat, inRate, outLayout, outFormat, outRate, mixGainLimit);
}

} // namespace vellora::ff
