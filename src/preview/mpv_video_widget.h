#pragma once

// The video surface of the preview: draws the frames of one MpvPlayer through the mpv render
// API into a QOpenGLWidget. Main thread. Without a usable GL context (the offscreen platform)
// it stays black and the player plays on without video. Destroy it before its player: the
// render context must go before the handle.

#include <QOpenGLWidget>

struct mpv_render_context;

namespace vellora {

class MpvPlayer;

class MpvVideoWidget : public QOpenGLWidget
{
    Q_OBJECT

public:
    explicit MpvVideoWidget(MpvPlayer &player, QWidget *parent = nullptr);
    ~MpvVideoWidget() override;

    // Whether the render context exists (a GL context was available).
    bool rendering() const { return m_context != nullptr; }
    // How many video frames have been drawn so far.
    quint64 framesDrawn() const { return m_framesDrawn; }

signals:
    void frameDrawn();

protected:
    void initializeGL() override;
    void paintGL() override;

private:
    static void onUpdate(void *context);
    void releaseContext();

    MpvPlayer &m_player;
    mpv_render_context *m_context = nullptr;
    quint64 m_framesDrawn = 0;
    QMetaObject::Connection m_contextWatch;
};

} // namespace vellora
