// The transcript pane on a two-hour transcript: 20,000 words over three files, 2,000 cut
// regions. Times the pane's full document build against QTextDocument::setPlainText of the same
// text on the same kind of view (the floor), then the repaint of one word that a right click
// cuts, and an update pass after a playhead move. Then fluent speech without a long pause: one
// 20,000-word paragraph in a shown pane, where a right click and a playhead move each repaint
// one word, drawing included. The last line is the build ratio R.

#include "bench_support.h"
#include "editor/transcript_editor.h"
#include "model/edit_session.h"
#include "model/media_library.h"
#include "model/word_timeline.h"
#include "platform/notification_bus.h"
#include "platform/settings.h"
#include "state/vellora_view_model.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextDocument>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using vellora::bench::median;
using vellora::bench::NoDesktop;
using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("com.vellora.app.*.debug=false"));
    QRandomGenerator random(42);

    QTemporaryDir dir;
    vellora::Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    vellora::NotificationBus bus;
    NoDesktop desktop;
    vellora::VelloraViewModel model(settings, bus, desktop);

    // Three files of 40 minutes; a word every 0.3 s, a pause of 2 s or more now and then.
    constexpr int kFiles = 3;
    constexpr double kFileSeconds = 2400;
    const int wordsPerFile[kFiles] = {6667, 6667, 6666};
    const char *const vocabulary[] = {"the",        "recording", "we", "edit", "through", "its",
                                      "transcript", "and",       "so", "um",   "really",  "words"};
    QList<vellora::MediaFile> files;
    QHash<QUuid, QList<vellora::WordTimestamp>> transcriptions;
    QList<vellora::WordTimestamp> timeline;
    double offset = 0;
    for (int f = 0; f < kFiles; ++f) {
        vellora::MediaFile file;
        file.id = QUuid::createUuid();
        file.name = QStringLiteral("part%1.mp4").arg(f + 1);
        file.duration = kFileSeconds;
        QList<vellora::WordTimestamp> words;
        double t = 0.3;
        constexpr double step = 0.3;
        for (int i = 0; i < wordsPerFile[f]; ++i) {
            const double length = 0.15 + random.bounded(0.13);
            words.append({QUuid::createUuid(), QString::fromLatin1(vocabulary[random.bounded(12)]),
                          t, t + length});
            timeline.append({words.last().id, {}, offset + t, offset + t + length});
            t += random.bounded(40) == 0 ? std::max(step, length + 2.1) : step;
        }
        transcriptions.insert(file.id, words);
        files.append(file);
        offset += file.duration;
    }
    model.mediaLibrary().setMediaFiles(files);
    model.editSession().document().setTranscriptions(transcriptions);

    // 2,000 cut regions, each over one to three words.
    QList<vellora::RepetitionRegion> regions;
    for (int i = 0; i < 2000; ++i) {
        const qsizetype first = random.bounded(qsizetype(timeline.size() - 3));
        const qsizetype last = first + random.bounded(3);
        regions.append({QUuid::createUuid(), timeline[first].startTime, timeline[last].endTime,
                        QStringLiteral("Manual cut"), 1.0});
    }
    model.editSession().document().setAiEditRegions(regions);

    vellora::TranscriptEditor pane(model, model.editSession());
    pane.resize(520, 900);
    auto &coordinator = pane.coordinator();
    const QString text = pane.textView()->document()->toPlainText();
    qsizetype cutWords = 0;
    for (const auto &word : coordinator.words())
        cutWords += coordinator.isCut(word.id) ? 1 : 0;

    // The floor: the same text into a view of the same kind.
    vellora::EditorTextView plain;
    plain.resize(520, 900);

    constexpr int kRuns = 15;
    std::vector<double> floorTimes;
    std::vector<double> buildTimes;
    for (int run = 0; run < kRuns; ++run) {
        auto start = Clock::now();
        plain.document()->setPlainText(text);
        floorTimes.push_back(millisecondsSince(start));
        start = Clock::now();
        coordinator.rebuild();
        buildTimes.push_back(millisecondsSince(start));
    }

    // One word cut by a right click: the override and the repaint of its range. Words spread
    // over the document, each kept before.
    std::vector<double> repaint;
    const auto &words = coordinator.words();
    for (int i = 0; i < 200; ++i) {
        const qsizetype index = random.bounded(words.size());
        if (coordinator.isCut(words[index].id))
            continue;
        const auto start = Clock::now();
        coordinator.toggleWord(words[index].location);
        repaint.push_back(millisecondsSince(start));
    }
    // The state object commits the batch; the pane reconciles every override and word.
    const auto committing = Clock::now();
    model.editSession().wordCuts().applyNow();
    const double commitAndReconcile = millisecondsSince(committing);
    const auto reconciling = Clock::now();
    coordinator.reconcileFromModel();
    const double reconcile = millisecondsSince(reconciling);

    // A playhead move: the update pass with only the current word changed.
    std::vector<double> playhead;
    for (int i = 0; i < 200; ++i) {
        model.editSession().transport().setCurrentWordId(words[random.bounded(words.size())].id);
        const auto start = Clock::now();
        coordinator.updatePass();
        playhead.push_back(millisecondsSince(start));
    }

    // One paragraph of 20,000 words, a word every 0.3 s, in a shown pane: a right click or a
    // playhead move, then the event loop turn that draws what changed.
    vellora::VelloraViewModel fluentModel(settings, bus, desktop);
    {
        vellora::MediaFile file;
        file.id = QUuid::createUuid();
        file.name = QStringLiteral("fluent.mp4");
        file.duration = 6100;
        QList<vellora::WordTimestamp> fluentWords;
        for (int i = 0; i < 20000; ++i) {
            const double t = 0.3 * i;
            fluentWords.append({QUuid::createUuid(),
                                QString::fromLatin1(vocabulary[random.bounded(12)]), t, t + 0.2});
        }
        fluentModel.mediaLibrary().setMediaFiles({file});
        fluentModel.editSession().document().setTranscriptions({{file.id, fluentWords}});
    }
    vellora::TranscriptEditor fluentPane(fluentModel, fluentModel.editSession());
    fluentPane.resize(520, 900);
    fluentPane.show();
    QApplication::processEvents();
    auto &fluent = fluentPane.coordinator();
    const qsizetype fluentBlocks = fluentPane.textView()->document()->blockCount();
    const auto &fluentWords = fluent.words();
    // Words near the top, so that the drawing of each change is part of the figure.
    constexpr qsizetype kShownWords = 300;
    std::vector<double> fluentCuts;
    std::vector<double> fluentMoves;
    for (int i = 0; i < 100; ++i) {
        const qsizetype index = random.bounded(kShownWords);
        auto start = Clock::now();
        fluent.toggleWord(fluentWords[index].location);
        QApplication::processEvents();
        fluentCuts.push_back(millisecondsSince(start));
        fluentModel.editSession().transport().setCurrentWordId(
            fluentWords[random.bounded(kShownWords)].id);
        start = Clock::now();
        fluent.updatePass();
        QApplication::processEvents();
        fluentMoves.push_back(millisecondsSince(start));
    }
    const double fluentRepaint = std::max(median(fluentCuts), median(fluentMoves));

    // The edit session's word snapshot that the build reads: made in the pool once the words
    // settle, or on the first read before that.
    std::vector<double> snapshotTimes;
    for (int run = 0; run < kRuns; ++run) {
        const auto start = Clock::now();
        const vellora::WordTimeline snapshot(quint64(run), files, transcriptions);
        snapshotTimes.push_back(millisecondsSince(start));
    }

    const double ratio = median(buildTimes) / median(floorTimes);
    std::printf("document: %lld words, %lld characters, %lld cut regions, %lld words cut\n",
                static_cast<long long>(words.size()), static_cast<long long>(text.size()),
                static_cast<long long>(regions.size()), static_cast<long long>(cutWords));
    std::printf("setPlainText (floor): median %.2f ms; pane build: median %.2f ms\n",
                median(floorTimes), median(buildTimes));
    std::printf("word snapshot of the document: median %.2f ms\n", median(snapshotTimes));
    std::printf("one-word repaint after a cut: median %.4f ms, max %.4f ms over %zu words\n",
                median(repaint), *std::max_element(repaint.begin(), repaint.end()), repaint.size());
    std::printf(
        "commit of the batch with the pane's reconcile: %.2f ms; a reconcile alone: %.2f ms\n",
        commitAndReconcile, reconcile);
    std::printf("update pass after a playhead move: median %.4f ms\n", median(playhead));
    std::printf("one paragraph of %lld words in %lld blocks, shown: right click drawn median "
                "%.4f ms, playhead move drawn median %.4f ms\n",
                static_cast<long long>(fluentWords.size()), static_cast<long long>(fluentBlocks),
                median(fluentCuts), median(fluentMoves));
    std::printf("transcript_pane: one-word repaint in a 20,000-word paragraph %.3f ms\n",
                fluentRepaint);
    std::printf("transcript_pane: %.2f x\n", ratio);
    return 0;
}
