// How long the window freezes while a user edits a two-hour project, against a one-minute one.
// Builds the real main window offscreen over a project made at run time (three 40-minute files of
// a tiny test picture and speech-like audio, 20,000 words, 2,000 cuts; the small project is one
// minute with the same densities) and drives the same script through each: open, play, scrub,
// right-click a word at the default and at the fit zoom, delete a selection of up to 500 words,
// undo, autosave, export FCPXML. A zero-delay timer on the main thread records the gap between
// two turns of the event loop; every gap is a stall of the step running at the time.
// Prints the worst stall of each step, then per size "ui_stall: open O ms, worst other W ms"
// (O the sum of the stalls over 50 ms while opening, else its worst stall; W the worst stall of
// every other step), and last "ui_stall: R x", W of the large project over W of the small one.
// Goals: R <= 1.5, no stall over 100 ms but while opening, O <= 300 ms for the large project.
// One more step cancels an on-device transcription of about ten minutes of speech in six files
// while every decoder recognises, and prints "ui_stall: cancel worst stall C ms" (the worst
// stall from the press until the work has stopped) and how long after the press the other
// threads stopped using the CPU. Goal: C <= 16 ms.

#include "app/app_menus.h"
#include "app/main_window.h"
#include "bench_support.h"
#include "editor/simple_timeline.h"
#include "editor/timeline_geometry.h"
#include "editor/timeline_track.h"
#include "editor/transcript_column.h"
#include "editor/transcript_editor.h"
#include "model/edit_session.h"
#include "model/media_library.h"
#include "platform/notification_bus.h"
#include "platform/settings.h"
#include "project/project_file.h"
#include "project/project_session.h"
#include "project/project_store.h"
#include "state/vellora_view_model.h"
#include "transcription/transcription_service.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Answers the open panel with the project to open and the save panel with the export's path.
class ScriptDesktop : public vellora::bench::NoDesktop
{
public:
    QUrl openAnswer;
    QUrl saveAnswer;
    std::optional<QList<QUrl>> runOpenPanel(const vellora::OpenPanelOptions &) override
    {
        return QList<QUrl>{openAnswer};
    }
    std::optional<QUrl> runSavePanel(const vellora::SavePanelOptions &) override
    {
        return saveAnswer;
    }
};

// Records the gap between consecutive turns of the main thread's event loop, charged to the
// step running when the gap ends.
class Watchdog
{
public:
    struct Step
    {
        std::string name;
        double worst = 0;
        double frozen = 0; // the sum of the gaps over 50 ms
        long turns = 0;
    };

    Watchdog()
    {
        m_timer.setInterval(0);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { turn(); });
    }

    void start()
    {
        m_last = Clock::now();
        m_timer.start();
    }
    void stop() { m_timer.stop(); }
    void beginStep(const std::string &name) { m_steps.push_back({name, 0, 0, 0}); }
    const std::vector<Step> &steps() const { return m_steps; }

private:
    void turn()
    {
        const auto now = Clock::now();
        const double gap = msBetween(m_last, now);
        m_last = now;
        if (m_steps.empty())
            return;
        Step &step = m_steps.back();
        step.worst = std::max(step.worst, gap);
        step.frozen += gap > 50 ? gap : 0;
        ++step.turns;
    }

    QTimer m_timer;
    Clock::time_point m_last;
    std::vector<Step> m_steps;
};

// Runs the event loop for `ms` milliseconds.
void pump(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until `done` holds, checked every 10 ms; false after `limit`.
bool pumpUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = 120s)
{
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until)
            return false;
        pump(10);
    }
    return true;
}

bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// A tiny moving picture at two frames a second over syllables of a gliding tone, four a
// second, broken by a pause every few seconds: enough for the envelopes and the probe to see
// speech-like audio, fast to encode.
bool makeMedia(const QString &path, int seconds)
{
    const QString duration = QString::number(seconds);
    return run(QStringLiteral("ffmpeg"),
               {"-v",
                "error",
                "-y",
                "-f",
                "lavfi",
                "-i",
                "testsrc2=size=64x36:rate=2:duration=" + duration,
                "-f",
                "lavfi",
                "-i",
                "aevalsrc=exprs='0.4*sin(2*PI*(170+40*sin(2*PI*0.7*t))*t)*(0.5+0.5*sin(2*PI*4*t))"
                "*gt(sin(2*PI*0.13*t),-0.7)':s=16000:d=" +
                    duration,
                "-c:v",
                "libx264",
                "-preset",
                "ultrafast",
                "-g",
                "20",
                "-pix_fmt",
                "yuv420p",
                "-c:a",
                "aac",
                "-b:a",
                "32k",
                "-ac",
                "1",
                "-shortest",
                path});
}

