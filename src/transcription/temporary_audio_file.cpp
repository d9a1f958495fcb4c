#include "transcription/temporary_audio_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryFile>

#include <utility>

namespace vellora {

Result<TemporaryAudioFile> TemporaryAudioFile::create(const QString &prefix)
{
    QTemporaryFile file(QDir(QDir::tempPath()).filePath(prefix + QStringLiteral("XXXXXX.m4a")));
    if (!file.open())
        return fail(QStringLiteral("Cannot create a temporary file: %1").arg(file.errorString()));
    file.setAutoRemove(false);
    return TemporaryAudioFile(file.fileName());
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
