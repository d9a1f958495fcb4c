#pragma once

// The edit of the open project: words, pauses, selection, cut regions and silences, their undo, the
// effective cuts and the playhead. A service of the state object, owned by VelloraViewModel. Main
// thread.

#include <QObject>

namespace vellora {

class VelloraViewModel;

class EditSession : public QObject
{
    Q_OBJECT

public:
    explicit EditSession(VelloraViewModel &model, QObject *parent = nullptr);
    ~EditSession() override;

private:
    VelloraViewModel &m_model;
};

} // namespace vellora
