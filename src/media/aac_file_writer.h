#pragma once

// Encodes mono PCM to AAC with FFmpeg's native encoder and writes it to an MPEG-4 audio file
// (M4A). Used by one thread at a time; the file is complete only after finish() succeeded.

#include "platform/result.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <span>

namespace vellora {

struct AacFileWriterOptions
{
    int sampleRate = 44100;
    // Bits per second the encoder aims at.
    int bitRate = 96000;
};

class AacFileWriter
{
public:
    // Creates (or truncates) the file at `path`; the container follows the extension (".m4a",
    // ".mp4").
    static Result<std::unique_ptr<AacFileWriter>> create(const QString &path,
                                                         const AacFileWriterOptions &options);
    ~AacFileWriter();
    AacFileWriter(const AacFileWriter &) = delete;
    AacFileWriter &operator=(const AacFileWriter &) = delete;

    // Appends samples at the writer's rate, in [-1, 1].
    Result<void> write(std::span<const float> samples);
    Result<void> writeSilence(int64_t frames);
    // Encodes what is pending and completes the file. No writes afterwards.
    Result<void> finish();

    int64_t framesWritten() const;
    // The libav code of the last failure, 0 when there was none.
    int lastErrorCode() const;

private:
    struct Impl;
    explicit AacFileWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace vellora
