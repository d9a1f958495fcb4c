/*
 * Provides the toolbar's cuts inspector and edit-versions menu, each a flat button that opens a
 * Popover listing rows. The cuts inspector lists the cuts in the cuts part, sorted by start time,
 * and seeks the transport to a clicked cut. The versions menu lists the completed edit versions
 * from the cloud part and applies a clicked one through the cloud service. Each keeps a snapshot
 * of the values it shows, hears the part's changed signal through m_refreshSoon, and in refresh()
 * returns early when nothing differs. The Popover records when a press on its anchor closed it,
 * and the button's toggle reads that flag once so the same click does not reopen the popover. Free
 * functions format the time, removed-length and subtitle texts for the rows.
 */
#include "app/cloud_popovers.h"

#include "cloud/cloud_service.h"
#include "editor/theme.h"
#include "model/edit_session.h"
#include "platform/texts.h"
#include "state/vellora_view_model.h"
#include "widgets/appearance.h"
#include "widgets/shell_widgets.h"
#include "widgets/symbol_icons.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QScrollArea>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

namespace vellora {

namespace {

// A row of a popover list: the whole rectangle is one button; its labels let clicks through.
class RowButton : public QAbstractButton
{
public:
    // Rows never take keyboard focus; they act only on mouse clicks.
    explicit RowButton(QWidget *parent) : QAbstractButton(parent)
    {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
    }
    void setFill(std::optional<QColor> fill)
    {
        m_fill = fill;
        update();
    }
    // The button has no content of its own, so its size comes from the layout its labels sit in;
    // without one it has no preferred size.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }

protected:
    // Draws nothing unless a fill is set, as it is for the active version, so the popover's
    // background shows through the other rows.
    void paintEvent(QPaintEvent *) override
    {
        if (!m_fill)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 6, 6);
        painter.fillPath(path, *m_fill);
    }

private:
    std::optional<QColor> m_fill;
};

QLabel *label(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
{
    QLabel *made = plainLabel(text, font, color, parent);
    // Passing mouse events through lets the whole row, not just the gaps between labels, register
    // the click.
    made->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Inside a button a label would take the button's text role and miss its own colour.
    made->setForegroundRole(QPalette::WindowText);
    return made;
}

QFont rounded(int size, QFont::Weight weight)
{
    // The desktop has no rounded design; the default face stands in.
    return Appearance::font(size, weight);
}

// When `trailing` is given it receives an empty right-aligned label for the caller to fill, as the
// cuts total does; the versions header passes nullptr.
QWidget *makeHeader(const QString &title, QLabel **trailing, QWidget *parent)
{
    auto *header = new QWidget(parent);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(16, 12, 16, 12);
    row->addWidget(plainLabel(title, rounded(13, QFont::DemiBold), Theme::Palette::ink, header));
    row->addStretch(1);
    if (trailing) {
        *trailing =
            plainLabel(QString(), rounded(10, QFont::Medium), Theme::Palette::inkTertiary, header);
        row->addWidget(*trailing);
    }
    return header;
}

// Hands back the list widget and its row layout through the out parameters. Horizontal scrolling
// is off, so rows take the popover's width and wrap.
QScrollArea *makeScroll(QWidget **list, QVBoxLayout **rows, QWidget *parent)
{
    auto *scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidgetResizable(true);
    *list = new QWidget(scroll);
    (*list)->setAutoFillBackground(false);
    *rows = new QVBoxLayout(*list);
    (*rows)->setContentsMargins(8, 8, 8, 8);
    (*rows)->setSpacing(2);
    scroll->setWidget(*list);
    // The popover paints the background; setWidget() turned the list's own filling on.
    (*list)->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    return scroll;
}

void clearRows(QVBoxLayout *rows)
{
    // Takes items from the front until none remain, deleting each row widget and the item. Nested
    // layouts sit on the row widgets and go with them.
    while (QLayoutItem *item = rows->takeAt(0)) {
        if (QWidget *widget = item->widget())
            delete widget;
        delete item;
    }
}

// A list as tall as its rows, up to `maximum`.
void fitScroll(QScrollArea *scroll, QWidget *list, int maximum)
{
    // Resizing first makes the hint reflect the rows just added. A wanted height of 450 with a
    // maximum of 380 gives 380, and the vertical bar then appears as needed.
    list->adjustSize();
    const int wanted = list->layout()->sizeHint().height();
    scroll->setFixedHeight(std::min(wanted, maximum));
}

// Returns the row widgets in display order and skips any non-widget layout items.
QList<QWidget *> rowWidgets(QVBoxLayout *rows)
{
    QList<QWidget *> widgets;
    for (int i = 0; i < rows->count(); ++i) {
        if (QWidget *widget = rows->itemAt(i)->widget())
            widgets.append(widget);
    }
    return widgets;
}

} // namespace

// Truncates toward zero and writes minutes without a cap: 125.7 gives "2:05" and 3725 gives
// "62:05". NaN or infinity gives "--:--".
QString cutTimeString(double seconds)
{
    // Whole seconds fit comfortably below 2^53 in a double and in 64 bits.
    if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.0e15)
        return QStringLiteral("--:--");
    const auto whole = static_cast<qint64>(seconds);
    return QString::asprintf("%lld:%02lld", static_cast<long long>(whole / 60),
                             static_cast<long long>(whole % 60));
}

