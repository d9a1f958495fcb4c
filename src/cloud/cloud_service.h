#pragma once

// The maker's online service: the account, the published transcript and the assistant's edit
// versions. A service of the state object, owned by VelloraViewModel. Main thread.

#include <QObject>

namespace vellora {

class VelloraViewModel;

class CloudService : public QObject
{
    Q_OBJECT

public:
    explicit CloudService(VelloraViewModel &model, QObject *parent = nullptr);
    ~CloudService() override;

private:
    VelloraViewModel &m_model;
};

} // namespace vellora
