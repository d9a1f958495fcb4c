#include "model/edit_session.h"
#include "model/media_library.h"
#include "model/word_time_index.h"
#include "platform/notification_bus.h"
#include "state/vellora_view_model.h"
#include "support/scripted_desktop_services.h"
#include "support/test_util.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vellora {
namespace {

// The lookups as the playhead's rules state them: walks over the media list and every word.
std::optional<QUuid>
walkWordAt(const QList<MediaFile> &files, const QHash<QUuid, QList<WordTimestamp>> &words, double x)
{
    double offset = 0;
    for (const MediaFile &file : files) {
        if (offset <= x && x < offset + file.duration && words.contains(file.id)) {
            for (const WordTimestamp &word : words[file.id]) {
                if (offset + word.startTime <= x && x < offset + word.endTime)
                    return word.id;
            }
        }
        offset += file.duration;
    }
    std::optional<QUuid> best;
    double bestDistance = 0;
    offset = 0;
    for (const MediaFile &file : files) {
        for (const WordTimestamp &word : words.value(file.id)) {
            const double midpoint = ((offset + word.startTime) + (offset + word.endTime)) / 2;
            const double distance = std::abs(midpoint - x);
            if (!best || distance < bestDistance) {
                best = word.id;
                bestDistance = distance;
            }
        }
        offset += file.duration;
    }
    return best;
}

std::optional<double> walkStartOf(const QList<MediaFile> &files,
                                  const QHash<QUuid, QList<WordTimestamp>> &words,
                                  const QUuid &id)
{
    for (auto it = words.cbegin(); it != words.cend(); ++it) {
        for (const WordTimestamp &word : it.value()) {
            if (word.id != id)
                continue;
            double offset = 0;
            for (const MediaFile &file : files) {
                if (file.id == it.key())
                    return offset + word.startTime;
                offset += file.duration;
            }
            break;
        }
    }
    return std::nullopt;
}

MediaFile mediaFile(double seconds)
{
    MediaFile file;
    file.id = QUuid::createUuid();
    file.duration = seconds;
    return file;
}

// Projects that reach every rule of the walks: words out of order and overlapping, on a coarse
// grid so that starts, ends and midpoints tie; edges that are not numbers; words past their
// file's end; empty and negative files; an id in two files; words of a file that is not in the
// media list; times on word edges, between files, outside the timeline and not finite.
TEST(WordTimeIndex, AnswersAsTheWalksOverEveryWordDo)
{
    QRandomGenerator random(20261214);
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    int named = 0;
    for (int project = 0; project < 300; ++project) {
        SCOPED_TRACE(project);
        QList<MediaFile> files;
        QHash<QUuid, QList<WordTimestamp>> words;
        QList<QUuid> ids;
        const int fileCount = 1 + random.bounded(4);
        for (int f = 0; f < fileCount; ++f) {
            const int kind = random.bounded(10);
            files.append(mediaFile(kind == 0 ? 0.0 : kind == 1 ? -2.0 : 1.0 + random.bounded(8)));
        }
        // Now and then a file twice in the list, and words of a file the list does not hold.
        if (random.bounded(8) == 0)
            files.append(files[random.bounded(files.size())]);
        QList<QUuid> owners;
        for (const MediaFile &file : files)
            owners.append(file.id);
        owners.append(QUuid::createUuid());
        for (const QUuid &owner : owners) {
            if (random.bounded(6) == 0)
                continue;
            QList<WordTimestamp> list;
            const int count = random.bounded(12);
            for (int w = 0; w < count; ++w) {
                double start = random.bounded(40) * 0.25;
                double end = start + random.bounded(1, 8) * 0.25;
                const int odd = random.bounded(30);
                if (odd == 0)
                    start = nan;
                else if (odd == 1)
                    end = nan;
                // An id that is already in some list now and then.
                const QUuid id = !ids.isEmpty() && random.bounded(10) == 0
                                     ? ids[random.bounded(ids.size())]
                                     : QUuid::createUuid();
                ids.append(id);
                list.append({id, QStringLiteral("w"), start, end});
            }
            words.insert(owner, list);
        }

        const WordTimeIndex index(files, words);
        QList<double> times = {-1.0, 0.0, inf, -inf, nan, 1e300};
        for (int t = -4; t < 160; ++t)
            times.append(t * 0.125);
        for (const double x : times) {
            const auto expected = walkWordAt(files, words, x);
            ASSERT_EQ(index.wordAt(x), expected) << x;
            named += expected ? 1 : 0;
        }
        ids.append(QUuid::createUuid());
        for (const QUuid &id : ids) {
            const auto expected = walkStartOf(files, words, id);
            const auto found = index.startOf(id);
            ASSERT_EQ(found.has_value(), expected.has_value());
            // A start that is not a number is kept as it is.
            if (expected) {
                ASSERT_EQ(std::isnan(*found), std::isnan(*expected));
                if (!std::isnan(*expected)) {
                    ASSERT_EQ(*found, *expected);
                }
            }
        }
    }
    EXPECT_GT(named, 30000);
}

// The state object keeps its tables while the lists stay and takes every change of them.
TEST(WordTimeIndex, TheStateObjectFollowsChangesOfTheMediaAndTheWords)
{
    test::TempSettings settings;
    NotificationBus bus;
    test::ScriptedDesktopServices desktop;
    VelloraViewModel model(settings.settings(), bus, desktop);
    const MediaFile first = mediaFile(10);
    const MediaFile second = mediaFile(10);
    const WordTimestamp word{QUuid::createUuid(), "one", 1.0, 1.5};
    model.mediaLibrary().setMediaFiles({first, second});
    model.editSession().document().setTranscriptions({{second.id, {word}}});
    EXPECT_EQ(model.editSession().transport().wordId(11.2), word.id);
    EXPECT_EQ(model.editSession().transport().absoluteTime(word.id), 11.0);

    // A longer first file moves the word.
    MediaFile longer = first;
    longer.duration = 20;
    model.mediaLibrary().setMediaFiles({longer, second});
    EXPECT_EQ(model.editSession().transport().absoluteTime(word.id), 21.0);
    model.editSession().transport().seekToTime(21.2);
    EXPECT_EQ(model.playback().currentWordId(), word.id);

    // New words replace the old ones.
    const WordTimestamp other{QUuid::createUuid(), "two", 3.0, 3.5};
    model.editSession().document().setTranscriptions({{longer.id, {other}}});
    EXPECT_EQ(model.editSession().transport().wordId(21.2), other.id);
    EXPECT_EQ(model.editSession().transport().absoluteTime(word.id), std::nullopt);
    EXPECT_EQ(model.editSession().transport().absoluteTime(other.id), 3.0);
}

} // namespace
} // namespace vellora