QString cutRemovedText(const RepetitionRegion &region)
{
    // One decimal place of the cut's length: a start of 10 and an end of 12.34 give "2.3s
    // removed".
    return QString::asprintf("%.1fs removed", region.endTime - region.startTime);
}

// Joins the cut count, an optional whole-number removal percentage and createdAt without its last
// three grapheme clusters. For example, 4 cuts and 12.6 give "4 cuts · 13% removed · " followed by
// the shortened text.
QString versionSubtitle(const AIEditVersion &version)
{
    QStringList parts{QStringLiteral("%1 cuts").arg(version.cutsCount)};
    if (version.removalPercentage)
        parts.append(QString::asprintf("%.0f%% removed", *version.removalPercentage));
    // Characters as the user sees them: cut whole grapheme clusters, not code units.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, version.createdAt);
    graphemes.toEnd();
    qsizetype end = version.createdAt.size();
    // When no earlier boundary exists, toPreviousBoundary returns -1. Clamping to 0 then stops the
    // loop, so text of three graphemes or fewer becomes empty.
    for (int i = 0; i < 3 && end > 0; ++i)
        end = std::max<qsizetype>(graphemes.toPreviousBoundary(), 0);
    parts.append(version.createdAt.left(end));
    return parts.join(QStringLiteral(" · "));
}

bool hasMcpBadge(const AIEditVersion &version)
{
    // Case-insensitive prefix test: "MCP-2" and "mcp" both get the badge.
    return version.promptVersion.toLower().startsWith(QLatin1String("mcp"));
}

// ---- Popover ----

Popover::Popover(int width, QWidget *parent) : QFrame(parent, Qt::Popup)
{
    // The transparent background leaves the area outside the rounded shape drawn in paintEvent
    // see-through.
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedWidth(width);
    // The popover is drawn in the light theme colours whatever the window's palette.
    QPalette light = palette();
    light.setColor(QPalette::Window, Theme::Palette::surface);
    light.setColor(QPalette::Base, Theme::Palette::surface);
    light.setColor(QPalette::WindowText, Theme::Palette::ink);
    light.setColor(QPalette::Text, Theme::Palette::ink);
    setPalette(light);
    // The callers reach this column through layout() and append their header, rule and list to it.
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
}

// Places the popover centred under the anchor, 6 px below it, then shows it. It also clears any
// stale anchor-press flag from a previous close.
void Popover::showUnder(QWidget *anchor)
{
    m_anchor = anchor;
    m_closedByAnchorPress = false;
    // Sizes the popover to its content before its width and height are used for positioning.
    adjustSize();
    const QPoint below = anchor->mapToGlobal(QPoint(anchor->width() / 2, anchor->height() + 6));
    QPoint topLeft(below.x() - width() / 2, below.y());
    if (const QScreen *screen = anchor->screen()) {
        const QRect area = screen->availableGeometry();
        // Keeps the popover inside the screen's usable area. With left 0, right 1919 and a width
        // of 340, an x of 1800 becomes 1579. The max() keeps the range valid when the popover is
        // wider than the area.
        topLeft.setX(
            std::clamp(topLeft.x(), area.left(), std::max(area.left(), area.right() - width())));
    }
    move(topLeft);
    show();
}

bool Popover::takeClosedByAnchorPress()
{
    // Reads the flag and resets it in one step, so each anchor press suppresses only one
    // reopening.
    return std::exchange(m_closedByAnchorPress, false);
}

void Popover::mousePressEvent(QMouseEvent *event)
{
    // A press outside a popup reaches it first and closes it; remember one on the anchor.
    if (!rect().contains(event->position().toPoint()) && m_anchor &&
        m_anchor->rect().contains(m_anchor->mapFromGlobal(event->globalPosition().toPoint())))
        m_closedByAnchorPress = true;
    // The base handler closes the popup for a press outside it.
    QFrame::mousePressEvent(event);
}

