#pragma once

// The application's resources, compiled into the program: the logo and the connector guide's
// screenshots. Safe to call from any thread; each image is loaded once, on first use.

#include <QImage>
#include <QString>

namespace vellora {

// Where the resources live in the Qt resource system.
inline constexpr char kResourceRoot[] = ":/vellora";

// The logo "vellora-logo" of type "png"; a null image when it cannot be read, in which case
// views show no logo.
const QImage &velloraLogo();

// The path of the resource `name` of type `type`, or an empty string when there is none.
QString resourcePath(const QString &name, const QString &type);

} // namespace vellora
