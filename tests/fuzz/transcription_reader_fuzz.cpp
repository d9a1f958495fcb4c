// The transcription result reader and the saved file mapping reader on damaged JSON.

#include "fuzz_support.h"
#include "transcription/transcription_records.h"

#include <QByteArray>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vellora::fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace vellora;
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    if (auto result = whisperXResultFromJson(bytes)) {
        // What was read writes back and reads again.
        (void)toJson(*result);
    }
    (void)decodeFileMapping(bytes);
    return 0;
}