void Popover::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset puts the 1 px hairline on pixel centres, so the border draws crisply.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    painter.fillPath(path, Theme::Palette::surface);
    painter.setPen(QPen(Theme::Palette::hairline, 1));
    painter.drawPath(path);
}

void Popover::hideEvent(QHideEvent *event)
{
    // Emitted after any hide, including clicks outside the popover, so the owner can restore its
    // button's idle colour.
    QFrame::hideEvent(event);
    emit hidden();
}

// ---- Cuts inspector ----

CutsInspector::CutsInspector(VelloraViewModel &viewModel, EditSession &edits, QWidget *parent)
    : QWidget(parent), m_viewModel(viewModel), m_edits(edits)
{
    setObjectName(QStringLiteral("cutsInspector"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    m_button = new FlatButton(this);
    m_button->setObjectName(QStringLiteral("cutsButton"));
    m_button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_button->setIconSize(QSize(12, 12));
    m_button->setFont(Appearance::monospacedFont(11, QFont::Medium));
    // One click handler both opens and closes the popover.
    connect(m_button, &QToolButton::clicked, this, &CutsInspector::togglePopover);
    row->addWidget(m_button);

    // The Qt::Popup flag makes the popover its own top-level window, even though this widget is
    // its parent.
    m_popover = new Popover(340, this);
    m_popover->setObjectName(QStringLiteral("cutsPopover"));
    auto *column = static_cast<QVBoxLayout *>(m_popover->layout());
    // The header's trailing label receives the "N total" text in redrawButton().
    column->addWidget(makeHeader(QStringLiteral("Cuts"), &m_total, m_popover));
    auto *rule = new FilledRect(Theme::Palette::hairline, m_popover);
    rule->setFixedHeight(1);
    column->addWidget(rule);
    m_scroll = makeScroll(&m_list, &m_rows, m_popover);
    column->addWidget(m_scroll);
    // Lets the button leave its accent colour when the popover closes by any route.
    connect(m_popover, &Popover::hidden, this, &CutsInspector::redrawButton);

    // Changes go through m_refreshSoon instead of rebuilding the list inside the signal.
    connect(&m_viewModel.cuts(), &StatePart::changed, this, [this] { m_refreshSoon.request(); });
    m_shown = m_viewModel.cuts().aiEditRegions();
    // The inspector hides itself when there are no cuts to list.
    setVisible(!m_shown.isEmpty());
    redrawButton();
}

bool CutsInspector::showPopover() const
{
    return m_popover->isVisible();
}

void CutsInspector::togglePopover()
{
    // The order matters. A press on the button while the popover is open first closes it through
    // the popup logic, and the flag then keeps this click from reopening it.
    if (m_popover->isVisible()) {
        m_popover->hide();
    } else if (!m_popover->takeClosedByAnchorPress()) {
        // Rows are built lazily, only when the list changed since they were last built.
        if (m_rowsStale)
            rebuildRows();
        m_popover->showUnder(m_button);
    }
    redrawButton();
}

QList<QWidget *> CutsInspector::rows() const
{
    return rowWidgets(m_rows);
}

void CutsInspector::refresh()
{
    // An identical list ends here, so repeated change signals cost one comparison.
    if (m_viewModel.cuts().aiEditRegions() == m_shown)
        return;
    m_shown = m_viewModel.cuts().aiEditRegions();
    // Marks the rows stale and rebuilds them at once only while the popover is open; otherwise the
    // next opening rebuilds them.
    m_rowsStale = true;
    if (m_shown.isEmpty())
        m_popover->hide();
    setVisible(!m_shown.isEmpty());
    if (m_popover->isVisible())
        rebuildRows();
    redrawButton();
}

void CutsInspector::redrawButton()
{
    // The icon and count use the accent colour while the popover is open and the secondary ink
    // colour otherwise.
    const QColor color = showPopover() ? Theme::Palette::accent : Theme::Palette::inkSecondary;
    m_button->setIcon(SymbolIcons::icon(QStringLiteral("scissors"), 12, color));
    m_button->setText(QString::number(m_shown.size()));
    // The timeline's summary counts the stretches the edit leaves out, silences included; this
    // number is of the cuts listed here.
    m_button->setToolTip(
        QStringLiteral("Show cuts and reasons\n") +
        Texts::countText("%n cut(s) made by you or the assistant", m_shown.size()));
    QPalette palette = m_button->palette();
    palette.setColor(QPalette::ButtonText, color);
    m_button->setPalette(palette);
    m_total->setText(QStringLiteral("%1 total").arg(m_shown.size()));
}

void CutsInspector::rebuildRows()
{
    m_rowsStale = false;
    clearRows(m_rows);
    // The snapshot is left in model order. A stable sort of a copy keeps cuts with equal start
    // times in that order.
    QList<RepetitionRegion> cuts = m_shown;
    std::stable_sort(cuts.begin(), cuts.end(),
                     [](const RepetitionRegion &a, const RepetitionRegion &b) {
                         return a.startTime < b.startTime;
                     });
    for (const RepetitionRegion &cut : std::as_const(cuts)) {
        auto *rowButton = new RowButton(m_list);
        auto *row = new QHBoxLayout(rowButton);
        row->setContentsMargins(12, 5, 12, 5);
        row->setSpacing(8);
        QLabel *time =
            label(cutTimeString(cut.startTime), Appearance::monospacedFont(10, QFont::Medium),
                  Theme::Palette::accent, rowButton);
        time->setFixedWidth(52);
        row->addWidget(time, 0, Qt::AlignTop);
        auto *text = new QVBoxLayout;
        text->setSpacing(1);
        QLabel *reason = label(cut.reason, Appearance::font(11), Theme::Palette::ink, rowButton);
        reason->setWordWrap(true);
        // Capping the height at two line spacings limits a long reason to about two visible lines.
        reason->setMaximumHeight(reason->fontMetrics().lineSpacing() * 2);
        text->addWidget(reason);
        text->addWidget(label(cutRemovedText(cut), rounded(9, QFont::Medium),
                              Theme::Palette::inkTertiary, rowButton));
        row->addLayout(text, 1);
        // A click seeks one second before the cut. A start of 12 seeks to 11, while a start of
        // 0.4, or a non-finite start, seeks to 0.
        const double target = cut.startTime - 1;
        connect(rowButton, &QAbstractButton::clicked, this, [this, target] {
            m_edits.transport().seekToTime(std::isfinite(target) && target > 0 ? target : 0.0);
        });
        m_rows->addWidget(rowButton);
    }
    // The cuts list grows to at most 380 px, then the popover is resized around it.
    fitScroll(m_scroll, m_list, 380);
    m_popover->adjustSize();
}

// ---- Versions menu ----

VersionsMenu::VersionsMenu(VelloraViewModel &viewModel, CloudService &cloud, QWidget *parent)
    : QWidget(parent), m_viewModel(viewModel), m_cloud(cloud)
{
    setObjectName(QStringLiteral("versionsMenu"));
    auto *row = new QHBoxLayout(this);
    // Room for the dot above and beside the icon.
    row->setContentsMargins(0, 4, 4, 0);
    m_button = new FlatButton(this);
    m_button->setObjectName(QStringLiteral("versionsButton"));
    m_button->setToolTip(QStringLiteral("Edit versions"));
    m_button->setIconSize(QSize(14, 14));
    // The click handler also asks the cloud service for fresh versions each time, whether it opens
    // or closes the popover.
    connect(m_button, &QToolButton::clicked, this, &VersionsMenu::click);
    row->addWidget(m_button);

    m_popover = new Popover(320, this);
    m_popover->setObjectName(QStringLiteral("versionsPopover"));
    auto *column = static_cast<QVBoxLayout *>(m_popover->layout());
    column->addWidget(makeHeader(QStringLiteral("Edit Versions"), nullptr, m_popover));
    auto *rule = new FilledRect(Theme::Palette::hairline, m_popover);
    rule->setFixedHeight(1);
    column->addWidget(rule);
    m_scroll = makeScroll(&m_list, &m_rows, m_popover);
    column->addWidget(m_scroll);
    connect(m_popover, &Popover::hidden, this, &VersionsMenu::redrawButton);

    // Cloud-part changes are handled through m_refreshSoon in the same way as in the cuts
    // inspector.
    connect(&m_viewModel.cloud(), &StatePart::changed, this, [this] { m_refreshSoon.request(); });
    m_shown = {m_viewModel.cloud().editVersions(), m_viewModel.cloud().activeVersionProcessingId(),
               m_viewModel.cloud().newVersionAvailable()};
    setVisible(!m_shown.versions.isEmpty());
    // Unlike the cuts inspector, this menu builds its rows at once and rebuilds them on every
    // change, even while closed.
    rebuildRows();
    redrawButton();
}

bool VersionsMenu::showPopover() const
{
    return m_popover->isVisible();
}

void VersionsMenu::click()
{
    // The refresh is requested before the popover toggles, so a list that is already open can
    // update in place when new versions arrive.
    m_cloud.refreshEditVersions();
    if (m_popover->isVisible())
        m_popover->hide();
    else if (!m_popover->takeClosedByAnchorPress())
        m_popover->showUnder(m_button);
    redrawButton();
}

QList<QWidget *> VersionsMenu::rows() const
{
    return rowWidgets(m_rows);
}

void VersionsMenu::refresh()
{
    // The versions, the active processing id and the dot flag are compared together, so a change
    // to any one of them rebuilds the rows.
    const Snapshot now{m_viewModel.cloud().editVersions(),
                       m_viewModel.cloud().activeVersionProcessingId(),
                       m_viewModel.cloud().newVersionAvailable()};
    if (now == m_shown)
        return;
    m_shown = now;
    if (m_shown.versions.isEmpty())
        m_popover->hide();
    setVisible(!m_shown.versions.isEmpty());
    rebuildRows();
    redrawButton();
}

void VersionsMenu::redrawButton()
{
    m_button->setIcon(
        SymbolIcons::icon(QStringLiteral("clock.arrow.circlepath"), 14,
                          showPopover() ? Theme::Palette::accent : Theme::Palette::inkTertiary));
    // The dot is painted by this widget, not by the button, so update() here repaints it.
    m_dotShown = m_shown.dot;
    update();
}

void VersionsMenu::paintEvent(QPaintEvent *)
{
    // The dot sits in the margin reserved in the constructor, beside the button's top corner.
    if (!m_dotShown)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::Palette::accent);
    const QRect icon = m_button->geometry();
    // 7 by 7, centred 3 right and 3 up of the button's top trailing corner.
    painter.drawEllipse(QRectF(icon.right() + 3 - 3.5, icon.top() - 3 - 3.5 + 4, 7, 7));
}

void VersionsMenu::rebuildRows()
{
    clearRows(m_rows);
    for (const AIEditVersion &version : std::as_const(m_shown.versions)) {
        // Only versions whose status is exactly "completed" get a row, so the list can be empty
        // while the menu itself is visible.
        if (version.status != QLatin1String("completed"))
            continue;
        // A version is active only when an active id exists and equals its processing id.
        const bool active = m_shown.active && *m_shown.active == version.processingId;
        auto *rowButton = new RowButton(m_list);
        rowButton->setObjectName(QStringLiteral("versionRow"));
        // The active state is also exposed as a dynamic property on the row.
        rowButton->setProperty("active", active);
        if (active)
            rowButton->setFill(Theme::Palette::surfaceAlt);
        auto *row = new QHBoxLayout(rowButton);
        row->setContentsMargins(12, 8, 12, 8);
        row->setSpacing(8);
        auto *text = new QVBoxLayout;
        text->setSpacing(2);
        auto *title = new QHBoxLayout;
        title->setSpacing(6);
        title->addWidget(label(QStringLiteral("v%1").arg(version.versionNumber),
                               rounded(12, QFont::DemiBold), Theme::Palette::ink, rowButton));
        if (hasMcpBadge(version)) {
            auto *badge = new FilledRect(Theme::Palette::accent, rowButton);
            badge->setObjectName(QStringLiteral("mcpBadge"));
            badge->setCornerRadius(6);
            badge->setAttribute(Qt::WA_TransparentForMouseEvents);
            auto *badgeRow = new QHBoxLayout(badge);
            badgeRow->setContentsMargins(5, 1, 5, 1);
            badgeRow->addWidget(
                label(QStringLiteral("MCP"), rounded(8, QFont::Bold), QColor(Qt::white), badge));
            title->addWidget(badge);
        }
        title->addStretch(1);
        text->addLayout(title);
        QLabel *subtitle = label(versionSubtitle(version), rounded(10, QFont::Medium),
                                 Theme::Palette::inkTertiary, rowButton);
        subtitle->setObjectName(QStringLiteral("versionSubtitle"));
        text->addWidget(subtitle);
        row->addLayout(text, 1);
        if (active) {
            auto *check = new SymbolLabel(QStringLiteral("checkmark.circle.fill"), 13,
                                          Theme::Palette::accent, rowButton);
            check->setObjectName(QStringLiteral("activeCheck"));
            check->setAttribute(Qt::WA_TransparentForMouseEvents);
            row->addWidget(check);
        }
        // The version is copied into the lambda, so the row applies what it displays even after
        // the snapshot changes.
        connect(rowButton, &QAbstractButton::clicked, this,
                [this, version] { m_cloud.applyEditVersion(version); });
        m_rows->addWidget(rowButton);
    }
    // The versions list is capped at 320 px before the popover is resized.
    fitScroll(m_scroll, m_list, 320);
    m_popover->adjustSize();
}

} // namespace vellora
