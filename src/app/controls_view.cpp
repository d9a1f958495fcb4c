#include "app/controls_view.h"

#include "app/free_controls_view.h"
#include "app/premium_controls_view.h"
#include "editor/theme.h"
#include "preview/glyphs.h"
#include "state/vellora_view_model.h"
#include "widgets/appearance.h"
#include "widgets/shell_widgets.h"

#include <QEasingCurve>
#include <QEnterEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

namespace vellora {

namespace {

constexpr int kTabRadius = 5;
constexpr int kTabBarInset = 6;
constexpr int kDefaultPadding = 11;

QFont tabFont()
{
    QFont font = Appearance::font(13);
    font.setWeight(QFont::DemiBold);
    return font;
}

} // namespace

TabButton::TabButton(const QString &title, char16_t glyph, const QColor &color, QWidget *parent)
    : QAbstractButton(parent), m_glyph(glyph), m_color(color)
{
    setText(title);
    setCursor(Qt::PointingHandCursor);
    // A click leaves the focus where it was: the ring shows only where the keyboard went.
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
    m_animation.setDuration(200);
    m_animation.setEasingCurve(QEasingCurve::InOutQuad);
    connect(&m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        const QPointF p = value.toPointF();
        m_hoverShown = p.x();
        m_selectedShown = p.y();
        update();
    });
}

QSize TabButton::sizeHint() const
{
    const QFontMetrics metrics(tabFont());
    return {16 + 14 + 8 + metrics.horizontalAdvance(text()) + 16,
            10 + std::max(16, metrics.height()) + 10};
}

void TabButton::animateTo(double hover, double selected)
{
    m_animation.stop();
    m_animation.setStartValue(QPointF(m_hoverShown, m_selectedShown));
    m_animation.setEndValue(QPointF(hover, selected));
    m_animation.start();
}

void TabButton::setSelected(bool selected)
{
    if (selected == m_selected)
        return;
    m_selected = selected;
    animateTo(m_hovered ? 1 : 0, selected ? 1 : 0);
}

void TabButton::enterEvent(QEnterEvent *event)
{
    QAbstractButton::enterEvent(event);
    m_hovered = true;
    animateTo(1, m_selected ? 1 : 0);
}

void TabButton::leaveEvent(QEvent *event)
{
    QAbstractButton::leaveEvent(event);
    m_hovered = false;
    animateTo(0, m_selected ? 1 : 0);
}

void TabButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Unselected tabs grow a little under the pointer.
    const double scale = 1.0 + 0.05 * m_hoverShown * (1.0 - m_selectedShown);
    const QPointF centre = QRectF(rect()).center();
    painter.translate(centre);
    painter.scale(scale, scale);
    painter.translate(-centre);

    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    QColor idle(128, 128, 128);
    idle.setAlphaF(0.05 + 0.10 * m_hoverShown);
    painter.setPen(Qt::NoPen);
    painter.setBrush(idle);
    painter.setOpacity(1.0 - m_selectedShown);
    painter.drawRoundedRect(box, kTabRadius, kTabRadius);
    if (m_selectedShown > 0) {
        painter.setOpacity(m_selectedShown);
        QLinearGradient fill(box.topLeft(), box.bottomRight());
        QColor end = m_color;
        end.setAlphaF(0.8);
        fill.setColorAt(0, m_color);
        fill.setColorAt(1, end);
        painter.setBrush(fill);
        painter.drawRoundedRect(box, kTabRadius, kTabRadius);
    }
    painter.setOpacity(1.0);
    paintFocusRing(painter, *this, QRectF(rect()), kTabRadius + 1);

    const QColor iconColor = m_selected ? textColor() : m_color;
    const int iconSize = m_selected ? 15 : 14;
    const QFont font = tabFont();
    const int textWidth = QFontMetrics(font).horizontalAdvance(text());
    const int contentWidth = 14 + 8 + textWidth;
    const int x = (width() - contentWidth) / 2;
    const QPixmap glyph = preview::glyphPixmap(m_glyph, iconSize, iconColor, devicePixelRatioF());
    painter.drawPixmap(QPointF(x + (14 - iconSize) / 2.0, (height() - iconSize) / 2.0), glyph);
    painter.setFont(font);
    painter.setPen(textColor());
    painter.drawText(QRect(x + 14 + 8, 0, textWidth + 2, height()),
                     Qt::AlignVCenter | Qt::AlignLeft, text());
}

