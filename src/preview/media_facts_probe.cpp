/*
 * Answers each path from a cache, or starts one background probe for it that a watcher in the
 * running table tracks; when the probe finishes, the watcher's handler moves its result into the
 * cache and emits factsReady, so callers ask again then.
 */
#include "preview/media_facts_probe.h"

#include "media/media_probe.h"

#include <QtConcurrent>

namespace vellora {

MediaFactsProbe::MediaFactsProbe(QObject *parent) : QObject(parent) {}

MediaFactsProbe::~MediaFactsProbe()
{
    for (const auto &watcher : std::as_const(m_running)) {
        // Disconnecting before waiting keeps a finishing probe's handler from touching the tables
        // during destruction.
        watcher->disconnect(this);
        watcher->waitForFinished();
    }
}

std::optional<PreviewFileFacts> MediaFactsProbe::facts(const QString &path)
{
    if (const auto known = m_known.constFind(path); known != m_known.cend())
        return *known;
    if (m_running.contains(path))
        return std::nullopt;
    auto watcher = std::make_shared<QFutureWatcher<PreviewFileFacts>>();
    connect(watcher.get(), &QFutureWatcherBase::finished, this, [this, path] {
        const auto running = m_running.take(path);
        if (!running)
            return;
        m_known.insert(path, running->result());
        emit factsReady();
    });
    m_running.insert(path, watcher);
    watcher->setFuture(QtConcurrent::run([path] {
        PreviewFileFacts facts;
        auto probe = probeMediaFile(path);
        // A failed probe is cached too, with ok false and the message, so that path is never
        // probed again.
        if (!probe) {
            facts.error = probe.error();
            return facts;
        }
        facts.ok = true;
        facts.startTime = probe->startTimeSeconds;
        facts.hasVideo = probe->hasVideo;
        return facts;
    }));
    return std::nullopt;
}

} // namespace vellora
