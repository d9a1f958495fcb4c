#include "project/video_exporter.h"

#include "media/render.h"
#include "model/kept_pieces.h"
#include "platform/task_scope.h"

#include <cmath>
#include <stop_token>
#include <vector>

namespace vellora {

QString localizedDescription(ExportError)
{
    return QStringLiteral("Video export failed.");
}

void VideoExporter::exportMedia(TaskScope &scope,
                                const QList<SourceFile> &files,
                                const QUrl &to,
                                const QList<RepetitionRegion> &cuts,
                                bool audioOnly,
                                Progress progress,
                                Completion completion,
                                Options options)
{
    const auto failNow = [&] {
        completion(false, localizedDescription(ExportError::ExportFailed));
    };
    std::vector<double> durations;
    double total = 0;
    for (const SourceFile &file : files) {
        durations.push_back(file.duration);
        total += file.duration;
    }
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
    // Cuts that cover the whole timeline leave nothing to export: that is a failure, not a copy
    // of the uncut timeline. The preview and the timeline documents keep the same ranges.
    request.pieces = keptRanges(cuts, durations);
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
