#include "model/resources.h"

#include <QFile>

namespace vellora {

QString resourcePath(const QString &name, const QString &type)
{
    const QString path = QStringLiteral("%1/%2.%3").arg(QLatin1String(kResourceRoot), name, type);
    return QFile::exists(path) ? path : QString();
}

const QImage &velloraLogo()
{
    // Function-local statics are initialised once, also under concurrent first use.
    static const QImage logo = [] {
        const QString path = resourcePath(QStringLiteral("vellora-logo"), QStringLiteral("png"));
        return path.isEmpty() ? QImage() : QImage(path);
    }();
    return logo;
}

} // namespace vellora
