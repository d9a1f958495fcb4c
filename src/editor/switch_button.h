#pragma once

// A small on/off switch in the style of a toggle: an optional text label, then a rounded track
// with a round knob that sits right and takes the tint colour while checked. A checkable
// QAbstractButton, so clicks, the space key, toggled() and setChecked() work as for any button.
// Main thread.

#include <QAbstractButton>
#include <QColor>

namespace vellora {

class SwitchButton : public QAbstractButton
{
    Q_OBJECT

public:
    explicit SwitchButton(const QString &text = {}, QWidget *parent = nullptr);

    // The track's colour while checked.
    void setTint(const QColor &tint);
    const QColor &tint() const { return m_tint; }
    void setLabelColor(const QColor &color);
    const QColor &labelColor() const { return m_labelColor; }
    // The track's size; the smallest control size is 26 by 15.
    void setTrackSize(const QSize &size);
    QSize trackSize() const { return m_trackSize; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;

private:
    static constexpr int kLabelSpacing = 6;
    static constexpr int kRingMargin = 2;

    QColor m_tint{91, 91, 214};
    QColor m_labelColor{155, 155, 149};
    QSize m_trackSize{26, 15};
};

} // namespace vellora