struct Size
{
    const char *name;
    QStringList media; // paths of the files, in order
    double fileSeconds;
    int words;
    int cuts;
};

// Writes the project into the projects folder: a word every 0.3 s with a pause of 2 s or more
// now and then, cuts over one to three words each.
QUrl writeProject(const Size &size)
{
    QRandomGenerator random(42);
    const char *const vocabulary[] = {"the",        "recording", "we", "edit", "through", "its",
                                      "transcript", "and",       "so", "um",   "really",  "words"};
    vellora::ProjectState state;
    state.id = QUuid::createUuid();
    QHash<QUuid, QList<vellora::WordTimestamp>> transcriptions;
    QList<std::pair<double, double>> timeline;
    double offset = 0;
    const auto files = size.media.size();
    for (qsizetype f = 0; f < files; ++f) {
        const vellora::MediaFile file{QUuid::createUuid(),
                                      QUrl::fromLocalFile(size.media[f]),
                                      QFileInfo(size.media[f]).fileName(),
                                      size.fileSeconds,
                                      true,
                                      QDateTime::currentDateTimeUtc().addSecs(f)};
        state.mediaFiles.append(file);
        QList<vellora::WordTimestamp> words;
        const int count = size.words / int(files) + (f < size.words % files ? 1 : 0);
        double t = 0.3;
        for (int i = 0; i < count && t < size.fileSeconds - 0.5; ++i) {
            const double length = 0.15 + random.bounded(0.13);
            words.append({QUuid::createUuid(), QString::fromLatin1(vocabulary[random.bounded(12)]),
                          t, t + length});
            timeline.append({offset + t, offset + t + length});
            t += random.bounded(40) == 0 ? std::max(0.3, length + 2.1) : 0.3;
        }
        transcriptions.insert(file.id, words);
        offset += size.fileSeconds;
    }
    state.transcriptions = transcriptions;
    QList<vellora::RepetitionRegion> regions;
    for (int i = 0; i < size.cuts; ++i) {
        const qsizetype first = random.bounded(qsizetype(timeline.size() - 3));
        const qsizetype last = first + random.bounded(3);
        regions.append({QUuid::createUuid(), timeline[first].first, timeline[last].second,
                        QStringLiteral("Manual cut"), 1.0});
    }
    state.aiEditRegions = regions;
    state.transcriptionId = QStringLiteral("bench-transcription");
    state.cutBufferFramesBefore = 2;
    state.cutBufferFramesAfter = 2;

    // Written before any window lists the folder, which it makes on that first listing.
    const QString folder = vellora::ProjectStore::projectsDirectory().toLocalFile();
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(QString::fromLatin1(size.name) + ".vellora");
    const auto bytes =
        vellora::serializeProject(vellora::makeProjectData(state, QDateTime::currentDateTimeUtc()));
    if (!bytes || !vellora::writeProjectFile(path, *bytes))
        return {};
    return QUrl::fromLocalFile(path);
}

void rightClickAt(QWidget *viewport, const QPoint &point)
{
    // As on X11: the context-menu event follows the press, before the release.
    const QPointF global = viewport->mapToGlobal(QPointF(point));
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(point), global, Qt::RightButton,
                      Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &press);
    QContextMenuEvent menu(QContextMenuEvent::Mouse, point, viewport->mapToGlobal(point));
    QApplication::sendEvent(viewport, &menu);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(point), global, Qt::RightButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &release);
}

struct Outcome
{
    double open = 0;
    double worstOther = 0;
    bool complete = true;
};

