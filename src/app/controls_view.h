#pragma once

// The controls strip along the bottom of the window: a small tab bar with "Free" and "Premium"
// over the panel of the selected tab. Only the selected tab's panel exists; switching tabs
// makes the other afresh. Its controls take no input made before the opened project's settings
// reached the screen (see InputGate). Main thread.

#include "app/controls_services.h"
#include "editor/input_gate.h"

#include <QAbstractButton>
#include <QColor>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>

class QScrollArea;
class QVBoxLayout;

namespace vellora {

class VelloraViewModel;

// One tab of the strip's tab bar: its glyph and title, filled with its colour when selected.
class TabButton : public QAbstractButton
{
    Q_OBJECT

public:
    TabButton(const QString &title, char16_t glyph, const QColor &color, QWidget *parent = nullptr);

    void setSelected(bool selected);
    bool isSelected() const { return m_selected; }
    bool isHovered() const { return m_hovered; }
    // Whether the tab is still easing towards its hover or selection state.
    bool isEasing() const { return m_animation.state() == QAbstractAnimation::Running; }
    // The colour the title is painted in: dark ink on the selected tab's colour, else a light
    // grey on the dark bar, whatever the palette says.
    QColor textColor() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void animateTo(double hover, double selected);

    char16_t m_glyph;
    QColor m_color;
    bool m_selected = false;
    bool m_hovered = false;
    // Shown states, eased towards the real ones over 0.2 s.
    double m_hoverShown = 0;
    double m_selectedShown = 0;
    QVariantAnimation m_animation;
};

class ControlsView : public QWidget
{
    Q_OBJECT

public:
    static constexpr QColor kFreeColor{102, 204, 153};
    static constexpr QColor kPremiumColor{230, 179, 77};

    ControlsView(VelloraViewModel &viewModel,
                 const ControlsServices &services,
                 QWidget *parent = nullptr);

    // "free" or "premium"; "premium" at first.
    const QString &selectedTab() const { return m_selectedTab; }
    void selectTab(const QString &tab);
    TabButton *freeTab() const { return m_free; }
    TabButton *premiumTab() const { return m_premium; }
    // The panel of the selected tab: a FreeControlsView or a PremiumControlsView.
    QWidget *panel() const { return m_panel; }
    // Scrolls the panel should its controls need more room than the strip gives (a desktop
    // font wider than the one the layout was made for) rather than squeeze them; at the
    // window's own sizes they fit.
    QScrollArea *panelScroller() const { return m_scroller; }
    const InputGate &inputGate() const { return m_gate; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *makePanel(bool free);

    VelloraViewModel &m_viewModel;
    ControlsServices m_services;
    QString m_selectedTab = QStringLiteral("premium");
    TabButton *m_free = nullptr;
    TabButton *m_premium = nullptr;
    QWidget *m_panel = nullptr;
    QScrollArea *m_scroller = nullptr;
    QVBoxLayout *m_layout = nullptr;
    // Where the Premium panel puts the signed-in account's header.
    QWidget *m_accountHeaderSlot = nullptr;
    InputGate m_gate{*this};
};

} // namespace vellora
