#pragma once

// The strip over the foot of the transcript column that shows each running media export with
// its progress and a Stop, and the question asked when the window closes while one runs. Hidden
// while none runs. Main thread.

#include <QWidget>

#include <functional>

class QLabel;
class QVBoxLayout;

namespace vellora {

class DesktopServices;
class ExportService;

class ExportProgressView : public QWidget
{
    Q_OBJECT

public:
    ExportProgressView(ExportService &exports, DesktopServices &desktop, QWidget *parent = nullptr);

    // Whether closing must wait: while an export runs, asks whether to quit once it is done or
    // to stop it and quit, and returns true. `closeAgain` runs when closing may go on: once the
    // user chose to stop the exports, or, after "Quit When Done", once the last export ended.
    bool holdsClose(std::function<void()> closeAgain);

private:
    void rebuild();
    // Shows, while the window waits for the exports to end before it closes, that it will.
    void showQuitNotice();

    ExportService &m_exports;
    DesktopServices &m_desktop;
    QVBoxLayout *m_rows = nullptr;
    QLabel *m_quitNotice = nullptr;
    // Set while the window waits for the exports to end before it closes.
    std::function<void()> m_closeWhenDone;
    // Set once the user chose to stop the exports and quit; the next close goes through.
    bool m_closeApproved = false;
    bool m_asking = false;
};

} // namespace vellora
