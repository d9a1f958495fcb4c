#pragma once

// Word cuts and restores asked for in the transcript, gathered for a moment and handed on as one
// batch, so that a burst of clicks is one edit. Main thread.

#include <QHash>
#include <QObject>
#include <QTimer>
#include <QUuid>

#include <chrono>
#include <functional>
#include <optional>

namespace vellora {

class WordCutQueue : public QObject
{
    Q_OBJECT

public:
    // Target state by word id: true = cut, false = keep.
    using Batch = QHash<QUuid, bool>;

    // `apply` receives each batch once no request has arrived for `delay`.
    WordCutQueue(std::chrono::milliseconds delay,
                 std::function<void(const Batch &)> apply,
                 QObject *parent = nullptr);

    // Collects the target of each word (the latest target of a word wins) and restarts the
    // wait. An empty map only postpones the waiting batch.
    void enqueue(const Batch &changes);
    // Hands on what waits at once, against the words loaded now. Saving, switching or closing
    // the project, quitting, undo and redo call it first, so that no request is lost or applied
    // to another project's words, and undo takes back the latest edit.
    void applyNow();
    // The requests name words of a document that is gone.
    void discard();
    // The target of a word still waiting (true = cut), if one waits: what the document will
    // hold for the word once the batch is applied.
    std::optional<bool> pendingTarget(const QUuid &wordId) const;
    bool hasPending() const { return !m_pending.isEmpty(); }

signals:
    // hasPending() may have changed.
    void pendingChanged();

private:
    std::function<void(const Batch &)> m_apply;
    Batch m_pending;
    QTimer m_timer;
};

} // namespace vellora
