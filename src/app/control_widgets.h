#pragma once

// The pieces both tabs of the controls strip are made of: the gradient action button, the small
// busy indicator, the section header, the slider conversions, and the three shared blocks
// ("Transcript Highlight Sync", "Auto-Cut Short Sections" and the export menu). Sliders are
// integer-only, so every continuous setting maps onto integer steps here and back. Main thread.

#include <QAbstractButton>
#include <QColor>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

#include <array>

class QLabel;
class QMenu;
class QSlider;
class QToolButton;
class QAction;
class QVBoxLayout;

namespace vellora {

class EditSession;
class ExportService;
class VelloraViewModel;

enum class ControlsTab { free, premium };

// Slider steps and the settings they stand for.
namespace SliderScale {
// Highlight lead: whole milliseconds 0 to 2500.
int highlightLeadStep(double seconds);
double highlightLeadSeconds(int step);
// Auto-cut: steps of 10 ms, 0 to 500 (5 s).
int autoCutStep(double seconds);
double autoCutSeconds(int step);
// Threshold: whole decibels.
int thresholdStep(float decibels);
float thresholdDecibels(int step);
// Minimum silence length: tenths of a second, 1 to 20.
int minLengthStep(double seconds);
double minLengthSeconds(int step);
// Blips: step 0 is off; steps 1 to 19 are 0.10 s to 1.00 s by 0.05 s.
int blipsStep(double seconds);
double blipsSeconds(int step);
// The value labels.
QString millisecondsText(double seconds);
QString blipsText(double seconds);
QString sensitivityText(float decibels);
// "Threshold: -40 dB": the Free tab's caption, the decibels cut to whole ones as the Premium tab's.
QString thresholdText(float decibels);
QString minLengthText(double seconds);
} // namespace SliderScale

// The large gradient action button. Hover grows it with a short overshooting ease and turns its
// symbol; a press shrinks it and lays a white veil over it. A disabled button keeps that
// feedback but never runs its action: `isDisabled` is ours, not QWidget's enabled state.
class ModernButton : public QAbstractButton
{
    Q_OBJECT

public:
    ModernButton(const QString &title,
                 const QString &icon,
                 const QColor &from,
                 const QColor &to,
                 QWidget *parent = nullptr);

