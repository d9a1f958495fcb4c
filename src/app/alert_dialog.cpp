/*
 * Builds a modal alert from a title, a message, a style and a list of button titles, and reports
 * which button ended it. The constructor lays out an icon and text column above a right-aligned
 * button row, and each button's click records its index before accepting. present() opens the
 * dialog without blocking and passes that index to a completion callback when the dialog finishes.
 * reject() picks the index for Escape and window closing, so the callback always sees an index
 * chosen by one of these paths.
 */
#include "app/alert_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

namespace vellora {

namespace {

// Maps the alert style to the platform's standard message-box icon.
QStyle::StandardPixmap styleIcon(AlertStyle style)
{
    switch (style) {
    case AlertStyle::Warning:
        return QStyle::SP_MessageBoxWarning;
    case AlertStyle::Informational:
        return QStyle::SP_MessageBoxInformation;
    case AlertStyle::Critical:
        return QStyle::SP_MessageBoxCritical;
    }
    // Reached only for a value outside the three enumerators, which then gets the information
    // icon.
    return QStyle::SP_MessageBoxInformation;
}

} // namespace

AlertDialog::AlertDialog(const QString &title,
                         const QString &message,
                         AlertStyle alertStyle,
                         const QStringList &buttonTitles,
                         QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(title);
    setObjectName(QStringLiteral("alert"));

    auto *iconLabel = new QLabel(this);
    // Uses the style's message-box icon size, so the icon matches native alerts at any scale.
    const int iconSize = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    iconLabel->setPixmap(
        style()->standardIcon(styleIcon(alertStyle), nullptr, this).pixmap(iconSize));
    iconLabel->setAlignment(Qt::AlignTop);

    auto *titleLabel = new QLabel(title, this);
    titleLabel->setObjectName(QStringLiteral("alertTitle"));
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setWordWrap(true);
    QFont bold = titleLabel->font();
    bold.setBold(true);
    titleLabel->setFont(bold);

    auto *messageLabel = new QLabel(message, this);
    messageLabel->setObjectName(QStringLiteral("alertMessage"));
    messageLabel->setTextFormat(Qt::PlainText);
    messageLabel->setWordWrap(true);
    messageLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // An empty message hides its label, so a title-only alert does not keep a blank gap under the
    // title.
    messageLabel->setVisible(!message.isEmpty());

    auto *texts = new QVBoxLayout;
    texts->addWidget(titleLabel);
    texts->addWidget(messageLabel);
    texts->addStretch();

    auto *body = new QHBoxLayout;
    body->setSpacing(16);
    body->addWidget(iconLabel, 0, Qt::AlignTop);
    body->addLayout(texts, 1);

    auto *row = new QHBoxLayout;
    row->addStretch();
    for (int i = 0; i < buttonTitles.size(); ++i) {
        auto *button = new QPushButton(buttonTitles[i], this);
        // With auto-default off, focusing another button does not move the default away from the
        // first one, so Enter keeps choosing index 0.
        button->setAutoDefault(false);
        button->setDefault(i == 0);
        // The index is captured per button and stored before done(), so the finished handler set
        // up in present() reads the right value.
        connect(button, &QPushButton::clicked, this, [this, i] {
            m_chosenIndex = i;
            done(QDialog::Accepted);
        });
        // The match is exact and case-sensitive; if several buttons are titled "Cancel", the last
        // one wins.
        if (buttonTitles[i] == QLatin1String("Cancel"))
            m_cancelIndex = i;
        m_buttons.append(button);
        row->addWidget(button);
    }

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(14);
    layout->addLayout(body);
    layout->addLayout(row);
    setMinimumWidth(380);
}

void AlertDialog::setAccessoryWidget(QWidget *widget)
{
    m_accessory = widget;
    auto *layout = qobject_cast<QVBoxLayout *>(this->layout());
    // Index 1 falls between the body layout (0) and the button row, which puts the accessory under
    // the message.
    layout->insertWidget(1, widget);
}

void AlertDialog::present(std::function<void(int)> completion)
{
    // The dialog is freed once it closes, so callers must not keep the pointer after the
    // completion runs.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
    connect(this, &QDialog::finished, this, [this, completion = std::move(completion)] {
        if (completion)
            completion(m_chosenIndex);
    });
    open();
}

void AlertDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (m_accessory)
        m_accessory->setFocus(Qt::OtherFocusReason);
}

void AlertDialog::reject()
{
    // With no "Cancel" button, the last button counts: for {"Rename", "Keep"}, Escape gives 1.
    // With no buttons at all this yields -1.
    m_chosenIndex = m_cancelIndex >= 0 ? m_cancelIndex : static_cast<int>(m_buttons.size()) - 1;
    QDialog::reject();
}

} // namespace vellora
