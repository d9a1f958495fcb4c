#include "app/transcription_quit_question.h"

#include "platform/desktop_services.h"
#include "transcription/transcription_service.h"
#include "transcription/transcription_state.h"

#include <QPointer>

#include <utility>

namespace vellora {

TranscriptionQuitQuestion::TranscriptionQuitQuestion(TranscriptionService &service,
                                                     const TranscriptionState &state,
                                                     DesktopServices &desktop,
                                                     QObject *parent)
    : QObject(parent), m_service(service), m_desktop(desktop)
{
    // The words land right after the run ends, in the same turn: the window closes on them.
    connect(&m_service, &TranscriptionService::localTranscriptLanded, this, [this] {
        if (m_closeWhenDone)
            QMetaObject::invokeMethod(this, std::exchange(m_closeWhenDone, {}),
                                      Qt::QueuedConnection);
    });
    // A run that failed or was stopped brings no words: the window stays, and the user reads why
    // before deciding again.
    connect(&state, &StatePart::changed, this, [this, &state] {
        if (!state.isTranscribing() && !m_service.isTranscribingOnDevice())
            QMetaObject::invokeMethod(
                this, [this] { m_closeWhenDone = {}; }, Qt::QueuedConnection);
    });
}

bool TranscriptionQuitQuestion::holdsClose(std::function<void()> closeAgain)
{
    if (m_closeApproved || !m_service.isTranscribingOnDevice())
        return false;
    if (m_asking || m_closeWhenDone)
        return true;
    m_asking = true;
    QPointer<TranscriptionQuitQuestion> self(this);
    m_desktop.presentAlert(
        QStringLiteral("Transcription in Progress"),
        QStringLiteral("The transcription is still running. Quitting now stops it, and its "
                       "words are not added to the transcript."),
        AlertStyle::Warning,
        {QStringLiteral("Quit When Done"), QStringLiteral("Stop Transcription and Quit")},
        [self, closeAgain = std::move(closeAgain)](int answer) {
            if (!self)
                return;
            self->m_asking = false;
            if (answer == 1) {
                self->m_closeApproved = true;
                self->m_service.cancelTranscription();
                closeAgain();
            } else if (!self->m_service.isTranscribingOnDevice()) {
                // It ended while the question was open.
                closeAgain();
            } else {
                self->m_closeWhenDone = closeAgain;
            }
        });
    return true;
}

} // namespace vellora
