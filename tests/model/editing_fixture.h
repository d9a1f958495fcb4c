#pragma once

// A state object with media files and words laid out for the editing tests, and helpers to
// read its cut lists. Main thread.

#include "model/edit_session.h"
#include "model/media_library.h"
#include "platform/notification_bus.h"
#include "state/vellora_view_model.h"
#include "support/scripted_desktop_services.h"
#include "support/test_util.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace vellora::test {

// A region as the tests compare it: times and reason.
struct Cut
{
    double start = 0;
    double end = 0;
    QString reason;
};

inline bool operator==(const Cut &a, const Cut &b)
{
    // Times are sums of the same file offsets and word times, so they match to rounding.
    return std::abs(a.start - b.start) < 1e-9 && std::abs(a.end - b.end) < 1e-9 &&
           a.reason == b.reason;
}

inline void PrintTo(const Cut &c, std::ostream *os)
{
    *os << "[" << c.start << ", " << c.end << ", \"" << c.reason.toStdString() << "\"]";
}

inline std::vector<Cut> cutsOf(const QList<RepetitionRegion> &regions)
{
    std::vector<Cut> out;
    for (const RepetitionRegion &r : regions)
        out.push_back({r.startTime, r.endTime, r.reason});
    return out;
}

inline const QString kCut = QStringLiteral("Manual cut");
inline const QString kGap = QStringLiteral("Manual gap cut");
inline const QString kTrim = QStringLiteral("Manual gap trim");

class EditingTest : public ::testing::Test
{
public:
    struct Layout
    {
        double duration = 0;
        // File-relative (start, end) of each word; none for an untranscribed file.
        std::vector<std::pair<double, double>> words;
    };

protected:
    TempSettings temp;
    NotificationBus bus;
    ScriptedDesktopServices desktop;
    std::unique_ptr<VelloraViewModel> model;
    QList<MediaFile> media;
    // Word ids per file, in the order given.
    QList<QList<QUuid>> words;

    static VelloraViewModel::Timings timings(std::chrono::milliseconds commitDelay)
    {
        VelloraViewModel::Timings t;
        t.editedDurationDebounce = std::chrono::milliseconds(20);
        t.wordCutCommitDelay = commitDelay;
        return t;
    }

    // The commit delay is long unless a test is about it: the tests apply batches themselves.
    void SetUp() override { makeModel(std::chrono::minutes(10)); }

    void makeModel(std::chrono::milliseconds commitDelay)
    {
        model.reset();
        model =
            std::make_unique<VelloraViewModel>(temp.settings(), bus, desktop, timings(commitDelay));
    }

    // Lays the files end to end, stores their words and detects their gaps, as a project load
    // does, and leaves the project as saved, as a load does.
    void lay(const std::vector<Layout> &layout)
    {
        media.clear();
        words.clear();
        QHash<QUuid, QList<WordTimestamp>> transcriptions;
        double total = 0;
        for (const Layout &file : layout) {
            const MediaFile m{QUuid::createUuid(),
                              QUrl::fromLocalFile("/nonexistent.wav"),
                              "f.wav",
                              file.duration,
                              false,
                              {}};
            media.append(m);
            total += file.duration;
            QList<QUuid> ids;
            QList<WordTimestamp> list;
            for (const auto &[start, end] : file.words) {
                list.append({QUuid::createUuid(), "w", start, end});
                ids.append(list.last().id);
            }
            words.append(ids);
            if (!file.words.empty())
                transcriptions.insert(m.id, list);
        }
        model->mediaLibrary().setMediaFiles(media);
        model->editSession().document().setTranscriptions(transcriptions);
        for (auto it = transcriptions.cbegin(); it != transcriptions.cend(); ++it)
            model->editSession().document().detectGaps(it.key(), it.value());
        model->editSession().document().markSaved();
    }

    // File 0: 10 s, six words; gaps 0-1, 1.5-1.7, 2.2-2.5, 3.0-3.2, 3.8-4.0, 4.5-8.0, 9-10.
    static Layout sixWords()
    {
        return {10, {{1.0, 1.5}, {1.7, 2.2}, {2.5, 3.0}, {3.2, 3.8}, {4.0, 4.5}, {8.0, 9.0}}};
    }

    QUuid word(int file, int index) const { return words[file][index]; }

    // Applies one batch at once, as the end of the debounce does.
    void commit(const QHash<QUuid, bool> &batch)
    {
        model->editSession().wordCuts().enqueue(batch);
        model->editSession().wordCuts().applyNow();
    }

    // The gap of `file` that starts at `fileRelativeStart`.
    QUuid gapAt(int file, double fileRelativeStart) const
    {
        for (const GapRegion &gap : model->transcripts().gapRegions().value(media[file].id)) {
            if (std::abs(gap.startTime - fileRelativeStart) < 1e-9)
                return gap.id;
        }
        ADD_FAILURE() << "no gap at " << fileRelativeStart;
        return {};
    }

    static RepetitionRegion region(double start,
                                   double end,
                                   const QString &reason = QStringLiteral("Manual cut"),
                                   double confidence = 1.0)
    {
        return {QUuid::createUuid(), start, end, reason, confidence};
    }

    std::vector<Cut> cuts() const { return cutsOf(model->cuts().aiEditRegions()); }
};

} // namespace vellora::test