Outcome drive(const Size &size, const QUrl &project, const QString &exportPath)
{
    Outcome outcome;
    QTemporaryDir settingsDir;
    vellora::Settings settings(settingsDir.filePath(QStringLiteral("settings.ini")));
    vellora::NotificationBus bus;
    ScriptDesktop desktop;
    desktop.openAnswer = project;
    desktop.saveAnswer = QUrl::fromLocalFile(exportPath);
    // The autosave's timer fires when the script lets it, not 0.8 s after each edit, so that its
    // cost is charged to its own step.
    vellora::ViewModelTimings timings;
    timings.autosaveDelaySeconds = 3600;
    vellora::VelloraViewModel model(settings, bus, desktop, timings);
    vellora::MainWindow window(model);
    window.resize(1500, 950);
    window.show();
    pump(500);

    auto *column = qobject_cast<vellora::TranscriptColumn *>(window.transcriptColumnSlot());
    auto *timeline = qobject_cast<vellora::SimpleTimeline *>(window.timelineSlot());
    Watchdog watchdog;
    watchdog.start();
    const auto check = [&](bool ok, const char *what) {
        if (!ok) {
            std::printf("%s: %s did not happen\n", size.name, what);
            outcome.complete = false;
        }
    };
    const auto settle = [] { pump(400); };

    // Open: the synchronous call, then until the pane and the timeline show every word.
    watchdog.beginStep("open");
    const auto opening = Clock::now();
    model.projectStore().openProject();
    const double openCall = msBetween(opening, Clock::now());
    check(pumpUntil([&] {
              return column->editor() &&
                     column->editor()->coordinator().words().size() >= size.words * 9 / 10 &&
                     timeline->track()->scene().wordStarts().size() ==
                         std::size_t(column->editor()->coordinator().words().size());
          }),
          "opening");
    pump(1000);
    if (!column->editor())
        return outcome;
    auto &pane = column->editor()->coordinator();
    auto &view = *column->editor()->textView();
    const QList<vellora::TranscriptEditorCoordinator::WordRange> words = pane.words();

    // Play is simulated: offscreen, the real player loads the media but has no sound device and
    // no shown video surface to play against, so the playhead and the current word are published
    // at 30 Hz for 10 s of timeline, as the preview does while playing.
    watchdog.beginStep("play 10 s");
    {
        qsizetype word = 0;
        const double from = words[words.size() / 3].absStart;
        for (int tick = 0; tick < 300; ++tick) {
            const double at = from + tick / 30.0;
            model.editSession().transport().setPlayheadPosition(at);
            while (word + 1 < words.size() && words[word + 1].absStart <= at)
                ++word;
            if (words[word].absStart <= at && at < words[word].absEnd &&
                model.playback().currentWordId() != words[word].id)
                model.editSession().transport().setCurrentWordId(words[word].id);
            pump(33);
        }
    }
    settle();

    // Scrub: the ruler dragged from the start to the end of the whole timeline at fit zoom,
    // a move every 16 ms for two seconds.
    watchdog.beginStep("scrub");
    {
        timeline->fitWholeTimeline();
        pump(100);
        vellora::TimelineTrack &track = *timeline->track();
        const double width = track.xForTime(model.media().totalDuration());
        const auto send = [&](QEvent::Type type, double x, Qt::MouseButtons buttons) {
            const QPointF pos(x, vellora::timeline::kRulerHeight / 2.0);
            QMouseEvent event(type, pos, track.mapToGlobal(pos),
                              type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                              Qt::NoModifier);
            QApplication::sendEvent(&track, &event);
        };
        send(QEvent::MouseButtonPress, 1, Qt::LeftButton);
        for (int step = 1; step <= 120; ++step) {
            send(QEvent::MouseMove, 1 + (width - 2) * step / 120.0, Qt::LeftButton);
            pump(16);
        }
        send(QEvent::MouseButtonRelease, width - 1, Qt::NoButton);
        check(model.playback().playheadPosition() > model.media().totalDuration() * 0.95,
              "the scrub to the end");
    }
    settle();

    // A right click cuts the word under the pointer; the batch commits after its delay.
    const auto rightClickWord = [&](qsizetype index) {
        // A kept word, so that the click cuts rather than restores.
        while (index + 1 < words.size() && pane.isCut(words[index].id))
            ++index;
        QTextCursor cursor(view.document());
        cursor.setPosition(words[index].location);
        view.setTextCursor(cursor);
        view.ensureCursorVisible();
        pump(100);
        cursor.setPosition(words[index].location + 1);
        const QRect caret = view.cursorRect(cursor);
        rightClickAt(view.viewport(), QPoint(caret.left() + 2, caret.center().y()));
        check(pumpUntil([&] { return !model.editSession().wordCuts().hasPending(); }) &&
                  pane.isCut(words[index].id),
              "the word cut");
        settle();
    };
    watchdog.beginStep("right-click at default zoom");
    timeline->setTimelineZoom(vellora::timeline::kDefaultZoom);
    pump(100);
    rightClickWord(words.size() / 2 + 1);
    watchdog.beginStep("right-click at fit zoom");
    timeline->fitWholeTimeline();
    pump(100);
    rightClickWord(words.size() / 2 + 5);

    // Delete: a run of words selected in the pane and the Delete key.
    const qsizetype selected = std::min<qsizetype>(500, words.size() / 2);
    const qsizetype from = words.size() / 4;
    const auto cutInSelection = [&] {
        qsizetype count = 0;
        for (qsizetype i = from; i < from + selected; ++i)
            count += pane.isCut(words[i].id) ? 1 : 0;
        return count;
    };
    const qsizetype cutBefore = cutInSelection();
    watchdog.beginStep("delete " + std::to_string(selected) + " words");
    {
        const auto &first = words[from];
        const auto &last = words[from + selected - 1];
        QTextCursor cursor(view.document());
        cursor.setPosition(first.location);
        cursor.setPosition(last.location + last.length, QTextCursor::KeepAnchor);
        view.setTextCursor(cursor);
        view.setFocus();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
        QApplication::sendEvent(&view, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Delete, Qt::NoModifier);
        QApplication::sendEvent(&view, &release);
        check(pumpUntil([&] { return !model.editSession().wordCuts().hasPending(); }) &&
                  cutInSelection() == selected,
              "the deletion");
    }
    settle();

    watchdog.beginStep("undo");
    check(window.menus()->undo->isEnabled(), "an enabled undo");
    window.menus()->undo->trigger();
    pump(200);
    check(pumpUntil([&] {
              return !model.editSession().wordCuts().hasPending() && cutInSelection() == cutBefore;
          }),
          "the undo");
    settle();

    watchdog.beginStep("autosave");
    check(model.project().hasUnsavedChanges() && model.projectStore().isAutosavePending(),
          "an armed autosave");
    // The armed timer fires on the next turn, down the road it takes 0.8 s after an edit.
    model.projectStore().scheduleAutosave(0);
    check(pumpUntil([&] { return !model.project().hasUnsavedChanges(); }), "the autosave");
    settle();

    watchdog.beginStep("save");
    {
        const QString saved = model.project().currentProjectPath().value_or(QUrl()).toLocalFile();
        const QDateTime before = QFileInfo(saved).lastModified();
        window.menus()->saveProject->trigger();
        check(pumpUntil([&] { return QFileInfo(saved).lastModified() != before; }), "the save");
    }
    settle();

    watchdog.beginStep("export FCPXML");
    window.menus()->exportFinalCut->trigger();
    check(pumpUntil([&] { return QFileInfo(exportPath).size() > 0; }), "the export");
    settle();
    watchdog.stop();

    for (const Watchdog::Step &step : watchdog.steps()) {
        std::printf("%s, %s: worst stall %.1f ms, frozen %.1f ms in stalls over 50 ms, %ld "
                    "turns\n",
                    size.name, step.name.c_str(), step.worst, step.frozen, step.turns);
        // The window is frozen for the sum of the stalls a user notices while it opens.
        if (step.name == "open")
            outcome.open = step.frozen > 0 ? step.frozen : step.worst;
        else
            outcome.worstOther = std::max(outcome.worstOther, step.worst);
    }
    std::printf("%s: the open call itself took %.1f ms\n", size.name, openCall);
    return outcome;
}