    void setDisabledLook(bool disabled);
    bool isDisabledLook() const { return m_disabled; }
    bool isHovered() const { return m_hovered; }
    bool isHeld() const { return m_held; }
    // The scale drawn now: 1.05 hovered, 0.9025 held, 1.0 at rest, once animations settle.
    double shownScale() const { return m_scaleShown; }
    double bodyOpacity() const { return m_disabled ? 0.4 : 1.0; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    // Runs on a click while not disabled.
    void triggered();

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    double targetScale() const;
    void animate(int durationMs, bool spring);

    QString m_icon;
    QColor m_from;
    QColor m_to;
    bool m_disabled = false;
    bool m_hovered = false;
    bool m_held = false;
    double m_scaleShown = 1.0;
    double m_veilShown = 0.0;
    double m_turnShown = 0.0;
    // Scale, veil and turn at the start and the end of the running animation.
    std::array<double, 3> m_from3{1.0, 0.0, 0.0};
    std::array<double, 3> m_to3{1.0, 0.0, 0.0};
    QVariantAnimation m_animation;
};

// An indeterminate circular progress indicator: an arc turning while shown.
class BusyIndicator : public QWidget
{
    Q_OBJECT

public:
    BusyIndicator(const QColor &color, int diameter, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {m_diameter, m_diameter}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QColor m_color;
    int m_diameter;
    int m_angle = 0;
    QTimer m_timer;
};

// The symbol-and-title line that opens each section; the title takes the window's text colour
// unless `titleColor` is valid (headers on the light cards).
QWidget *makeSectionHeader(const QString &symbol,
                           const QColor &color,
                           int symbolSize,
                           const QString &title,
                           int titleSize,
                           QWidget *parent,
                           const QColor &titleColor = QColor());

// A plain text label in `pixelSize`, `weight` and `color`; never interprets markup.
QLabel *makeCaption(const QString &text,
                    int pixelSize,
                    const QColor &color,
                    QWidget *parent,
                    QFont::Weight weight = QFont::Medium);

// A small flat button: `text` in `color` on a rounded `fill` ("Cancel", "Clear").
QAbstractButton *makePillButton(const QString &text,
                                int pixelSize,
                                const QColor &color,
                                const QColor &fill,
                                QMargins padding,
                                QWidget *parent);

// A horizontal slider over `minimum` to `maximum` integer steps.
QSlider *makeSlider(int minimum, int maximum, QWidget *parent);
// The silence threshold's slider over `minimum` to `maximum` decibels: an arrow key moves it by
// one decibel, Page Up and Down by six.
QSlider *makeThresholdSlider(int minimum, int maximum, QWidget *parent);

// A section's column: no margins, `spacing` between its items.
QVBoxLayout *sectionColumn(QWidget *section, int spacing);
// Shows `step` on a slider (held to its range) without writing back through its valueChanged,
// and leaves a slider the user is dragging alone.
void showStep(QSlider *slider, int step);
// Sets a label's text only when it differs, so an unchanged text causes no relayout.
void showText(QLabel *label, const QString &text);

// A rounded fill behind a widget's children (cards, progress boxes, result rows).
class RoundedPanel : public QWidget
{
    Q_OBJECT

public:
    RoundedPanel(const QColor &fill, int radius, QWidget *parent = nullptr);
    void setOutline(const QColor &color) { m_outline = color; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_fill;
    QColor m_outline;
    int m_radius;
};

// A vertical line framed to `height`, at opacity 0.3.
QWidget *makeSectionDivider(int height, QWidget *parent);

// The progress row: a small busy indicator and `text`.
QWidget *makeProgressRow(const QString &text, QWidget *parent);

// The row that reports detected silences: a check, the count text and "Clear", which drops every
// silence and updates the edited duration. The tabs draw it in their own sizes.
struct SilenceResultRow
{
    QWidget *row = nullptr;
    QLabel *text = nullptr;
    QAbstractButton *clear = nullptr;
};
struct SilenceResultRowLook
{
    QColor fill;
    // The count's colour, which reads on `fill`.
    QColor text;
    QMargins margins;
    int symbolSize = 11;
    int textSize = 10;
    int clearTextSize = 9;
    QMargins clearPadding;
};
SilenceResultRow
makeSilenceResultRow(EditSession &edits, const SilenceResultRowLook &look, QWidget *parent);

// The highlight-lead or the auto-cut block: header, caption, slider with value label, help.
class SettingBlock : public QWidget
{
    Q_OBJECT

public:
    enum class Kind { highlightLead, autoCut };
    SettingBlock(VelloraViewModel &viewModel,
                 EditSession &edits,
                 Kind kind,
                 ControlsTab tab,
                 const QColor &captionColor,
                 QWidget *parent = nullptr);

    QSlider *slider() const { return m_slider; }
    QLabel *valueLabel() const { return m_value; }

private:
    void refresh();

    VelloraViewModel &m_viewModel;
    EditSession &m_edits;
    Kind m_kind;
    QSlider *m_slider = nullptr;
    QLabel *m_value = nullptr;
};

// The highlight-lead and the auto-cut blocks one over the other, sharing one column of the row.
QWidget *makeSettingBlocksColumn(SettingBlock *highlight, SettingBlock *autoCut, QWidget *parent);

// The export block: the header and the menu of export formats, enabled by the rule all export
// menus share (export_enabling.h).
class ExportBlock : public QWidget
{
    Q_OBJECT

public:
    ExportBlock(VelloraViewModel &viewModel,
                ExportService &exports,
                ControlsTab tab,
                QWidget *parent = nullptr);

    QToolButton *menuButton() const { return m_button; }
    QMenu *menu() const { return m_menu; }
    // The entry titled `title`, or null.
    QAction *entry(const QString &title) const;
    // Re-reads the enabling rules (also done when the menu opens).
    void refresh();

private:
    VelloraViewModel &m_viewModel;
    ExportService &m_exports;
    QToolButton *m_button = nullptr;
    QMenu *m_menu = nullptr;
    QAction *m_fcp = nullptr;
    QAction *m_premiere = nullptr;
    QAction *m_resolve = nullptr;
    QAction *m_video = nullptr;
    QAction *m_audio = nullptr;
    QAction *m_transcript = nullptr;
};

} // namespace vellora
