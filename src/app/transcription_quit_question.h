#pragma once

// The question asked when the window closes while an on-device transcription runs: quit once its
// words are in the transcript, or stop it and quit. Quitting without asking would drop the run
// and the minutes it has spent. Main thread.

#include <QObject>

#include <functional>

namespace vellora {

class DesktopServices;
class TranscriptionService;
class TranscriptionState;

class TranscriptionQuitQuestion : public QObject
{
    Q_OBJECT

public:
    TranscriptionQuitQuestion(TranscriptionService &service,
                              const TranscriptionState &state,
                              DesktopServices &desktop,
                              QObject *parent = nullptr);

    // Whether closing must wait: while an on-device transcription runs, asks whether to quit
    // once it is done or to stop it and quit, and returns true. `closeAgain` runs when closing
    // may go on: once the user chose to stop it, or, after "Quit When Done", once its words are
    // in the transcript. A run that ends without words leaves the window open.
    bool holdsClose(std::function<void()> closeAgain);

private:
    TranscriptionService &m_service;
    DesktopServices &m_desktop;
    // Set while the window waits for the run's words before it closes.
    std::function<void()> m_closeWhenDone;
    // Set once the user chose to stop the run and quit; the next close goes through.
    bool m_closeApproved = false;
    bool m_asking = false;
};

} // namespace vellora
