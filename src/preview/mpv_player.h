#pragma once

// Our layer over one libmpv player: creates and configures the handle, turns its events into
// signals on the main thread and offers the few commands and properties the preview uses.
// Lives on the main thread. Destroying it stops playback at once and destroys the handle; no
// event or callback reaches it afterwards.

#include "platform/result.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVariant>

#include <atomic>
#include <memory>
#include <optional>

struct mpv_handle;
struct mpv_event;

namespace vellora {

struct MpvPlayerOptions
{
    // "libmpv" renders through a render context (MpvVideoWidget); "null" decodes nothing to show.
    QString videoOutput = QStringLiteral("libmpv");
    // Empty: mpv's default audio output. "null" for tests and benchmarks.
    QString audioOutput;
    // Empty: the output's default device. Tests name one that does not exist to stand for a
    // machine without sound.
    QString audioDevice;
};

class MpvPlayer : public QObject
{
    Q_OBJECT

public:
    // The handle is created and initialised here; `valid()` tells whether that worked.
    explicit MpvPlayer(MpvPlayerOptions options = {}, QObject *parent = nullptr);
    ~MpvPlayer() override;
    MpvPlayer(const MpvPlayer &) = delete;
    MpvPlayer &operator=(const MpvPlayer &) = delete;

    bool valid() const { return m_handle != nullptr; }
    // For the render context of the video widget only.
    mpv_handle *handle() const { return m_handle.get(); }

    // Replaces the current file with `url`, starting at `startSeconds`, paused or not. Returns
    // the request's number.
    Result<quint64> loadFile(const QString &url, double startSeconds, bool paused);
    // An exact seek to `seconds` of the current file; returns the request's number. Its end is
    // the first playbackRestarted() that finds it acknowledged.
    Result<quint64> seekExact(double seconds);
    // The number of the latest load or seek the player had taken in when the event being
    // handled was sent: a restart belongs to that request or an earlier one, never to a later
    // one whose restart is still to come.
    quint64 acknowledged() const { return m_acknowledged; }
    // The number of the latest load or seek sent.
    quint64 latestRequest() const { return m_requests; }
    // The commands below are sent without waiting: mpv takes them in when it is next free,
    // which can be a while during a load. A failure to send is logged and reported as false;
    // a failure mpv reports later is logged.
    bool setPaused(bool paused);
    // Unloads the current file.
    bool stop();
    bool setFlag(const char *name, bool value);
    bool setNumber(const char *name, double value);
    bool setText(const char *name, const QString &value);

    // Asks for a property's value without waiting; the answer arrives as propertyRead() with
    // the returned number. Returns 0 when the request could not be sent.
    quint64 readProperty(const char *name);
    // The last values mpv reported of the properties it keeps us told of.
    bool pausedForCache() const { return m_pausedForCache; }

    // These reads wait until mpv answers, which takes as long as opening a file or a seek that
    // is under way: for tests and tools only, never on the window's thread while it runs.
    std::optional<double> timePosition() const;
    std::optional<double> duration() const;
    std::optional<bool> flag(const char *name) const;
    std::optional<double> number(const char *name) const;
    std::optional<QString> text(const char *name) const;

signals:
    void fileLoaded();
    // The first frame after a load or a seek is ready: a seek has completed.
    void playbackRestarted();
    // The file ended; `error` holds mpv's message when it ended by an error.
    void fileEnded(bool byError, const QString &error);
    void timePositionChanged(double seconds);
    void pauseChanged(bool paused);
    void endOfFileReachedChanged(bool reached);
    void pausedForCacheChanged(bool paused);
    // No sound output could be opened and mpv plays on without one, timed as if there were.
    // Said each time mpv opens its output and finds none; never when a null output was asked
    // for.
    void soundOutputMissing();
    // A load or seek was refused; no restart follows for it.
    void requestFailed(quint64 request, const QString &error);
    // A log message of mpv at level error or worse.
    void errorLogged(const QString &prefix, const QString &text);
    // The answer to readProperty(`request`): a bool, double, qint64 or QString, or an invalid
    // value when the property is unavailable.
    void propertyRead(quint64 request, const QVariant &value);

private:
    struct HandleDeleter
    {
        void operator()(mpv_handle *handle) const;
    };
    static void onWakeup(void *context);
    void drainEvents();
    void handleEvent(const mpv_event &event);
    // Sends `args` without waiting; the reply arrives in the event queue behind every event
    // sent before mpv took the command in.
    Result<quint64> request(const char **args, const char *what);
    // Sends a property change without waiting; `format` is an mpv_format.
    bool setProperty(const char *name, int format, void *data);
    bool logged(int status, const char *what) const;

    std::unique_ptr<mpv_handle, HandleDeleter> m_handle;
    // Set while a drain is queued, so that a burst of wakeups queues one drain.
    std::atomic<bool> m_drainQueued{false};
    quint64 m_requests = 0;
    quint64 m_acknowledged = 0;
    quint64 m_reads = 0;
    quint64 m_sets = 0;
    // The property of each change still on its way, to name it if mpv refuses it.
    QHash<quint64, QByteArray> m_pendingSets;
    bool m_pausedForCache = false;
    bool m_nullOutputRequested = false;
};

} // namespace vellora
