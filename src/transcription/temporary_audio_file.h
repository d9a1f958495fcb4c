#pragma once

// A temporary audio file of the transcription roads: created in the temporary folder with mode
// 0600 under a given name prefix, and removed when its owner goes away, unless released to a
// new owner. Move-only; any thread.

#include "platform/result.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace vellora {

class TemporaryAudioFile
{
public:
    // Creates an empty file named `prefix` + a new random UUID (upper case, with hyphens) +
    // ".m4a" in the temporary folder, exclusively and with mode 0600.
    static Result<TemporaryAudioFile> create(const QString &prefix);
    // Takes ownership of an existing file.
    static TemporaryAudioFile adopt(QString path);

    TemporaryAudioFile() = default;
    TemporaryAudioFile(TemporaryAudioFile &&other) noexcept;
    TemporaryAudioFile &operator=(TemporaryAudioFile &&other) noexcept;
    TemporaryAudioFile(const TemporaryAudioFile &) = delete;
    TemporaryAudioFile &operator=(const TemporaryAudioFile &) = delete;
    ~TemporaryAudioFile();

    const QString &path() const { return m_path; }
    bool isEmpty() const { return m_path.isEmpty(); }
    // Hands the file to a new owner; it is no longer removed here.
    QString release();
    // Removes the file now.
    void remove();

private:
    explicit TemporaryAudioFile(QString path) : m_path(std::move(path)) {}
    QString m_path;
};

inline constexpr char kCombinedAudioPrefix[] = "whisperx_combined_";
inline constexpr char kLowBandwidthAudioPrefix[] = "whisperx_lowband_";

// Removes the files of the temporary folder named like a TemporaryAudioFile with one of
// `prefixes`, owned by this user and last written before `before`: files of an earlier run that
// ended before it could remove them. Returns how many went. Any thread; it touches the disk.
int removeTemporaryAudioFilesOlderThan(const QStringList &prefixes, const QDateTime &before);

} // namespace vellora
