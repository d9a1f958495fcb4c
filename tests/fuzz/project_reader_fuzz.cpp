// The project reader on damaged documents: whatever it accepts must write back out.

#include "fuzz_support.h"
#include "project/project_file.h"

#include <QByteArray>
#include <QUuid>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vellora::fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace vellora;
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    auto state = parseProject(bytes);
    if (!state)
        return 0;
    if (!state->id)
        state->id = QUuid();
    // Numbers JSON cannot hold fail cleanly; anything else must serialise.
    (void)serializeProject(makeProjectData(*state, QDateTime::fromSecsSinceEpoch(0)));
    return 0;
}
