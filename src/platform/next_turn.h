#pragma once

// Runs a piece of work once on the next turn of the event loop, however often it was asked for
// during this turn: a view that hears several announcements of one operation refreshes once,
// after the operation has stored everything. Lives on its owner's thread; a run asked for is
// dropped when the owner or this goes first.

#include <QObject>

#include <functional>
#include <memory>

namespace vellora {

class NextTurn
{
public:
    // `owner` guards the queued call: once it is gone, a requested run is dropped.
    NextTurn(QObject *owner, std::function<void()> run);

    void request();
    // Drops a requested run; for work that ran early on its own.
    void cancel() { m_pending = false; }
    bool isPending() const { return m_pending; }

private:
    QObject *m_owner = nullptr;
    std::function<void()> m_run;
    bool m_pending = false;
    // Outlived by a queued call when this goes before its owner.
    std::shared_ptr<NextTurn *> m_self = std::make_shared<NextTurn *>(this);
};

} // namespace vellora
