#include "project/video_exporter.h"

#include "model/kept_pieces.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QObject>
#include <QTimer>
#include <QtConcurrent>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

namespace vellora {

namespace {

// One running export: its progress timer and the watcher of the render, on the main thread.
// Deletes itself after the completion has run.
class ExportJob : public QObject
{
public:
    ExportJob(VideoExporter::Progress progress,
              VideoExporter::Completion completion,
              std::chrono::milliseconds interval)
        : m_progressCallback(std::move(progress)), m_completion(std::move(completion))
    {
        m_timer.setInterval(interval);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            if (m_progressCallback)
                m_progressCallback(m_progress->load(std::memory_order_relaxed));
        });
        connect(&m_watcher, &QFutureWatcher<Result<void>>::finished, this, &ExportJob::finish);
    }

    QFuture<void> start(RenderRequest request, std::stop_token stop)
    {
        m_stop = stop;
        m_timer.start();
        m_watcher.setFuture(
            QtConcurrent::run([request = std::move(request), progress = m_progress, stop]() {
                return renderEdit(request, progress.get(), stop);
            }));
        return QFuture<void>(m_watcher.future());
    }

private:
    void finish()
    {
        m_timer.stop();
        const Result<void> result = m_watcher.result();
        if (result) {
            if (m_progressCallback)
                m_progressCallback(1.0);
            m_completion(true, std::nullopt);
        } else if (m_stop.stop_requested()) {
            m_completion(false, localizedDescription(ExportError::ExportFailed));
        } else {
            m_completion(false, result.error());
        }
        // A queued call rather than deleteLater(): it runs from any event processing, also a
        // nested one, and the watcher has finished emitting by then.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [this] { delete this; }, Qt::QueuedConnection);
    }

    VideoExporter::Progress m_progressCallback;
    VideoExporter::Completion m_completion;
    std::shared_ptr<std::atomic<double>> m_progress = std::make_shared<std::atomic<double>>(0);
    std::stop_token m_stop;
    QTimer m_timer;
    QFutureWatcher<Result<void>> m_watcher;
};

} // namespace

QString localizedDescription(ExportError)
{
    return QStringLiteral("Video export failed.");
}

QList<KeptRange> VideoExporter::keptRanges(double total, QList<SilenceRegion> removing)
{
    // The preview plays the same kept segments.
    QList<KeptRange> kept;
    for (const KeptSegment &segment : computeKeptSegments(total, removing))
        kept.append({segment.start, segment.end});
    return kept;
}

std::vector<RenderPiece> VideoExporter::pieces(const QList<SourceFile> &files,
                                               const QList<KeptRange> &kept)
{
    QList<KeptSegment> segments;
    for (const KeptRange &range : kept)
        segments.append({range.start, range.end, range.end - range.start});
    std::vector<double> durations;
    for (const SourceFile &file : files)
        durations.push_back(file.duration);
    std::vector<RenderPiece> pieces;
    for (const KeptPiece &piece : splitAtFileBorders(segments, durations))
        pieces.push_back({static_cast<int>(piece.fileIndex), piece.fileStart, piece.fileEnd});
    return pieces;
}

QFuture<void> VideoExporter::exportMedia(const QList<SourceFile> &files,
                                         const QUrl &to,
                                         const QList<SilenceRegion> &removing,
                                         bool audioOnly,
                                         Progress progress,
                                         Completion completion,
                                         Options options)
{
    const auto failNow = [&] {
        completion(false, localizedDescription(ExportError::ExportFailed));
        return QFuture<void>();
    };
    double total = 0;
    for (const SourceFile &file : files)
        total += file.duration;
    if (files.isEmpty() || !(total > 0) || !std::isfinite(total))
        return failNow();
    // Media are read and written only as local files.
    if (!to.isLocalFile())
        return failNow();
    RenderRequest request;
    for (const SourceFile &file : files) {
        if (!file.url.isLocalFile())
            return failNow();
        request.sources.append(file.url.toLocalFile());
    }
    // Removals that cover the whole timeline leave nothing to export: that is a failure, not
    // a copy of the uncut timeline.
    const QList<KeptRange> kept = keptRanges(total, removing);
    request.pieces = pieces(files, kept);
    if (request.pieces.empty())
        return failNow();
    request.audioOnly = audioOnly;
    request.outputPath = to.toLocalFile();

    auto *job = new ExportJob(std::move(progress), std::move(completion), options.progressInterval);
    return job->start(std::move(request), options.stop);
}

} // namespace vellora
