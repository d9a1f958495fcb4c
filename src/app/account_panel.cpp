/*
 * Builds two account widgets that both read one BrowserSignIn object: a sign-in panel that asks
 * for a connection, and a header row that shows the signed-in e-mail, the validation message and
 * an account menu. Each widget keeps no copy of the sign-in state: it connects to the object's
 * changed signal and re-reads everything in refresh. Buttons and menu actions pass their clicks
 * straight to sign-in methods. Shared helpers style flat link-like buttons with a focus frame and
 * choose a status message's color from its wording.
 */
#include "app/account_panel.h"

#include "cloud/browser_sign_in.h"
#include "editor/theme.h"
#include "widgets/appearance.h"
#include "widgets/shell_widgets.h"
#include "widgets/symbol_icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace vellora {

namespace {

// Sets both the WindowText and ButtonText roles, so one call recolors a label or a button; the
// palette's other roles are copied from the widget unchanged.
void setTextColor(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

// The button is flat with a pointing-hand cursor so it reads as a link. Its text color comes from
// the style sheet rather than the palette, so setTextColor would not override it.
QPushButton *
plainButton(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setFont(font);
    button->setCursor(Qt::PointingHandCursor);
    // The transparent frame is there only to show the keyboard's focus as the other controls do.
    button->setStyleSheet(QStringLiteral("QPushButton { border: 2px solid transparent; "
                                         "border-radius: 4px; background: transparent; "
                                         "padding: 0; color: %1; }"
                                         " QPushButton:focus { border-color: %2; }")
                              .arg(color.name(), Appearance::kFocusRing.name()));
    return button;
}

} // namespace

// The color is chosen from the wording alone. A message containing "success" in any letter case,
// for example "Key validated successfully", is shown in the keep color. Every other message is
// shown in the cut color.
QColor statusMessageColor(const QString &message)
{
    return message.contains(QLatin1String("success"), Qt::CaseInsensitive) ? Theme::Palette::keep
                                                                           : Theme::Palette::cut;
}

// ---- Sign-in panel ----

SignInPanel::SignInPanel(BrowserSignIn &signIn, QWidget *parent) : QWidget(parent), m_signIn(signIn)
{
    setObjectName(QStringLiteral("signInPanel"));
    auto *column = new QVBoxLayout(this);
    // The frame it stands in gives the inset.
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(20);
    column->setAlignment(Qt::AlignHCenter);

    // 1. Header.
    auto *header = new QVBoxLayout;
    header->setSpacing(12);
    header->addWidget(new SymbolLabel(QStringLiteral("key.fill"), 40, Theme::Palette::warn, this),
                      0, Qt::AlignHCenter);
    header->addWidget(plainLabel(QStringLiteral("API Key Required"),
                                 Appearance::font(18, QFont::DemiBold), Theme::Palette::ink, this),
                      0, Qt::AlignHCenter);
    header->addWidget(
        plainLabel(QStringLiteral("Enter your Vellora API key to use premium features"),
                   Appearance::font(12), Theme::Palette::inkSecondary, this),
        0, Qt::AlignHCenter);
    column->addLayout(header);

    // 2. Connect, the waiting row and the status line.
    auto *action = new QVBoxLayout;
    action->setSpacing(12);
    // Only this button is disabled by refresh, and only while a key is being validated. This
    // blocks a second start from the panel while the first one is still running.
    m_connect = new QPushButton(QStringLiteral("Connect with Vellora Account"), this);
    m_connect->setObjectName(QStringLiteral("connectButton"));
    m_connect->setIcon(SymbolIcons::icon(QStringLiteral("globe"), 16, Qt::white));
    m_connect->setIconSize(QSize(16, 16));
    m_connect->setFont(Appearance::font(14, QFont::DemiBold));
    m_connect->setCursor(Qt::PointingHandCursor);
    // The focus ring lies in a frame around the fill, against the panel: on the fill it would
    // hardly show.
    m_connect->setStyleSheet(
        QStringLiteral("QPushButton { color: white; background: %1; background-clip: padding;"
                       " border: 2px solid transparent; border-radius: 8px; padding: 10px 18px; }"
                       " QPushButton:focus { border-color: %3; }"
                       " QPushButton:disabled { background: %2; }")
            .arg(Theme::Palette::accent.name(),
                 Appearance::withOpacity(Theme::Palette::accent, 0.5).name(QColor::HexArgb),
                 Appearance::kFocusRing.name()));
    connect(m_connect, &QPushButton::clicked, &m_signIn, &BrowserSignIn::startOAuthFlow);
    action->addWidget(m_connect, 0, Qt::AlignHCenter);

    m_waiting = new QWidget(this);
    auto *waitingRow = new QHBoxLayout(m_waiting);
    waitingRow->setContentsMargins(0, 0, 0, 0);
    waitingRow->setSpacing(8);
    auto *progress = new QProgressBar(m_waiting);
    // A range of 0 to 0 makes QProgressBar show a busy indicator instead of a percentage, because
    // the wait has no measurable progress.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedSize(16, 16);
    waitingRow->addWidget(progress);
    waitingRow->addWidget(
        plainLabel(QStringLiteral("Waiting for browser sign-in… (magic-link emails work too)"),
                   Appearance::font(12), Theme::Palette::inkSecondary, m_waiting));
    m_cancel = plainButton(QStringLiteral("Cancel"), Appearance::font(11, QFont::Medium),
                           Theme::Palette::accent, m_waiting);
    m_cancel->setObjectName(QStringLiteral("cancelSignIn"));
    connect(m_cancel, &QPushButton::clicked, this, [this] { m_signIn.cancelOAuthFlow(); });
    waitingRow->addWidget(m_cancel);
    action->addWidget(m_waiting, 0, Qt::AlignHCenter);

    // The status line starts empty. refresh shows it, and sets its text and color, only when the
    // sign-in object holds a message.
    m_status = plainLabel(QString(), Appearance::font(11), Theme::Palette::cut, this);
    m_status->setObjectName(QStringLiteral("signInStatus"));
    m_status->setWordWrap(true);
    m_status->setAlignment(Qt::AlignHCenter);
    action->addWidget(m_status);
    column->addLayout(action);

    // 3. The dashboard link.
    auto *linkRow = new QHBoxLayout;
    linkRow->setSpacing(4);
    linkRow->addStretch(1);
    linkRow->addWidget(plainLabel(QStringLiteral("Don't have an API key?"), Appearance::font(11),
                                  Theme::Palette::inkSecondary, this));
    // Only the host part of the dashboard URL goes into the caption; the scheme and path are
    // dropped. The caption is built once here, so refresh does not update it.
    m_link = plainButton(QStringLiteral("Get one at ") + QUrl(m_signIn.dashboardBaseUrl()).host(),
                         Appearance::font(11), Theme::Palette::accent, this);
    m_link->setObjectName(QStringLiteral("dashboardLink"));
    connect(m_link, &QPushButton::clicked, &m_signIn, &BrowserSignIn::openApiKeysPage);
    linkRow->addWidget(m_link);
    linkRow->addStretch(1);
    column->addLayout(linkRow);

    // The connection is made before the first refresh so the panel follows every later change. The
    // direct call sets the initial state, because the constructor cannot rely on a changed signal
    // arriving.
    connect(&m_signIn, &BrowserSignIn::changed, this, &SignInPanel::refresh);
    refresh();
}

// The connect button and the waiting row are driven by the same flag in opposite ways, so exactly
// one of them is active at a time. When the message is absent the label is only hidden: its old
// text and color stay until the next message replaces them.
void SignInPanel::refresh()
{
    m_connect->setEnabled(!m_signIn.isValidatingKey());
    m_waiting->setVisible(m_signIn.isValidatingKey());
    const std::optional<QString> &message = m_signIn.validationMessage();
    m_status->setVisible(message.has_value());
    if (message) {
        m_status->setText(*message);
        setTextColor(m_status, statusMessageColor(*message));
    }
}

// Paints only the rounded 6-pixel background in surfaceAlt; the child widgets paint themselves on
// top. Antialiasing keeps the corners smooth.
void SignInPanel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 6, 6);
    painter.fillPath(path, Theme::Palette::surfaceAlt);
}

