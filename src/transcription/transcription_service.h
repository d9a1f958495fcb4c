#pragma once

// Transcription of the project's media, on this machine or through the maker's service.
// A service of the state object, owned by VelloraViewModel. Main thread.

#include <QObject>

namespace vellora {

class VelloraViewModel;

class TranscriptionService : public QObject
{
    Q_OBJECT

public:
    explicit TranscriptionService(VelloraViewModel &model, QObject *parent = nullptr);
    ~TranscriptionService() override;

private:
    VelloraViewModel &m_model;
};

} // namespace vellora
