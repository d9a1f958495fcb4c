// The classification of the transcription server's answers on damaged bodies, for each kind of
// status the server sends.

#include "fuzz_support.h"
#include "transcription/server_result.h"

#include <QByteArray>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vellora::fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace vellora;
    const QByteArray body(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    for (int status : {200, 202, 401, 404, 500})
        (void)classifyResultAnswer(std::nullopt, status, true, body);
    return 0;
}
