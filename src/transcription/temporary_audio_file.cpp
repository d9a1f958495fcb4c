#include "transcription/temporary_audio_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>

#include <unistd.h>
#include <utility>

namespace vellora {

Result<TemporaryAudioFile> TemporaryAudioFile::create(const QString &prefix)
{
    // A new random UUID makes the name; the file is created here and now, never an existing file
    // or a link someone placed under that name, and is readable by the user alone. A taken name
    // is not retried for ever: random UUIDs that collide mean something else is wrong.
    constexpr int kAttempts = 4;
    QString error;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        QFile file(QDir(QDir::tempPath())
                       .filePath(prefix +
                                 QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() +
                                 QStringLiteral(".m4a")));
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                      QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            return TemporaryAudioFile(file.fileName());
        error = file.errorString();
    }
    return fail(QStringLiteral("Cannot create a temporary file: %1").arg(error));
}

TemporaryAudioFile TemporaryAudioFile::adopt(QString path)
{
    return TemporaryAudioFile(std::move(path));
}

TemporaryAudioFile::TemporaryAudioFile(TemporaryAudioFile &&other) noexcept
    : m_path(std::exchange(other.m_path, QString()))
{}

TemporaryAudioFile &TemporaryAudioFile::operator=(TemporaryAudioFile &&other) noexcept
{
    if (this != &other) {
        remove();
        m_path = std::exchange(other.m_path, QString());
    }
    return *this;
}

TemporaryAudioFile::~TemporaryAudioFile()
{
    remove();
}

QString TemporaryAudioFile::release()
{
    return std::exchange(m_path, QString());
}

void TemporaryAudioFile::remove()
{
    if (!m_path.isEmpty())
        QFile::remove(std::exchange(m_path, QString()));
}

} // namespace vellora

namespace vellora {

int removeTemporaryAudioFilesOlderThan(const QStringList &prefixes, const QDateTime &before)
{
    static const QRegularExpression uuidName(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.m4a$"));
    QStringList filters;
    for (const QString &prefix : prefixes)
        filters.append(prefix + QStringLiteral("*.m4a"));
    int removed = 0;
    const QFileInfoList entries =
        QDir(QDir::tempPath()).entryInfoList(filters, QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &entry : entries) {
        QString rest = entry.fileName();
        for (const QString &prefix : prefixes) {
            if (rest.startsWith(prefix)) {
                rest = rest.mid(prefix.size());
                break;
            }
        }
        // Only plain files of this user with our names: never a link, never another's file.
        if (entry.isSymLink() || entry.ownerId() != ::getuid() ||
            !uuidName.match(rest).hasMatch() || entry.lastModified() >= before)
            continue;
        if (QFile::remove(entry.filePath()))
            ++removed;
    }
    return removed;
}

} // namespace vellora
