#pragma once

// Exports of the edit: video, audio, FCPXML, xmeml and the transcript report.
// A service of the state object, owned by VelloraViewModel. Main thread.

#include <QObject>

namespace vellora {

class VelloraViewModel;

class ExportService : public QObject
{
    Q_OBJECT

public:
    explicit ExportService(VelloraViewModel &model, QObject *parent = nullptr);
    ~ExportService() override;

private:
    VelloraViewModel &m_model;
};

} // namespace vellora
