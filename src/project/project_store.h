#pragma once

// Project files: the open project's lifecycle, saving and autosave, and the projects listing.
// A service of the state object, owned by VelloraViewModel. Main thread.

#include <QObject>

namespace vellora {

class VelloraViewModel;

class ProjectStore : public QObject
{
    Q_OBJECT

public:
    explicit ProjectStore(VelloraViewModel &model, QObject *parent = nullptr);
    ~ProjectStore() override;

private:
    VelloraViewModel &m_model;
};

} // namespace vellora
