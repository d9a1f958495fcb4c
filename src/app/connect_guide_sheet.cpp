/*
 * Builds the connector guide dialog. The constructor derives the personal link once, from the
 * server base address and the key held in memory. It then lays out a header and a scrolling column
 * holding either the link row with its Copy button or a sign-in notice, then two tab buttons, a
 * guide area and a key warning. The tabs and guide area exist only when there is a link. setTab
 * stores the chosen assistant, and rebuildGuide restyles both tabs and replaces every step widget
 * with new ones built from that assistant's step list. copyLink puts the link on the clipboard and
 * shows "Copied" until a timer puts the label back.
 */
#include "app/connect_guide_sheet.h"

#include "cloud/account_key_store.h"
#include "cloud/browser_sign_in.h"
#include "cloud/service_addresses.h"
#include "editor/theme.h"
#include "platform/desktop_services.h"
#include "widgets/appearance.h"
#include "widgets/shell_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace vellora {

namespace {

// One guide step: a title as a UTF-8 literal, decoded with fromUtf8 in rebuildGuide, and its body
// text.
struct Step
{
    const char *title;
    QString text;
};

// The list is built anew on each call, and rebuildGuide calls it each time the first tab is
// chosen. The badges number the steps 1 to 5 by their position in this list, so reordering entries
// renumbers them.
QList<Step> claudeSteps()
{
    return {
        {"Open the Claude app",
         QStringLiteral("In the Claude app (or claude.ai in your browser), click your name in "
                        "the bottom-left corner, then click Settings.")},
        {"Add a custom connector",
         QStringLiteral("Click \"Connectors\" in the left menu, then click the Add button in the "
                        "top-right corner and choose \"Add custom connector\".")},
        {"Fill in the two boxes",
         QStringLiteral("Type Vellora as the name, paste your link in the second box, then click "
                        "Add. You can ignore everything under \"Advanced settings\". One "
                        "connector covers all of Vellora — this editor and the Orvantis both. If "
                        "you already added Vellora, you are done.")},
        {"Let Claude work without interruptions",
         QStringLiteral("Recommended: click the new Vellora connector in the list and set its "
                        "tools to \"Always allow\", so Claude does not stop to ask permission for "
                        "every edit.")},
        {"Done — talk to Claude",
         QStringLiteral("Start a new chat and try: \"List my Vellora transcripts\" or \"Cut the "
                        "rambling from my latest video.\" Your edits appear in this app's "
                        "Versions menu automatically — it syncs every 45 seconds, and switching "
                        "back to the app also refreshes.")},
    };
}

// The second tab's steps, in the same shape and numbered the same way by position.
QList<Step> chatgptSteps()
{
    return {
        {"Open the ChatGPT app",
         QStringLiteral("In the ChatGPT app (or chatgpt.com in your browser), click your name in "
                        "the bottom-left corner, then click Settings.")},
        {"Create an app",
         QStringLiteral("Click \"Apps\" in the left menu, then click the Create app button next "
                        "to \"Advanced settings\".")},
        {"Fill in the form",
         QStringLiteral("Type Vellora as the name and paste your link into the Server URL box. "
                        "One app entry covers all of Vellora; if you already created it for the "
                        "Orvantis, you are done. Set Authentication to \"No Auth\" — your link "
                        "already contains your secret key. Tick \"I understand and want to "
                        "continue\", then click Create.")},
        {"Connect", QStringLiteral("Click Connect when ChatGPT asks to add Vellora.")},
        {"Done — talk to ChatGPT",
         QStringLiteral("Start a new chat and try: \"List my Vellora transcripts\" or \"Cut the "
                        "filler words from my latest video.\" Your edits appear in this app's "
                        "Versions menu automatically — it syncs every 45 seconds, and switching "
                        "back to the app also refreshes.")},
    };
}

// plainLabel with word wrap on, so long step and notice texts break inside the fixed-width sheet
// instead of widening the column.
QLabel *wrapped(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
{
    QLabel *label = plainLabel(text, font, color, parent);
    label->setWordWrap(true);
    return label;
}

// A label drawn on a rounded rectangle.
class FilledLabel : public QLabel
{
public:
    // Plain-text format keeps characters that look like markup in the text from being read as rich
    // text.
    FilledLabel(const QColor &fill, QWidget *parent) : QLabel(parent), m_fill(fill)
    {
        setTextFormat(Qt::PlainText);
    }

protected:
    // The rounded fill is painted first and the painter is ended, then QLabel paints its text on
    // top with its own painter.
    void paintEvent(QPaintEvent *event) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_fill);
        painter.drawRoundedRect(QRectF(rect()), 6, 6);
        painter.end();
        QLabel::paintEvent(event);
    }

private:
    QColor m_fill;
};

} // namespace

