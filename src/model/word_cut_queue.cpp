/*
 * Gathers per-word cut targets into one pending map and hands it to the apply callback when a
 * single-shot timer fires, or at once through applyNow; discard drops it unapplied. enqueue merges
 * and restarts the timer, and every path emits pendingChanged when the map may have changed.
 */
#include "model/word_cut_queue.h"

#include <QThread>

#include <utility>

namespace vellora {

WordCutQueue::WordCutQueue(std::chrono::milliseconds delay,
                           std::function<void(const Batch &)> apply,
                           QObject *parent)
    : QObject(parent), m_apply(std::move(apply))
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(delay);
    connect(&m_timer, &QTimer::timeout, this, &WordCutQueue::applyNow);
}

void WordCutQueue::enqueue(const Batch &changes)
{
    Q_ASSERT(QThread::currentThread() == thread());
    for (auto it = changes.cbegin(); it != changes.cend(); ++it)
        m_pending.insert(it.key(), it.value());
    // Restarting drops the armed commit: a burst of edits ends in one batch.
    m_timer.start();
    emit pendingChanged();
}

void WordCutQueue::applyNow()
{
    m_timer.stop();
    // The batch is taken out before m_apply runs, so a request enqueued from inside the callback
    // starts a new batch instead of being cleared afterwards.
    const Batch batch = std::exchange(m_pending, {});
    if (batch.isEmpty())
        return;
    m_apply(batch);
    emit pendingChanged();
}

void WordCutQueue::discard()
{
    m_timer.stop();
    if (std::exchange(m_pending, {}).isEmpty())
        return;
    emit pendingChanged();
}

std::optional<bool> WordCutQueue::pendingTarget(const QUuid &wordId) const
{
    const auto found = m_pending.constFind(wordId);
    if (found == m_pending.cend())
        return std::nullopt;
    return *found;
}

} // namespace vellora
