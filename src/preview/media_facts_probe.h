#pragma once

// What the preview needs to know of each media file beyond its record: the file's own start
// timestamp (EDL offsets count in it) and whether it has video. Probed once per file off the
// main thread through vellora_media and cached by path. Lives on the main thread; destroying it
// waits for the probes still running (each reads only a file header).

#include <QFutureWatcher>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace vellora {

struct PreviewFileFacts
{
    bool ok = false;
    // The failure's message when the file could not be probed.
    QString error;
    double startTime = 0;
    bool hasVideo = false;
};

class MediaFactsProbe : public QObject
{
    Q_OBJECT

public:
    explicit MediaFactsProbe(QObject *parent = nullptr);
    ~MediaFactsProbe() override;

    // The facts of the file at `path` when they are known; otherwise starts probing it (once)
    // and returns none, and factsReady() follows.
    std::optional<PreviewFileFacts> facts(const QString &path);

signals:
    void factsReady();

private:
    QHash<QString, PreviewFileFacts> m_known;
    QHash<QString, std::shared_ptr<QFutureWatcher<PreviewFileFacts>>> m_running;
};

} // namespace vellora