// value_or(std::nullopt) turns a key that is not known into an empty optional before connectorUrl
// sees it. m_link is set only here, and whether it holds a value decides which of the two layouts
// below is built.
MCPConnectGuideSheet::MCPConnectGuideSheet(AccountKeyStore &keys,
                                           const Settings &settings,
                                           DesktopServices &desktop,
                                           QWidget *parent,
                                           std::chrono::milliseconds copiedFor)
    : QDialog(parent), m_desktop(desktop),
      m_link(connectorUrl(apiServerBaseUrl(settings), keys.knownApiKey().value_or(std::nullopt))),
      m_copiedFor(copiedFor)
{
    setObjectName(QStringLiteral("connectGuideSheet"));
    setWindowTitle(QStringLiteral("Connect your AI to Vellora"));
    // Window-modal blocks input to the parent window only. The fixed 600×640 size is the width the
    // wrapped texts break against.
    setWindowModality(Qt::WindowModal);
    setFixedSize(600, 640);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->addWidget(plainLabel(QStringLiteral("Connect your AI to Vellora"),
                                 Appearance::font(18, QFont::DemiBold),
                                 palette().color(QPalette::WindowText), this));
    header->addStretch(1);
    m_close = new QPushButton(QStringLiteral("Close"), this);
    m_close->setObjectName(QStringLiteral("closeGuide"));
    // Without auto-default this button does not become the dialog's default, so Enter does not
    // close the sheet.
    m_close->setAutoDefault(false);
    // Esc rejects the dialog as well.
    connect(m_close, &QPushButton::clicked, this, &QDialog::reject);
    header->addWidget(m_close);
    column->addLayout(header);
    column->addSpacing(4);
    column->addWidget(wrapped(
        QStringLiteral("One-time setup. After this, you edit by talking to your AI; the results "
                       "show up in this app on their own. Works with any assistant that supports "
                       "connectors (MCP) — step-by-step guides below for Claude and ChatGPT."),
        Appearance::font(12), Theme::Palette::inkSecondary, this));
    column->addSpacing(14);

    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width. With the horizontal bar off, wrapped labels break
    // at that width and only vertical scrolling remains.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget(scroll);
    auto *stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 0, 0, 8);
    stack->setSpacing(18);

    // The link block.
    auto *linkBlock = new QVBoxLayout;
    // The Copy button is created only in this branch. copyLink is reached only through that button
    // and also returns early when there is no link.
    if (m_link) {
        linkBlock->setSpacing(8);
        linkBlock->addWidget(wrapped(QStringLiteral("First, copy your personal connection link. "
                                                    "You will paste it during the setup steps "
                                                    "below."),
                                     Appearance::font(13, QFont::DemiBold),
                                     palette().color(QPalette::WindowText), content));
        auto *linkRow = new QHBoxLayout;
        linkRow->setSpacing(8);
        auto *field = new ElidedLabel(content);
        field->setObjectName(QStringLiteral("connectorLink"));
        field->setFont(Appearance::monospacedFont(11));
        field->setColor(palette().color(QPalette::WindowText));
        field->setText(*m_link);
        // The key stands at the link's end; the user checks both ends of what they paste.
        field->setElideMode(Qt::ElideMiddle);
        // An Ignored horizontal policy lets the field shrink below its text's width, so the middle
        // elision takes effect instead of the row growing wider.
        field->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        auto *fieldBox = new FilledRect(Theme::Palette::surfaceAlt, content);
        fieldBox->setCornerRadius(6);
        auto *fieldLayout = new QHBoxLayout(fieldBox);
        fieldLayout->setContentsMargins(8, 8, 8, 8);
        fieldLayout->addWidget(field);
        field->setColor(Theme::Palette::ink);
        linkRow->addWidget(fieldBox, 1);
        m_copy = new QPushButton(QStringLiteral("Copy"), content);
        m_copy->setObjectName(QStringLiteral("copyLink"));
        m_copy->setAutoDefault(false);
        connect(m_copy, &QPushButton::clicked, this, &MCPConnectGuideSheet::copyLink);
        linkRow->addWidget(m_copy);
        linkBlock->addLayout(linkRow);
    } else {
        linkBlock->setSpacing(6);
        linkBlock->addWidget(plainLabel(QStringLiteral("Sign in first."),
                                        Appearance::font(13, QFont::DemiBold),
                                        palette().color(QPalette::WindowText), content));
        linkBlock->addWidget(wrapped(QStringLiteral("Connect your Vellora account (the button on "
                                                    "the main screen), then reopen this guide to "
                                                    "get your personal connection link."),
                                     Appearance::font(12), Theme::Palette::inkSecondary, content));
    }
    stack->addLayout(linkBlock);

    // The tabs and the guide, only with a link.
    if (m_link) {
        // The tab buttons, m_guide and m_steps are created only here. rebuildGuide returns early
        // while m_steps is null, so a signed-out sheet never touches the null tab pointers.
        auto *tabs = new QHBoxLayout;
        tabs->setSpacing(8);
        // Each tab captures its assistant by value, so a click on it always selects that
        // assistant.
        auto makeTab = [&](const QString &title, Assistant assistant) {
            auto *tab = new QPushButton(title, content);
            tab->setFont(Appearance::font(12, QFont::DemiBold));
            tab->setAutoDefault(false);
            tab->setCursor(Qt::PointingHandCursor);
            connect(tab, &QPushButton::clicked, this, [this, assistant] { setTab(assistant); });
            tabs->addWidget(tab);
            return tab;
        };
        m_claudeTab = makeTab(QStringLiteral("Claude guide"), Assistant::claude);
        m_chatgptTab = makeTab(QStringLiteral("ChatGPT guide"), Assistant::chatgpt);
        tabs->addStretch(1);
        stack->addLayout(tabs);
        m_guide = new QWidget(content);
        m_steps = new QVBoxLayout(m_guide);
        m_steps->setContentsMargins(0, 0, 0, 0);
        m_steps->setSpacing(18);
        stack->addWidget(m_guide);
    }

    stack->addWidget(
        wrapped(QStringLiteral("Using a different AI (Gemini or anything else)? If it supports MCP "
                               "connectors, it works with Vellora: find \"connectors\" or \"MCP "
                               "servers\" in its settings and paste your link from the top of this "
                               "guide. If it asks about authentication, choose \"none\" — the link "
                               "itself is your key."),
                Appearance::font(12), Theme::Palette::inkSecondary, content));
    // The box is tinted with the warning colour at 8% opacity, while the text gets the full
    // warning colour through the label's palette.
    auto *warning = new FilledLabel(Appearance::withOpacity(Theme::Palette::warn, 0.08), content);
    warning->setObjectName(QStringLiteral("keyWarning"));
    warning->setText(QStringLiteral("Your connection link contains your personal key. Treat it "
                                    "like a password and do not share it with anyone."));
    warning->setWordWrap(true);
    warning->setFont(Appearance::font(11));
    warning->setMargin(10);
    QPalette warnPalette = warning->palette();
    warnPalette.setColor(QPalette::WindowText, Theme::Palette::warn);
    warning->setPalette(warnPalette);
    stack->addWidget(warning);
    stack->addStretch(1);

    scroll->setWidget(content);
    column->addWidget(scroll, 1);
    // Runs after every widget exists. It styles the tabs and fills the guide for the starting tab,
    // m_tab's default claude. Without a link it does nothing.
    rebuildGuide();
}

