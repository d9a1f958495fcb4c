#include "project/video_exporter.h"

#include "model/kept_pieces.h"
#include "platform/task_scope.h"

#include <cmath>
#include <stop_token>

namespace vellora {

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

void VideoExporter::exportMedia(TaskScope &scope,
                                const QList<SourceFile> &files,
                                const QUrl &to,
                                const QList<SilenceRegion> &removing,
                                bool audioOnly,
                                Progress progress,
                                Completion completion,
                                Options options)
{
    const auto failNow = [&] {
        completion(false, localizedDescription(ExportError::ExportFailed));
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

    scope.runWithProgress(
        options.progressInterval,
        [request = std::move(request), callerStop = options.stop](std::stop_token scopeStop,
                                                                  TaskScope::Progress &fraction) {
            // The render watches one token: it stops for the scope or for the caller.
            std::stop_source stop;
            std::stop_callback onScopeStop(scopeStop, [&stop] { stop.request_stop(); });
            std::stop_callback onCallerStop(callerStop, [&stop] { stop.request_stop(); });
            return renderEdit(request, &fraction, stop.get_token());
        },
        [progress](double fraction) {
            if (progress)
                progress(fraction);
        },
        [progress, completion = std::move(completion),
         callerStop = options.stop](const Result<void> &result) {
            if (result) {
                if (progress)
                    progress(1.0);
                completion(true, std::nullopt);
            } else if (callerStop.stop_requested()) {
                completion(false, localizedDescription(ExportError::ExportFailed));
            } else {
                completion(false, result.error());
            }
        });
}

} // namespace vellora
