#pragma once

// The base of each part of the state object: one group of properties that views show together,
// announced by one signal. A part holds the values and their getters; the state object stores
// them and announces the group once per operation. Main thread.

#include <QObject>

#include <initializer_list>

namespace vellora {

class StatePart : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // How many receivers hear this group: what one announcement wakes.
    int listenerCount() const { return receivers(SIGNAL(changed())); }

signals:
    // Emitted after the state object stored new values of this group, once per operation.
    void changed();
};

// Connects `slot` of `context` to the announcements of each part: a view hears the groups it
// shows and nothing else.
template <typename Context, typename Slot>
void connectToParts(std::initializer_list<const StatePart *> parts,
                    const Context *context,
                    Slot slot)
{
    for (const StatePart *part : parts)
        QObject::connect(part, &StatePart::changed, context, slot);
}

} // namespace vellora