void MCPConnectGuideSheet::setTab(Assistant tab)
{
    m_tab = tab;
    rebuildGuide();
}

void MCPConnectGuideSheet::copyLink()
{
    if (!m_link)
        return;
    // The timers are never cancelled. With a 1500 ms hold, clicks at 0 and 1000 ms put the label
    // back to "Copy" at 1500 ms and again at 2500 ms. Using this as the timer's context stops a
    // pending reset from firing once the sheet is destroyed.
    m_desktop.copyToClipboard(*m_link);
    m_copied = true;
    m_copy->setText(QStringLiteral("Copied"));
    // Each click schedules its own reset.
    QTimer::singleShot(m_copiedFor, this, [this] {
        m_copied = false;
        m_copy->setText(QStringLiteral("Copy"));
    });
}

void MCPConnectGuideSheet::rebuildGuide()
{
    // When signed out the guide widgets were never built, so there is nothing to style or fill.
    if (!m_steps)
        return;
    // The chosen tab gets white text on the accent colour and the other gets ink on the alternate
    // surface. Both style sheets are reassigned on every call, so switching tabs needs no other
    // state.
    const auto style = [](QPushButton *tab, bool chosen) {
        tab->setStyleSheet(
            QStringLiteral("QPushButton { color: %1; background: %2; border: none; "
                           "border-radius: 6px; padding: 7px 14px; }")
                .arg(chosen ? QStringLiteral("white") : Theme::Palette::ink.name(),
                     chosen ? Theme::Palette::accent.name() : Theme::Palette::surfaceAlt.name()));
    };
    style(m_claudeTab, m_tab == Assistant::claude);
    style(m_chatgptTab, m_tab == Assistant::chatgpt);

    // takeAt(0) hands back each remaining item until the layout is empty. Deleting the step widget
    // also deletes its badge and labels, then the layout item itself is freed.
    while (QLayoutItem *item = m_steps->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const QList<Step> steps = m_tab == Assistant::claude ? claudeSteps() : chatgptSteps();
    // i counts from 0 and the badge shows i + 1, so the third entry is labelled 3.
    for (qsizetype i = 0; i < steps.size(); ++i) {
        auto *step = new QWidget(m_guide);
        step->setObjectName(QStringLiteral("guideStep"));
        auto *stepColumn = new QVBoxLayout(step);
        stepColumn->setContentsMargins(0, 0, 0, 0);
        stepColumn->setSpacing(8);
        auto *titleRow = new QHBoxLayout;
        titleRow->setSpacing(8);
        // A 20×20 rect with a corner radius of 10 draws as a circle behind the digit.
        auto *number = new FilledRect(Theme::Palette::accent, step);
        number->setCornerRadius(10);
        number->setFixedSize(20, 20);
        auto *numberLayout = new QHBoxLayout(number);
        numberLayout->setContentsMargins(0, 0, 0, 0);
        QLabel *digit = plainLabel(QString::number(i + 1), Appearance::font(11, QFont::DemiBold),
                                   QColor(Qt::white), number);
        digit->setAlignment(Qt::AlignCenter);
        numberLayout->addWidget(digit);
        titleRow->addWidget(number);
        QLabel *title =
            plainLabel(QString::fromUtf8(steps[i].title), Appearance::font(13, QFont::DemiBold),
                       palette().color(QPalette::WindowText), step);
        // stepTitles finds titles by this object name. The digit and body labels are not given it
        // here, so they are left out.
        title->setObjectName(QStringLiteral("stepTitle"));
        titleRow->addWidget(title);
        titleRow->addStretch(1);
        stepColumn->addLayout(titleRow);
        QLabel *text =
            wrapped(steps[i].text, Appearance::font(12), Theme::Palette::inkSecondary, step);
        // The 28-pixel left inset is the 20-pixel badge plus the row's 8-pixel spacing, so the
        // body lines up under the title rather than under the badge.
        text->setContentsMargins(28, 0, 0, 0);
        stepColumn->addWidget(text);
        m_steps->addWidget(step);
    }
}

QStringList MCPConnectGuideSheet::stepTitles() const
{
    QStringList titles;
    // Empty when signed out, since m_guide was never created.
    if (!m_guide)
        return titles;
    // findChildren searches all descendants, so it reaches the title labels nested inside each
    // step widget.
    for (const QLabel *label : m_guide->findChildren<QLabel *>(QStringLiteral("stepTitle")))
        titles.append(label->text());
    return titles;
}

QStringList MCPConnectGuideSheet::shownTexts() const
{
    QStringList texts;
    // Searches all descendants of the dialog, so labels inside the scroll area and inside each
    // step are included whether the user is signed in or out.
    for (const QLabel *label : findChildren<QLabel *>())
        texts.append(label->text());
    return texts;
}

} // namespace vellora
