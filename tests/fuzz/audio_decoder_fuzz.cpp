// The audio readers on damaged files: the loudness envelope (probe, decode, envelope) and a
// decode to the recogniser's format. Work and memory must stay bounded by the input's size.

#include "fuzz_support.h"
#include "media/audio_decoder.h"
#include "media/loudness_envelope.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vellora::fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace vellora;
    const QString path = fuzz::writeScratchFile(data, size);
    (void)measureLoudnessEnvelope(path, 100);
    AudioDecodeOptions options;
    options.format = {16000, 1, PcmSampleFormat::S16};
    (void)decodeAudio(path, options, [](std::span<const uint8_t>, int64_t) {});
    return 0;
}
