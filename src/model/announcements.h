#pragma once

// Stores values into the parts of the state and announces each changed part once per operation.
// The façade and every service of the state share one, so an operation that spans services still
// wakes each view once. Main thread.

#include "model/records.h"
#include "model/state_part.h"

#include <QList>

#include <utility>

namespace vellora {

class Announcements
{
public:
    Announcements() = default;
    Announcements(const Announcements &) = delete;
    Announcements &operator=(const Announcements &) = delete;

    // Holds the announcements made while it lives and sends them once per part when the
    // outermost batch ends, so a loop over many items wakes each view once.
    class Batch
    {
    public:
        explicit Batch(Announcements &announcements) : m_announcements(announcements)
        {
            ++announcements.m_batchDepth;
        }
        ~Batch();
        Batch(const Batch &) = delete;
        Batch &operator=(const Batch &) = delete;

    private:
        Announcements &m_announcements;
    };

    // Announces `part` now, or when the open batch ends.
    void announce(StatePart &part);

    // Stores `value` and announces `part` when it differs from what was there: an equal
    // assignment wakes no view. Returns whether the value changed. With `revision`, also moves
    // that field's revision, which views compare instead of the value itself.
    template <typename T>
    bool store(StatePart &part, T &field, T value, quint64 *revision = nullptr)
    {
        if (sameValue(field, value))
            return false;
        field = std::move(value);
        if (revision)
            ++*revision;
        announce(part);
        return true;
    }

private:
    template <typename T> static bool sameValue(const T &a, const T &b) { return a == b; }
    // `MediaFile ==` compares ids only; a list of files is the same only when every field is.
    static bool sameValue(const QList<MediaFile> &a, const QList<MediaFile> &b)
    {
        return identicalMediaFiles(a, b);
    }

    int m_batchDepth = 0;
    QList<StatePart *> m_held;
};

} // namespace vellora
