#include "fuzz_support.h"

#include <QDir>
#include <QFile>
#include <QtGlobal>

// The targets drive our media layer only; FFmpeg's header is included here solely to quieten
// its log.
extern "C" {
#include <libavutil/log.h>
}

#include <unistd.h>

namespace vellora::fuzz {

void silenceLogs()
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    av_log_set_level(AV_LOG_QUIET);
}

QString writeScratchFile(const uint8_t *data, size_t size)
{
    static const QString path =
        QDir::temp().filePath(QStringLiteral("vellora-fuzz-%1.bin").arg(::getpid()));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write the scratch file %s", qPrintable(path));
    file.write(reinterpret_cast<const char *>(data), static_cast<qint64>(size));
    return path;
}

} // namespace vellora::fuzz
