/*
 * Wraps one QSettings and makes its reads strict: each getter accepts only the variant types it
 * knows, parses text in the C locale, and otherwise returns nullopt. Numbers are written as
 * C-locale text, which the getters' text branches read back. Every setter and remove() then emits
 * valueChanged with the key.
 */
#include "platform/settings.h"

#include <QLocale>
#include <QMetaType>
#include <QVariant>

namespace vellora {

// QSettings picks its native format and location for organisation and application "Vellora".
Settings::Settings() : m_settings(std::make_unique<QSettings>("Vellora", "Vellora")) {}

Settings::Settings(const QString &filePath)
    : m_settings(std::make_unique<QSettings>(filePath, QSettings::IniFormat))
{}

bool Settings::contains(const QString &key) const
{
    return m_settings->contains(key);
}

QStringList Settings::allKeys() const
{
    return m_settings->allKeys();
}

std::optional<bool> Settings::boolValue(const QString &key) const
{
    const QVariant v = m_settings->value(key);
    // Only a Bool variant or the exact texts "true" and "false" count; "1" or "yes" gives nullopt.
    if (v.typeId() == QMetaType::Bool)
        return v.toBool();
    // The INI back end hands every value back as text.
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString();
        if (s == QLatin1String("true"))
            return true;
        if (s == QLatin1String("false"))
            return false;
    }
    return std::nullopt;
}

std::optional<double> Settings::doubleValue(const QString &key) const
{
    const QVariant v = m_settings->value(key);
    // Float and integer variants are widened; a Bool or any other type gives nullopt, so a stored
    // true never reads as 1.0.
    switch (v.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::LongLong:
        return v.toDouble();
    case QMetaType::QString: {
        bool ok = false;
        // The C locale parses "2.5" but rejects "2,5", whatever the user's locale.
        const double d = QLocale::c().toDouble(v.toString(), &ok);
        if (ok)
            return d;
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

std::optional<qint64> Settings::intValue(const QString &key) const
{
    const QVariant v = m_settings->value(key);
    switch (v.typeId()) {
    // A Double variant falls to the default case, and text such as "2.5" fails to parse, so a
    // fraction is never truncated to an integer.
    case QMetaType::Int:
    case QMetaType::LongLong:
        return v.toLongLong();
    case QMetaType::QString: {
        bool ok = false;
        const qint64 i = QLocale::c().toLongLong(v.toString(), &ok);
        if (ok)
            return i;
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

std::optional<QString> Settings::stringValue(const QString &key) const
{
    const QVariant v = m_settings->value(key);
    // There is no conversion: a value of any other type gives nullopt rather than its text.
    if (v.typeId() == QMetaType::QString)
        return v.toString();
    return std::nullopt;
}

std::optional<QByteArray> Settings::dataValue(const QString &key) const
{
    const QVariant v = m_settings->value(key);
    if (v.typeId() == QMetaType::QByteArray)
        return v.toByteArray();
    return std::nullopt;
}

void Settings::setBool(const QString &key, bool value)
{
    m_settings->setValue(key, value);
    emit valueChanged(key);
}

void Settings::setDouble(const QString &key, double value)
{
    // Stored as C-locale text so that the file reads back the same in every locale.
    m_settings->setValue(key, QLocale::c().toString(value, 'g', 17));
    emit valueChanged(key);
}

void Settings::setInt(const QString &key, qint64 value)
{
    // Stored as text, like setDouble, so that intValue's QString branch reads it back.
    m_settings->setValue(key, QString::number(value));
    emit valueChanged(key);
}

void Settings::setString(const QString &key, const QString &value)
{
    m_settings->setValue(key, value);
    emit valueChanged(key);
}

void Settings::setData(const QString &key, const QByteArray &value)
{
    m_settings->setValue(key, value);
    emit valueChanged(key);
}

void Settings::remove(const QString &key)
{
    // Announced even when the key was absent.
    m_settings->remove(key);
    emit valueChanged(key);
}

void Settings::sync()
{
    m_settings->sync();
}

QString Settings::filePath() const
{
    return m_settings->fileName();
}

} // namespace vellora
