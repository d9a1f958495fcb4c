#pragma once

// The user's preferences, stored through QSettings under the organisation and application
// "Vellora". Reads are strict: a stored value that is not a well-formed boolean or number counts
// as missing, so a hand-edited or foreign entry falls back to the default instead of becoming
// 0 or false. Used on the main thread; the credential store, not this, holds secrets. Every write
// through this object announces its key, so views bound to a preference follow it.

#include <QByteArray>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace vellora {

class Settings : public QObject
{
    Q_OBJECT

public:
    // The user's settings file.
    Settings();
    // A settings file of its own at `filePath` (INI format); tests use this.
    explicit Settings(const QString &filePath);

    Settings(const Settings &) = delete;
    Settings &operator=(const Settings &) = delete;

    bool contains(const QString &key) const;
    // Every key stored, groups spelled out ("group/key").
    QStringList allKeys() const;
    std::optional<bool> boolValue(const QString &key) const;
    std::optional<double> doubleValue(const QString &key) const;
    std::optional<qint64> intValue(const QString &key) const;
    std::optional<QString> stringValue(const QString &key) const;
    std::optional<QByteArray> dataValue(const QString &key) const;

    void setBool(const QString &key, bool value);
    void setDouble(const QString &key, double value);
    void setInt(const QString &key, qint64 value);
    void setString(const QString &key, const QString &value);
    void setData(const QString &key, const QByteArray &value);
    void remove(const QString &key);

    // Writes pending changes to disk.
    void sync();

    // The file behind these settings. Another thread opens its own Settings on it, since one
    // instance must not be used from two threads.
    QString filePath() const;

signals:
    // Emitted after `key` was written or removed through this object.
    void valueChanged(const QString &key);

private:
    std::unique_ptr<QSettings> m_settings;
};

} // namespace vellora
