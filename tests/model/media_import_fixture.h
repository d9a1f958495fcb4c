#pragma once

// A state object with a scripted desktop and helpers that make real media files with a given
// recording date, for the import and loudness-analysis tests. Main thread.

#include "platform/notification_bus.h"
#include "state/vellora_view_model.h"
#include "support/media_factory.h"
#include "support/media_import_wait.h"
#include "support/scripted_desktop_services.h"
#include "support/test_util.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vellora::test {

class MediaImportFixture : public ::testing::Test
{
protected:
    TempSettings temp;
    NotificationBus bus;
    ScriptedDesktopServices desktop;
    QTemporaryDir dir;
    std::unique_ptr<VelloraViewModel> model = makeModel();

    std::unique_ptr<VelloraViewModel> makeModel()
    {
        VelloraViewModel::Timings timings;
        timings.editedDurationDebounce = std::chrono::milliseconds(20);
        return std::make_unique<VelloraViewModel>(temp.settings(), bus, desktop, timings);
    }

    QUrl url(const QString &name) const { return QUrl::fromLocalFile(dir.filePath(name)); }

    // Lossless audio in Matroska from a lavfi source, tagged with `date` unless it is empty.
    QString audio(const QString &name, const QString &source, const QString &date = {})
    {
        QStringList args{"-f", "lavfi", "-i", source, "-c:a", "flac"};
        if (!date.isEmpty())
            args << "-metadata"
                 << "creation_time=" + date;
        return makeMedia(dir.filePath(name), args);
    }

    // A 440 Hz tone of `seconds`.
    QString tone(const QString &name, double seconds, const QString &date = {})
    {
        return audio(
            name, QStringLiteral("sine=frequency=440:sample_rate=44100:duration=%1").arg(seconds),
            date);
    }

    // A tone of `seconds` with digital silence from `quietFrom` to `quietTo`.
    QString toneWithPause(const QString &name,
                          double seconds,
                          double quietFrom,
                          double quietTo,
                          const QString &date = {})
    {
        return audio(
            name,
            QStringLiteral("aevalsrc='if(between(t,%1,%2),0,0.5*sin(2*PI*440*t))':s=44100:d=%3")
                .arg(quietFrom)
                .arg(quietTo)
                .arg(seconds),
            date);
    }

    bool importsAreOver()
    {
        return waitUntil([&] { return !model->mediaLibrary().isImporting(); });
    }

    QList<QString> names() const
    {
        QList<QString> result;
        for (const MediaFile &file : model->media().mediaFiles())
            result.append(file.name);
        return result;
    }
};

} // namespace vellora::test
