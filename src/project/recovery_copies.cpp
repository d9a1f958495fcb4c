/*
 * Writes an edit as a recovery copy into a Recovery folder under the application's data location,
 * finds the newest usable copy, and moves a copy into a projects folder. writeRecoveryCopy
 * reserves a free name by creating an empty file exclusively, then writes the serialized project
 * over it. newestRecoveryCopy skips empty files, because those are reserved names whose write
 * never ended.
 */
#include "project/recovery_copies.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace vellora {

namespace {

// The ending is stripped only when text remains before it, so "Talk.vellora" gives "Talk" but a
// bare ".vellora" stays as it is. An empty name becomes "Untitled Project".
QString projectStem(const QString &fileName)
{
    for (const QLatin1String ending : {QLatin1String(".vellora.json"), QLatin1String(".vellora")}) {
        if (fileName.endsWith(ending) && fileName.size() > ending.size())
            return fileName.chopped(ending.size());
    }
    return fileName.isEmpty() ? QStringLiteral("Untitled Project") : fileName;
}

QString projectFileName(const QString &stem)
{
    return stem + QLatin1Char('.') + QLatin1String(kProjectFileExtension);
}

// A dangling symbolic link counts as taken: exists() follows the link and reports false, so
// isSymLink() catches it.
bool pathIsTaken(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

} // namespace

QString recoveryFolder()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("Recovery"));
}

Result<QString> writeRecoveryCopy(const ProjectState &state, const QString &fileName)
{
    const QString folder = recoveryFolder();
    if (!QDir().mkpath(folder))
        return fail(
            QStringLiteral("Could not make the folder %1.").arg(QDir::toNativeSeparators(folder)));
    const Result<QByteArray> bytes =
        serializeProject(makeProjectData(state, QDateTime::currentDateTimeUtc()));
    if (!bytes)
        return fail(bytes.error());
    // The name is taken by making the file, so that two instances ending at once never write
    // the same copy; the write then replaces the empty file whole.
    const QString stem = projectStem(fileName);
    QString path;
    // Tries "Stem", then "Stem 2", "Stem 3"; for example, with "Talk" already present, n=2
    // reserves "Talk 2". The loop ends only by reserving a name or by failing on a name that
    // nothing holds.
    for (int n = 1;; ++n) {
        path = QDir(folder).filePath(
            projectFileName(n == 1 ? stem : stem + QLatin1Char(' ') + QString::number(n)));
        QFile reserved(path);
        if (reserved.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            break;
        // The exclusive open failed with no file in the way, so the cause is not a name clash, and
        // trying further names would not help.
        if (!pathIsTaken(path))
            return fail(QStringLiteral("Could not write %1: %2")
                            .arg(QDir::toNativeSeparators(path), reserved.errorString()));
    }
    if (const Result<void> written = writeProjectFile(path, *bytes); !written) {
        // The reserved file goes too, so that no empty or partial copy remains.
        QFile::remove(path);
        return fail(written.error());
    }
    return path;
}

std::optional<QString> newestRecoveryCopy()
{
    // QDir::Time sorts by modification time, newest first.
    const QFileInfoList copies =
        QDir(recoveryFolder())
            .entryInfoList({QStringLiteral("*.") + QLatin1String(kProjectFileExtension)},
                           QDir::Files, QDir::Time);
    for (const QFileInfo &copy : copies) {
        // An empty file is a name taken by a write that never ended.
        if (copy.size() > 0)
            return copy.absoluteFilePath();
    }
    return std::nullopt;
}

Result<QString> restoreRecoveryCopy(const QString &path, const QString &projectsFolder)
{
    const QString stem = projectStem(QFileInfo(path).fileName());
    const QDir folder(projectsFolder);
    QString target = folder.filePath(projectFileName(stem + QStringLiteral(" (recovered)")));
    // For example, with "Talk (recovered)" taken, the copy goes to "Talk (recovered 2)", then
    // "Talk (recovered 3)".
    for (int n = 2; pathIsTaken(target); ++n)
        target = folder.filePath(projectFileName(stem + QStringLiteral(" (recovered %1)").arg(n)));
    // Never over an existing file; across disks the copy is whole before the original goes.
    QFile copy(path);
    if (!copy.rename(target))
        return fail(QStringLiteral("Could not move %1 to %2: %3")
                        .arg(QDir::toNativeSeparators(path), QDir::toNativeSeparators(target),
                             copy.errorString()));
    return target;
}

} // namespace vellora
