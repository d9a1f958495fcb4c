/*
 * Coalesces requests: request() queues one call on the owner's thread only while no run is
 * pending, and that call runs the work once.
 */
#include "platform/next_turn.h"

namespace vellora {

NextTurn::NextTurn(QObject *owner, std::function<void()> run)
    : m_owner(owner), m_run(std::move(run))
{
    Q_ASSERT(m_owner);
}

void NextTurn::request()
{
    if (m_pending)
        return;
    m_pending = true;
    QMetaObject::invokeMethod(
        m_owner,
        [self = std::weak_ptr<NextTurn *>(m_self)] {
            const std::shared_ptr<NextTurn *> alive = self.lock();
            if (!alive)
                return;
            NextTurn &turn = **alive;
            // When cancel() cleared the flag after the call was queued, the queued call does
            // nothing.
            if (!turn.m_pending)
                return;
            // Cleared first: the work may ask for another turn.
            turn.m_pending = false;
            turn.m_run();
        },
        Qt::QueuedConnection);
}

} // namespace vellora
