#pragma once

// The two views of the cloud account that the Premium tab shows: the sign-in panel while no key
// is stored (Connect, the waiting row with Cancel, the status line and the dashboard link) and
// the account header while one is (the e-mail and the account menu). Both draw one
// BrowserSignIn, which the tab owns, and follow its changes. Main thread.

#include <QWidget>

class QLabel;
class QMenu;
class QPushButton;
class QToolButton;

namespace vellora {

class BrowserSignIn;
class FlatButton;

// The colour of a status message: `keep` when it speaks of success, else `cut`.
QColor statusMessageColor(const QString &message);

class SignInPanel : public QWidget
{
    Q_OBJECT

public:
    explicit SignInPanel(BrowserSignIn &signIn, QWidget *parent = nullptr);

    QPushButton *connectButton() const { return m_connect; }
    QWidget *waitingRow() const { return m_waiting; }
    QPushButton *cancelButton() const { return m_cancel; }
    QLabel *statusLine() const { return m_status; }
    QPushButton *dashboardLink() const { return m_link; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();

    BrowserSignIn &m_signIn;
    QPushButton *m_connect = nullptr;
    QWidget *m_waiting = nullptr;
    QPushButton *m_cancel = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_link = nullptr;
};

class AccountHeader : public QWidget
{
    Q_OBJECT

public:
    explicit AccountHeader(BrowserSignIn &signIn, QWidget *parent = nullptr);

    QLabel *emailLabel() const { return m_email; }
    QWidget *emailRow() const { return m_emailRow; }
    QToolButton *menuButton() const { return m_menuButton; }
    QMenu *menu() const { return m_menu; }
    // The masked key or the sign-in message, which the signed-in layout shows here.
    QLabel *messageLabel() const { return m_message; }
    // Rebuilds the menu from the store, as opening it does.
    void rebuildMenu();

private:
    void refresh();

    BrowserSignIn &m_signIn;
    QWidget *m_emailRow = nullptr;
    QLabel *m_email = nullptr;
    QLabel *m_message = nullptr;
    QToolButton *m_menuButton = nullptr;
    QMenu *m_menu = nullptr;
};

} // namespace vellora