// ---- Account header ----

AccountHeader::AccountHeader(BrowserSignIn &signIn, QWidget *parent)
    : QWidget(parent), m_signIn(signIn)
{
    setObjectName(QStringLiteral("accountHeader"));
    auto *row = new QHBoxLayout(this);
    // The bottom margin of 14 is the only vertical spacing the row gets; the left and right
    // margins are equal.
    row->setContentsMargins(11, 0, 11, 14);
    row->setSpacing(8);

    m_emailRow = new QWidget(this);
    auto *emailRow = new QHBoxLayout(m_emailRow);
    emailRow->setContentsMargins(0, 0, 0, 0);
    emailRow->setSpacing(4);
    emailRow->addWidget(new SymbolLabel(QStringLiteral("checkmark.circle.fill"), 10,
                                        Theme::Palette::keep, m_emailRow));
    m_email = plainLabel(QString(), Appearance::font(11), Theme::Ink::secondaryOnDark, m_emailRow);
    m_email->setObjectName(QStringLiteral("accountEmail"));
    emailRow->addWidget(m_email);
    row->addWidget(m_emailRow);

    m_message = plainLabel(QString(), Appearance::font(11), Theme::Ink::secondaryOnDark, this);
    m_message->setObjectName(QStringLiteral("accountMessage"));
    row->addWidget(m_message);
    row->addStretch(1);

    m_menuButton = new FlatButton(this);
    m_menuButton->setObjectName(QStringLiteral("accountMenuButton"));
    m_menuButton->setIcon(SymbolIcons::icon(QStringLiteral("person.crop.circle.fill"), 14,
                                            Theme::Palette::inkSecondary));
    m_menuButton->setIconSize(QSize(14, 14));
    // InstantPopup opens the menu on any click on the button, so the button has no action of its
    // own.
    m_menuButton->setPopupMode(QToolButton::InstantPopup);
    m_menu = new QMenu(m_menuButton);
    m_menu->setObjectName(QStringLiteral("accountMenu"));
    m_menuButton->setMenu(m_menu);
    // The e-mail is read from the store each time the menu opens.
    connect(m_menu, &QMenu::aboutToShow, this, &AccountHeader::rebuildMenu);
    row->addWidget(m_menuButton);

    connect(&m_signIn, &BrowserSignIn::changed, this, &AccountHeader::refresh);
    rebuildMenu();
    refresh();
}

