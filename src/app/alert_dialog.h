#pragma once

// A window-modal alert: a style icon, a bold title, an informative text, an optional accessory
// widget (the rename prompt's name field) and buttons in the order given, the first being the
// default. Texts are shown as plain text. Main thread.

#include "platform/desktop_services.h"

#include <QDialog>
#include <QList>
#include <QPushButton>

#include <functional>

namespace vellora {

class AlertDialog : public QDialog
{
    Q_OBJECT

public:
    AlertDialog(const QString &title,
                const QString &message,
                AlertStyle alertStyle,
                const QStringList &buttonTitles,
                QWidget *parent = nullptr);

    // Placed under the message; takes the keyboard focus when the alert opens.
    void setAccessoryWidget(QWidget *widget);

    // Index of the button that ended the alert; Escape and closing the window count as the
    // button titled "Cancel", else as the last button.
    int chosenIndex() const { return m_chosenIndex; }
    const QList<QPushButton *> &buttons() const { return m_buttons; }

    // Opens window-modal over `parent` (application-modal without one) and calls `completion`
    // with the chosen index once; the dialog deletes itself afterwards.
    void present(std::function<void(int)> completion);

    void reject() override;

protected:
    void showEvent(QShowEvent *event) override;

private:
    QList<QPushButton *> m_buttons;
    QWidget *m_accessory = nullptr;
    int m_chosenIndex = -1;
    int m_cancelIndex = -1;
};

} // namespace vellora
