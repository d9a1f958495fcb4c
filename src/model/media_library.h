#pragma once

// The media of the open project: importing files, their facts and start timecodes.
// A service of the state object, owned by VelloraViewModel. Main thread.

#include <QObject>

namespace vellora {

class VelloraViewModel;

class MediaLibrary : public QObject
{
    Q_OBJECT

public:
    explicit MediaLibrary(VelloraViewModel &model, QObject *parent = nullptr);
    ~MediaLibrary() override;

private:
    VelloraViewModel &m_model;
};

} // namespace vellora
