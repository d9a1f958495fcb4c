#include "preview/mpv_video_widget.h"

#include "platform/log.h"
#include "preview/mpv_player.h"

#include <QMetaObject>
#include <QOpenGLContext>

#include <mpv/render_gl.h>

namespace vellora {

namespace {

void *procAddress(void *, const char *name)
{
    QOpenGLContext *context = QOpenGLContext::currentContext();
    if (context == nullptr)
        return nullptr;
    return reinterpret_cast<void *>(context->getProcAddress(QByteArray(name)));
}

} // namespace

MpvVideoWidget::MpvVideoWidget(MpvPlayer &player, QWidget *parent)
    : QOpenGLWidget(parent), m_player(player)
{}

MpvVideoWidget::~MpvVideoWidget()
{
    // QOpenGLWidget destroys its GL context after this destructor: nothing of this class may
    // be called then.
    disconnect(m_contextWatch);
    releaseContext();
}

void MpvVideoWidget::releaseContext()
{
    if (m_context == nullptr)
        return;
    makeCurrent();
    mpv_render_context_set_update_callback(m_context, nullptr, nullptr);
    mpv_render_context_free(m_context);
    m_context = nullptr;
    doneCurrent();
}

void MpvVideoWidget::initializeGL()
{
    if (m_context != nullptr || !m_player.valid())
        return;
    mpv_opengl_init_params glInit{&procAddress, nullptr};
    char api[] = MPV_RENDER_API_TYPE_OPENGL;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, api},
                                 {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &glInit},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    if (const int status = mpv_render_context_create(&m_context, m_player.handle(), params);
        status < 0) {
        m_context = nullptr;
        qCWarning(Log::player, "No video surface: %s", mpv_error_string(status));
        return;
    }
    mpv_render_context_set_update_callback(m_context, &MpvVideoWidget::onUpdate, this);
    // The GL context can go before the widget (reparenting to another window).
    m_contextWatch =
        connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, [this] { releaseContext(); });
}

void MpvVideoWidget::onUpdate(void *context)
{
    // Runs on an mpv thread: ask for a repaint on the main thread.
    QMetaObject::invokeMethod(static_cast<MpvVideoWidget *>(context), qOverload<>(&QWidget::update),
                              Qt::QueuedConnection);
}

void MpvVideoWidget::paintGL()
{
    if (m_context == nullptr)
        return;
    const qreal ratio = devicePixelRatioF();
    mpv_opengl_fbo fbo{static_cast<int>(defaultFramebufferObject()),
                       static_cast<int>(width() * ratio), static_cast<int>(height() * ratio), 0};
    int flipY = 1;
    // This is the window's thread: the render call must never sleep until a frame's display
    // time. The player gives the renderer no head start (video-timing-offset 0), so a frame
    // arrives when it is due and drawing it at once keeps it in step with the sound; refusing
    // the wait here as well keeps the thread free whatever the player was told.
    int blockForTargetTime = 0;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_OPENGL_FBO, &fbo},
                                 {MPV_RENDER_PARAM_FLIP_Y, &flipY},
                                 {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &blockForTargetTime},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    const bool newFrame = (mpv_render_context_update(m_context) & MPV_RENDER_UPDATE_FRAME) != 0;
    mpv_render_context_render(m_context, params);
    if (newFrame) {
        ++m_framesDrawn;
        emit frameDrawn();
    }
}

} // namespace vellora