QColor TabButton::textColor() const
{
    // Both tab colours are light: white on them would read at under 2:1.
    return m_selected ? Theme::Palette::ink
                      : Appearance::withOpacity(Appearance::kPrimaryLabel, 0.7);
}

ControlsView::ControlsView(VelloraViewModel &viewModel,
                           const ControlsServices &services,
                           QWidget *parent)
    : QWidget(parent), m_viewModel(viewModel), m_services(services)
{
    setObjectName(QStringLiteral("controlsStrip"));
    // The strip paints its own dark ground, whatever the desktop's palette: its texts and the
    // panels' fills follow the dark palette, not a light one that would lay a light fill under
    // texts made for the dark.
    setPalette(Appearance::darkPalette());
    // The panels take the opened project's settings in the turn it is announced.
    m_gate.followProject(m_viewModel.project());
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);

    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("controlsTabBar"));
    bar->setAttribute(Qt::WA_StyledBackground);
    bar->setStyleSheet(QStringLiteral("#controlsTabBar { background: rgba(255,255,255,15);"
                                      " border: 1px solid rgba(255,255,255,26);"
                                      " border-radius: 5px; }"));
    auto *barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(kTabBarInset, kTabBarInset, kTabBarInset, kTabBarInset);
    barLayout->setSpacing(4);
    m_free = new TabButton(QStringLiteral("Free"), preview::kSparklesGlyph, kFreeColor, bar);
    m_premium = new TabButton(QStringLiteral("Premium"), preview::kCrownGlyph, kPremiumColor, bar);
    barLayout->addWidget(m_free);
    barLayout->addWidget(m_premium);
    connect(m_free, &TabButton::clicked, this, [this] { selectTab(QStringLiteral("free")); });
    connect(m_premium, &TabButton::clicked, this, [this] { selectTab(QStringLiteral("premium")); });

    // The tab bar stays centred; the signed-in account's header sits at the left of its row, so
    // that the Premium tools have the strip's whole height below it.
    auto *barRow = new QGridLayout;
    barRow->setContentsMargins(kDefaultPadding, 12, kDefaultPadding, 0);
    m_accountHeaderSlot = new QWidget(this);
    m_accountHeaderSlot->setObjectName(QStringLiteral("accountHeaderSlot"));
    auto *slotLayout = new QHBoxLayout(m_accountHeaderSlot);
    slotLayout->setContentsMargins(kDefaultPadding, 0, 0, 0);
    barRow->addWidget(m_accountHeaderSlot, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
    barRow->addWidget(bar, 0, 1);
    barRow->setColumnStretch(0, 1);
    barRow->setColumnStretch(2, 1);
    m_layout->addLayout(barRow);

    m_premium->setSelected(true);
    // The panel keeps at least the size its controls need; a window narrower (or a strip lower)
    // than that scrolls it instead of cutting its texts and controls short.
    m_scroller = new QScrollArea(this);
    m_scroller->setObjectName(QStringLiteral("controlsPanelScroller"));
    m_scroller->setFrameShape(QFrame::NoFrame);
    // Its controls are the Tab stops; the scroller itself would be one that shows nothing.
    m_scroller->setFocusPolicy(Qt::NoFocus);
    m_scroller->setWidgetResizable(true);
    m_scroller->setAutoFillBackground(false);
    m_scroller->viewport()->setAutoFillBackground(false);
    m_panel = makePanel(false);
    m_scroller->setWidget(m_panel);
    m_layout->addWidget(m_scroller, 1);
}

QWidget *ControlsView::makePanel(bool free)
{
    if (free)
        return new FreeControlsView(m_viewModel, m_services, this);
    return new PremiumControlsView(m_viewModel, m_services, this, m_accountHeaderSlot);
}

void ControlsView::selectTab(const QString &tab)
{
    if (tab == m_selectedTab)
        return;
    m_selectedTab = tab;
    const bool free = tab == QStringLiteral("free");
    m_free->setSelected(free);
    m_premium->setSelected(!free);
    // The panel that is left goes with its state; the new one starts afresh.
    delete m_scroller->takeWidget();
    m_panel = makePanel(free);
    m_scroller->setWidget(m_panel);
}

void ControlsView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    QLinearGradient fill(0, 0, 0, height());
    QColor bottom = Appearance::kWindowBackground;
    bottom.setAlphaF(0.95);
    fill.setColorAt(0, Appearance::kWindowBackground);
    fill.setColorAt(1, bottom);
    painter.fillRect(rect(), fill);
}

} // namespace vellora