// Clears the menu and adds every action again on each call, so no entry is left over from an
// earlier state. The two e-mail lines appear only when an e-mail is known. They are disabled so
// they show as plain text rather than as commands.
void AccountHeader::rebuildMenu()
{
    m_menu->clear();
    if (const std::optional<QString> email = m_signIn.userEmail()) {
        QAction *caption = m_menu->addAction(QStringLiteral("Logged in as:"));
        caption->setEnabled(false);
        caption->setFont(Appearance::font(11));
        QAction *address = m_menu->addAction(*email);
        address->setEnabled(false);
        address->setFont(Appearance::font(11, QFont::DemiBold));
        m_menu->addSeparator();
    }
    m_menu->addAction(QStringLiteral("View API Key"), &m_signIn, &BrowserSignIn::viewApiKey);
    m_menu->addSeparator();
    // "Switch Account" and "Logout" both call signOut, so they act the same here.
    m_menu->addAction(QStringLiteral("Switch Account"), &m_signIn, &BrowserSignIn::signOut);
    m_menu->addAction(QStringLiteral("Logout"), &m_signIn, &BrowserSignIn::signOut);
}

// Each label's visibility follows its optional value, and its text falls back to an empty string
// when the value is absent. Calling rebuildMenu at the end keeps the menu's e-mail lines in step
// even when the menu is not reopened.
void AccountHeader::refresh()
{
    const std::optional<QString> email = m_signIn.userEmail();
    m_emailRow->setVisible(email.has_value());
    m_email->setText(email.value_or(QString()));
    const std::optional<QString> &message = m_signIn.validationMessage();
    m_message->setVisible(message.has_value());
    m_message->setText(message.value_or(QString()));
    rebuildMenu();
}

} // namespace vellora
