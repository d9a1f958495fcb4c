#include "preview/mpv_player.h"

#include "platform/log.h"

#include <QByteArray>
#include <QMetaObject>

#include <mpv/client.h>

#include <algorithm>
#include <clocale>

namespace vellora {

namespace {

enum PropertyId : uint64_t {
    kTimePos = 1,
    kPause,
    kEofReached,
    kPausedForCache,
    kCurrentAo,
};

QVariant nodeValue(const mpv_node &node)
{
    switch (node.format) {
    case MPV_FORMAT_FLAG:
        return QVariant(node.u.flag != 0);
    case MPV_FORMAT_DOUBLE:
        return QVariant(node.u.double_);
    case MPV_FORMAT_INT64:
        return QVariant(static_cast<qint64>(node.u.int64));
    case MPV_FORMAT_STRING:
        return QVariant(QString::fromUtf8(node.u.string));
    default:
        return QVariant();
    }
}

} // namespace

void MpvPlayer::HandleDeleter::operator()(mpv_handle *handle) const
{
    // No wakeup may run into a half-destroyed object: mpv calls the callback under the lock
    // this takes, so none is running once it returns.
    mpv_set_wakeup_callback(handle, nullptr, nullptr);
    mpv_terminate_destroy(handle);
}

MpvPlayer::MpvPlayer(MpvPlayerOptions options, QObject *parent) : QObject(parent)
{
    // mpv refuses to start under a locale whose numbers are not written the C way; Qt sets the
    // locale from the environment when the application starts.
    std::setlocale(LC_NUMERIC, "C");
    mpv_handle *raw = mpv_create();
    if (raw == nullptr) {
        qCCritical(Log::player, "mpv_create failed");
        return;
    }
    std::unique_ptr<mpv_handle, HandleDeleter> handle(raw);
    const QByteArray vo = options.videoOutput.toUtf8();
    const QByteArray ao = options.audioOutput.toUtf8();
    struct Option
    {
        const char *name;
        const char *value;
    };
    const Option settings[] = {
        {"config", "no"},
        {"load-scripts", "no"},
        {"ytdl", "no"},
        {"osc", "no"},
        {"input-default-bindings", "no"},
        {"input-vo-keyboard", "no"},
        {"keep-open", "yes"},
        {"idle", "yes"},
        {"pause", "yes"},
        {"hr-seek", "yes"},
        {"terminal", "no"},
        {"vo", vo.constData()},
        {"force-window", "no"},
        // mpv hands each frame to the render context ahead of its display time by this much and
        // then makes the render call sleep until that time; the render call runs on the window's
        // thread. With no head start, mpv's own video thread waits for the display time and the
        // frame arrives when it is due, so the picture stays in step with the sound and
        // the render call only draws.
        {"video-timing-offset", "0"},
        // Without a sound output mpv drops the sound and plays the picture alone, and a
        // composition then ends where its last picture ends, however much sound follows. A null
        // output keeps the clock running through every piece; soundOutputMissing() says so.
        {"audio-fallback-to-null", "yes"},
        // A piece whose sound stops before its picture leaves a hole in the composition's sound:
        // mpv plays the next piece's sound at once, and the picture hurries after it. Filling the
        // hole with silence keeps the sound's clock on the timeline. The fill needs one sample
        // format across files, for a format change starts a filter afresh and forgets the last
        // timestamp: the first filter makes it, the second fills.
        {"af", "lavfi=[aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo],"
               "lavfi=[aresample=async=1:min_hard_comp=0.05]"},
    };
    for (const Option &option : settings) {
        if (const int status = mpv_set_option_string(raw, option.name, option.value); status < 0)
            qCWarning(Log::player, "mpv option %s=%s: %s", option.name, option.value,
                      mpv_error_string(status));
    }
    if (!ao.isEmpty())
        mpv_set_option_string(raw, "ao", ao.constData());
    m_nullOutputRequested = options.audioOutput == QStringLiteral("null");
    if (const QByteArray device = options.audioDevice.toUtf8(); !device.isEmpty())
        mpv_set_option_string(raw, "audio-device", device.constData());
    if (const int status = mpv_initialize(raw); status < 0) {
        qCCritical(Log::player, "mpv_initialize failed: %s", mpv_error_string(status));
        return;
    }
    mpv_observe_property(raw, kTimePos, "time-pos", MPV_FORMAT_DOUBLE);
    mpv_observe_property(raw, kPause, "pause", MPV_FORMAT_FLAG);
    mpv_observe_property(raw, kEofReached, "eof-reached", MPV_FORMAT_FLAG);
    mpv_observe_property(raw, kPausedForCache, "paused-for-cache", MPV_FORMAT_FLAG);
    mpv_observe_property(raw, kCurrentAo, "current-ao", MPV_FORMAT_STRING);
    mpv_request_log_messages(raw, "error");
    mpv_set_wakeup_callback(raw, &MpvPlayer::onWakeup, this);
    m_handle = std::move(handle);
}

MpvPlayer::~MpvPlayer() = default;

void MpvPlayer::onWakeup(void *context)
{
    // Runs on an mpv thread: only queue the drain on the main thread.
    auto *self = static_cast<MpvPlayer *>(context);
    if (self->m_drainQueued.exchange(true))
        return;
    QMetaObject::invokeMethod(self, &MpvPlayer::drainEvents, Qt::QueuedConnection);
}

void MpvPlayer::drainEvents()
{
    m_drainQueued = false;
    while (m_handle) {
        const mpv_event *event = mpv_wait_event(m_handle.get(), 0);
        if (event->event_id == MPV_EVENT_NONE)
            break;
        handleEvent(*event);
    }
}

void MpvPlayer::handleEvent(const mpv_event &event)
{
    switch (event.event_id) {
    case MPV_EVENT_FILE_LOADED:
        emit fileLoaded();
        break;
    case MPV_EVENT_COMMAND_REPLY:
        // Commands other than loads and seeks (stop) go out as number 0: only a failure
        // matters, and it belongs to no request.
        if (event.reply_userdata == 0) {
            logged(event.error, "stop");
            break;
        }
        m_acknowledged = std::max<quint64>(m_acknowledged, event.reply_userdata);
        if (event.error < 0)
            emit requestFailed(event.reply_userdata,
                               QString::fromUtf8(mpv_error_string(event.error)));
        break;
    case MPV_EVENT_SET_PROPERTY_REPLY:
        if (event.error < 0) {
            const QByteArray name = m_pendingSets.value(event.reply_userdata);
            logged(event.error, name.constData());
        }
        m_pendingSets.remove(event.reply_userdata);
        break;
    case MPV_EVENT_GET_PROPERTY_REPLY: {
        const auto *property = static_cast<const mpv_event_property *>(event.data);
        QVariant value;
        if (event.error >= 0 && property->format == MPV_FORMAT_NODE && property->data != nullptr)
            value = nodeValue(*static_cast<const mpv_node *>(property->data));
        emit propertyRead(event.reply_userdata, value);
        break;
    }
    case MPV_EVENT_PLAYBACK_RESTART:
        emit playbackRestarted();
        break;
    case MPV_EVENT_END_FILE: {
        const auto *end = static_cast<const mpv_event_end_file *>(event.data);
        const bool byError = end->reason == MPV_END_FILE_REASON_ERROR;
        emit fileEnded(byError,
                       byError ? QString::fromUtf8(mpv_error_string(end->error)) : QString());
        break;
    }
    case MPV_EVENT_LOG_MESSAGE: {
        const auto *message = static_cast<const mpv_event_log_message *>(event.data);
        emit errorLogged(QString::fromUtf8(message->prefix),
                         QString::fromUtf8(message->text).trimmed());
        break;
    }
    case MPV_EVENT_PROPERTY_CHANGE: {
        const auto *property = static_cast<const mpv_event_property *>(event.data);
        const bool hasValue = property->format != MPV_FORMAT_NONE && property->data != nullptr;
        switch (event.reply_userdata) {
        case kTimePos:
            if (hasValue && property->format == MPV_FORMAT_DOUBLE)
                emit timePositionChanged(*static_cast<const double *>(property->data));
            break;
        case kPause:
            if (hasValue)
                emit pauseChanged(*static_cast<const int *>(property->data) != 0);
            break;
        case kEofReached:
            emit endOfFileReachedChanged(hasValue && *static_cast<const int *>(property->data));
            break;
        case kPausedForCache:
            m_pausedForCache = hasValue && *static_cast<const int *>(property->data);
            emit pausedForCacheChanged(m_pausedForCache);
            break;
        case kCurrentAo:
            if (hasValue && !m_nullOutputRequested &&
                qstrcmp(*static_cast<char *const *>(property->data), "null") == 0)
                emit soundOutputMissing();
            break;
        default:
            break;
        }
        break;
    }
    default:
        break;
    }
}

Result<quint64> MpvPlayer::request(const char **args, const char *what)
{
    if (!m_handle)
        return fail(QStringLiteral("no player"));
    const quint64 number = ++m_requests;
    if (const int status = mpv_command_async(m_handle.get(), number, args); status < 0)
        return fail(QStringLiteral("%1: %2").arg(QString::fromUtf8(what),
                                                 QString::fromUtf8(mpv_error_string(status))));
    return number;
}

Result<quint64> MpvPlayer::loadFile(const QString &url, double startSeconds, bool paused)
{
    const QByteArray target = url.toUtf8();
    const QByteArray options = QStringLiteral("start=%1,pause=%2")
                                   .arg(QString::number(startSeconds, 'f', 6),
                                        paused ? QStringLiteral("yes") : QStringLiteral("no"))
                                   .toUtf8();
    const char *args[] = {"loadfile", target.constData(), "replace", options.constData(), nullptr};
    return request(args, "loadfile");
}

Result<quint64> MpvPlayer::seekExact(double seconds)
{
    const QByteArray target = QByteArray::number(seconds, 'f', 6);
    const char *args[] = {"seek", target.constData(), "absolute+exact", nullptr};
    return request(args, "seek");
}

bool MpvPlayer::logged(int status, const char *what) const
{
    if (status >= 0)
        return true;
    qCWarning(Log::player, "mpv %s: %s", what, mpv_error_string(status));
    return false;
}

bool MpvPlayer::stop()
{
    if (!m_handle)
        return false;
    const char *args[] = {"stop", nullptr};
    return logged(mpv_command_async(m_handle.get(), 0, args), "stop");
}

bool MpvPlayer::setPaused(bool paused)
{
    return setFlag("pause", paused);
}

std::optional<double> MpvPlayer::timePosition() const
{
    return number("time-pos");
}

std::optional<double> MpvPlayer::duration() const
{
    return number("duration");
}

std::optional<bool> MpvPlayer::flag(const char *name) const
{
    int value = 0;
    if (!m_handle || mpv_get_property(m_handle.get(), name, MPV_FORMAT_FLAG, &value) < 0)
        return std::nullopt;
    return value != 0;
}

std::optional<double> MpvPlayer::number(const char *name) const
{
    double value = 0;
    if (!m_handle || mpv_get_property(m_handle.get(), name, MPV_FORMAT_DOUBLE, &value) < 0)
        return std::nullopt;
    return value;
}

std::optional<QString> MpvPlayer::text(const char *name) const
{
    if (!m_handle)
        return std::nullopt;
    char *value = mpv_get_property_string(m_handle.get(), name);
    if (value == nullptr)
        return std::nullopt;
    QString result = QString::fromUtf8(value);
    mpv_free(value);
    return result;
}

bool MpvPlayer::setProperty(const char *name, int format, void *data)
{
    if (!m_handle)
        return false;
    const quint64 number = ++m_sets;
    const int status =
        mpv_set_property_async(m_handle.get(), number, name, static_cast<mpv_format>(format), data);
    if (status >= 0)
        m_pendingSets.insert(number, QByteArray(name));
    return logged(status, name);
}

bool MpvPlayer::setFlag(const char *name, bool value)
{
    int flagValue = value ? 1 : 0;
    return setProperty(name, MPV_FORMAT_FLAG, &flagValue);
}

bool MpvPlayer::setNumber(const char *name, double value)
{
    return setProperty(name, MPV_FORMAT_DOUBLE, &value);
}

bool MpvPlayer::setText(const char *name, const QString &value)
{
    QByteArray bytes = value.toUtf8();
    char *text = bytes.data();
    return setProperty(name, MPV_FORMAT_STRING, &text);
}

quint64 MpvPlayer::readProperty(const char *name)
{
    if (!m_handle)
        return 0;
    const quint64 number = ++m_reads;
    if (!logged(mpv_get_property_async(m_handle.get(), number, name, MPV_FORMAT_NODE), name))
        return 0;
    return number;
}

} // namespace vellora
