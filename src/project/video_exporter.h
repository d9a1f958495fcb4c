#pragma once

// Renders the edited timeline (every media file end to end, minus the effective cuts) into a
// new MPEG-4 movie or M4A audio file. Called on the main thread; the render runs in the caller's
// task scope, and progress and the one completion come back on the main thread.

#include "model/records.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

namespace vellora {

class TaskScope;

enum class ExportError { ExportFailed };

// "Video export failed." (also for audio exports).
QString localizedDescription(ExportError error);

struct VideoExportOptions
{
    std::chrono::milliseconds progressInterval{200};
    // A stop request of the caller's own ends the render promptly; it then completes as failed.
    std::stop_token stop;
};

class VideoExporter
{
public:
    VideoExporter() = delete;

    struct SourceFile
    {
        QUrl url;
        // Seconds, as the edit model holds it: sets where the file sits on the timeline.
        double duration = 0;
    };

    using Progress = std::function<void(double fraction)>;
    // (true, none) on success; (false, the error's description) on failure.
    using Completion = std::function<void(bool success, std::optional<QString> error)>;

    using Options = VideoExportOptions;

    // Starts the export in `scope` and returns. Failures found before the render starts complete
    // synchronously, before this returns; everything else completes later on the main thread.
    // Completion runs exactly once, unless the scope is stopped or goes first: its stop ends the
    // render promptly and nothing more is reported. An earlier file at `to` is replaced only on
    // success; a render that fails or stops leaves no file of its own.
    static void exportMedia(TaskScope &scope,
                            const QList<SourceFile> &files,
                            const QUrl &to,
                            const QList<RepetitionRegion> &cuts,
                            bool audioOnly,
                            Progress progress,
                            Completion completion,
                            Options options = {});
};

} // namespace vellora