// The CPU time, in clock ticks, of every thread but the main thread and `sampler`, the thread
// that samples them (its own reads of /proc would never let the others look quiet); by thread id.
using ThreadTicks = std::map<QString, long>;
ThreadTicks otherThreadsTicks(pid_t sampler = 0)
{
    const QString self = QString::number(::getpid());
    const QString samplerId = QString::number(sampler);
    ThreadTicks ticks;
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs);
    for (const QString &task : tasks) {
        if (task == self || task == samplerId || task.startsWith(QLatin1Char('.')))
            continue;
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(task));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // Fields after the command's closing parenthesis: state is the 3rd field, utime the 14th.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 12)
            ticks[task] = fields[11].toLong() + fields[12].toLong();
    }
    return ticks;
}

// The ticks the threads of `later` used since `earlier`; a thread that ended meanwhile takes its
// ticks with it rather than counting against the others.
long ticksBetween(const ThreadTicks &earlier, const ThreadTicks &later)
{
    long ticks = 0;
    for (const auto &[task, used] : later) {
        const auto before = earlier.find(task);
        ticks += used - (before == earlier.end() ? 0 : before->second);
    }
    return ticks;
}

// Speech in the slt voice, `copies` times over, as one AAC file.
bool makeSpeechFile(const QString &path, const QString &text, int copies, const QString &scratch)
{
    const QString wav = scratch + QStringLiteral(".wav");
    return run(QStringLiteral("flite"), {"-voice", "slt", "-t", text, "-o", wav}) &&
           run(QStringLiteral("ffmpeg"),
               {"-v", "error", "-y", "-stream_loop", QString::number(copies - 1), "-i", wav, "-c:a",
                "aac", "-b:a", "48k", path});
}

