/*
 * Installs the program's translator on the application at most once and gives counted texts their
 * plural form through QCoreApplication::translate under one fixed context.
 */
#include "platform/texts.h"

#include "platform/log.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTranslator>

#include <limits>

namespace vellora::Texts {

namespace {

constexpr char kContext[] = "Vellora";
constexpr char kFolder[] = ":/vellora/texts";

} // namespace

bool install(QCoreApplication &app)
{
    // Installed once: a second translator would only shadow the first.
    if (app.findChild<QTranslator *>(QStringLiteral("velloraTexts"), Qt::FindDirectChildrenOnly))
        return true;
    auto *translator = new QTranslator(&app);
    translator->setObjectName(QStringLiteral("velloraTexts"));
    if (!translator->load(QLocale(), QStringLiteral("vellora"), QStringLiteral("_"),
                          QString::fromLatin1(kFolder)) &&
        !translator->load(QStringLiteral("vellora_en"), QString::fromLatin1(kFolder))) {
        qCWarning(Log::app, "The program's texts could not be loaded from %s", kFolder);
        // Deleting it also drops the named child, so a later install tries again instead of
        // finding this unloaded translator and returning true.
        delete translator;
        return false;
    }
    app.installTranslator(translator);
    return true;
}

QString countText(const char *text, qsizetype count)
{
    // translate takes an int: a count of 3000000000 is clamped to 2147483647 instead of wrapping.
    const int n = static_cast<int>(std::min<qsizetype>(count, std::numeric_limits<int>::max()));
    return QCoreApplication::translate(kContext, text, nullptr, n);
}

} // namespace vellora::Texts
