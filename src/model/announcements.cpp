#include "model/announcements.h"

namespace vellora {

Announcements::Batch::~Batch()
{
    if (--m_announcements.m_batchDepth > 0)
        return;
    // A view handling one announcement may assign again; that announces at once, as outside
    // any batch.
    const QList<StatePart *> held = std::exchange(m_announcements.m_held, {});
    for (StatePart *part : held)
        emit part->changed();
}

void Announcements::announce(StatePart &part)
{
    if (m_batchDepth == 0) {
        emit part.changed();
        return;
    }
    if (!m_held.contains(&part))
        m_held.append(&part);
}

} // namespace vellora