struct CancelOutcome
{
    double worstStall = 0;
    double quietAfter = 0;
    bool complete = false;
};

// Starts the on-device transcription of `files`, waits until every decoder recognises, presses
// Cancel and follows the main thread's stalls and the other threads' CPU until they are quiet.
CancelOutcome cancelTranscription(const QStringList &files)
{
    CancelOutcome outcome;
    QTemporaryDir settingsDir;
    vellora::Settings settings(settingsDir.filePath(QStringLiteral("settings.ini")));
    vellora::NotificationBus bus;
    vellora::bench::NoDesktop desktop;
    vellora::VelloraViewModel model(settings, bus, desktop);
    for (const QString &file : files)
        model.mediaLibrary().addMediaFile(QUrl::fromLocalFile(file));
    if (!pumpUntil([&] { return model.media().mediaFiles().size() == files.size(); })) {
        std::printf("cancel: the media did not come in\n");
        return outcome;
    }

    // The decoders are made once the audio is joined and decoded; the recognition's log line
    // says how many. Decoders take up to a second each to load and then sum the features of the
    // whole recording before recognising, so the press waits until the other threads keep most
    // of the decoders busy.
    static std::atomic<int> decoders = 0;
    static QtMessageHandler previous = nullptr;
    previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext &context, const QString &message) {
            // "Recognising N pieces with D decoders"
            if (message.startsWith(QLatin1String("Recognising ")))
                decoders = message.section(QLatin1Char(' '), 4, 4).toInt();
            else if (type != QtInfoMsg && previous)
                previous(type, context, message);
        });
    QLoggingCategory::setFilterRules(QStringLiteral("com.vellora.*.debug=false\n"
                                                    "com.vellora.*.info=false\n"
                                                    "com.vellora.app.transcription.info=true"));
    model.transcriptionService().transcribeOnDevice();
    auto coresBusy = [] {
        const ThreadTicks before = otherThreadsTicks();
        pump(500);
        return double(ticksBetween(before, otherThreadsTicks())) / double(::sysconf(_SC_CLK_TCK)) /
               0.5;
    };
    bool started = pumpUntil([&] { return decoders.load() > 0; });
    if (started) {
        const auto until = Clock::now() + 60s;
        while (coresBusy() < 0.75 * decoders && Clock::now() < until) {
        }
    }
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QStringLiteral("com.vellora.*.debug=false\n"
                                                    "com.vellora.*.info=false"));
    if (!started || !model.transcription().isTranscribing()) {
        std::printf("cancel: the recognition did not start\n");
        return outcome;
    }
    std::printf("cancel: %d decoders, %.1f cores busy before the press\n", decoders.load(),
                coresBusy());

    // The same wait without a press, for the stalls that a machine this busy makes anyway.
    Watchdog watchdog;
    watchdog.start();
    watchdog.beginStep("recognising");
    pump(1000);

    // The other threads' CPU, sampled off the main thread so that a stall does not hide it.
    std::atomic<bool> sampling = true;
    std::atomic<double> lastBusy = 0;
    const auto pressed = Clock::now();
    std::thread sampler([&] {
        const pid_t own = ::gettid();
        ThreadTicks last = otherThreadsTicks(own);
        auto quietSince = Clock::now();
        while (sampling) {
            std::this_thread::sleep_for(10ms);
            ThreadTicks now = otherThreadsTicks(own);
            if (ticksBetween(last, now) != 0) {
                last = std::move(now);
                quietSince = Clock::now();
                lastBusy = msBetween(pressed, quietSince);
            } else if (Clock::now() - quietSince > 500ms) {
                break;
            }
        }
        sampling = false;
    });

    watchdog.beginStep("cancel");
    model.transcriptionService().cancelTranscription();
    pumpUntil([&] { return !sampling.load(); }, 10s);
    watchdog.stop();
    sampling = false;
    sampler.join();
    std::printf("cancel: worst stall %.1f ms in the second before the press\n",
                watchdog.steps().front().worst);
    outcome.worstStall = watchdog.steps().back().worst;
    outcome.quietAfter = lastBusy;
    outcome.complete = !model.transcription().isTranscribing();
    std::printf("cancel: worst stall %.1f ms, the other threads' CPU quiet %.0f ms after the "
                "press\n",
                outcome.worstStall, outcome.quietAfter);
    return outcome;
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The projects folder lies under the home folder: a throwaway one.
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    for (const char *name :
         {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_VIDEOS_DIR"})
        qunsetenv(name);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("com.vellora.*.debug=false\n"
                                                    "com.vellora.*.info=false"));

    QTemporaryDir media;
    const auto generating = Clock::now();
    // "cancel": only the cancel step.
    const bool onlyCancel = argc > 1 && QByteArray(argv[1]) == "cancel";
    // Six files of about 99 s of speech each.
    const QString text = QStringLiteral(
        "We edit the recording through its transcript. Every word that goes from the text goes "
        "from the picture and the sound, and the pauses between the sentences can go as well. "
        "When the edit is done the result is written as a new file.");
    QStringList speech;
    for (int i = 0; i < 6; ++i) {
        speech << media.filePath(QStringLiteral("Speech %1.m4a").arg(i + 1));
        if (!makeSpeechFile(speech.last(), text, 9, media.filePath(QStringLiteral("speech"))))
            return 1;
    }
    if (onlyCancel) {
        const CancelOutcome cancel = cancelTranscription(speech);
        std::printf("ui_stall: cancel worst stall %.0f ms\n", cancel.worstStall);
        return cancel.complete ? 0 : 1;
    }
    const QString large = media.filePath(QStringLiteral("Interview part 1.mp4"));
    const QString small = media.filePath(QStringLiteral("Short take.mp4"));
    if (!makeMedia(large, 2400) || !makeMedia(small, 60)) {
        std::fprintf(stderr, "ffmpeg failed\n");
        return 1;
    }
    QStringList largeFiles{large};
    for (int part = 2; part <= 3; ++part) {
        largeFiles << media.filePath(QStringLiteral("Interview part %1.mp4").arg(part));
        if (!QFile::copy(large, largeFiles.last()))
            return 1;
    }
    std::printf("media made in %.1f s\n", msBetween(generating, Clock::now()) / 1000);

    const Size sizes[] = {{"one minute", {small}, 60, 167, 17},
                          {"two hours", largeFiles, 2400, 20000, 2000}};
    Outcome outcomes[2];
    bool complete = true;
    for (int i = 0; i < 2; ++i) {
        const QUrl project = writeProject(sizes[i]);
        if (project.isEmpty()) {
            std::fprintf(stderr, "writing the project failed\n");
            return 1;
        }
        outcomes[i] =
            drive(sizes[i], project, media.filePath(QStringLiteral("export %1.fcpxml").arg(i)));
        complete = complete && outcomes[i].complete;
    }
    const CancelOutcome cancel = cancelTranscription(speech);
    complete = complete && cancel.complete;
    for (int i = 0; i < 2; ++i)
        std::printf("ui_stall: %s: open %.0f ms, worst other %.0f ms\n", sizes[i].name,
                    outcomes[i].open, outcomes[i].worstOther);
    std::printf("ui_stall: cancel worst stall %.0f ms\n", cancel.worstStall);
    if (!complete)
        std::printf("the script did not complete: the figures are not comparable\n");
    std::printf("ui_stall: %.2f x\n", outcomes[1].worstOther / outcomes[0].worstOther);
    return complete ? 0 : 1;
}
