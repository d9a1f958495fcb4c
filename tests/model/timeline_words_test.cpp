// The words in timeline order that word-cut commits read, and the state object's copy of them,
// which must follow every change of the media list and the words.

#include "editing_fixture.h"
#include "model/edit_session.h"
#include "model/timeline_words.h"

#include <QRandomGenerator>

#include <algorithm>

namespace vellora::test {
namespace {

// Random files and words: unsorted words, ids that repeat, files without words and words of no
// file in the list, so that every rule of the order is exercised.
struct RandomEdit
{
    QList<MediaFile> files;
    QHash<QUuid, QList<WordTimestamp>> transcriptions;
};

RandomEdit randomEdit(QRandomGenerator &random, const QList<QUuid> &idPool)
{
    RandomEdit edit;
    const int fileCount = random.bounded(0, 4);
    for (int f = 0; f < fileCount; ++f) {
        const double duration = 2 + random.bounded(20);
        edit.files.append({QUuid::createUuid(),
                           QUrl::fromLocalFile("/nonexistent.wav"),
                           "f.wav",
                           duration,
                           false,
                           {}});
        if (random.bounded(5) == 0)
            continue;
        QList<WordTimestamp> words;
        const int count = random.bounded(0, 12);
        for (int w = 0; w < count; ++w) {
            // Coarse times make equal starts, which the stable order must keep as stored.
            const double start = random.bounded(int(duration * 4)) / 4.0;
            const QUuid id = random.bounded(6) == 0 ? idPool[random.bounded(idPool.size())]
                                                    : QUuid::createUuid();
            words.append({id, "w", start, start + 0.25});
        }
        edit.transcriptions.insert(edit.files.last().id, words);
    }
    if (random.bounded(4) == 0)
        edit.transcriptions.insert(QUuid::createUuid(), {{QUuid::createUuid(), "x", 0, 1}});
    return edit;
}

// The order as its rules state it: files in list order, each file's words by start, ties in
// stored order; the position of an id is its last occurrence.
std::vector<std::tuple<QUuid, double, double, QUuid>> walkOrder(const RandomEdit &edit)
{
    std::vector<std::tuple<QUuid, double, double, QUuid>> out;
    double offset = 0;
    for (const MediaFile &file : edit.files) {
        if (edit.transcriptions.contains(file.id)) {
            const QList<WordTimestamp> words = edit.transcriptions.value(file.id);
            std::vector<bool> taken(words.size(), false);
            for (qsizetype n = 0; n < words.size(); ++n) {
                qsizetype pick = -1;
                for (qsizetype i = 0; i < words.size(); ++i) {
                    if (!taken[i] && (pick < 0 || words[i].startTime < words[pick].startTime))
                        pick = i;
                }
                taken[pick] = true;
                out.emplace_back(words[pick].id, offset + words[pick].startTime,
                                 offset + words[pick].endTime, file.id);
            }
        }
        offset += file.duration;
    }
    return out;
}

TEST(TimelineWords, MatchTheWalkOverTheMediaListAndTheWords)
{
    QRandomGenerator random(7);
    QList<QUuid> pool;
    for (int i = 0; i < 5; ++i)
        pool.append(QUuid::createUuid());
    for (int round = 0; round < 500; ++round) {
        const RandomEdit edit = randomEdit(random, pool);
        const TimelineWords tables(edit.files, edit.transcriptions);
        const auto expected = walkOrder(edit);
        ASSERT_EQ(tables.list().size(), qsizetype(expected.size())) << "round " << round;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const TimelineWord &word = tables.list()[qsizetype(i)];
            const auto &[id, start, end, fileId] = expected[i];
            ASSERT_EQ(word.word->id, id) << "round " << round << ", word " << i;
            ASSERT_EQ(word.absStart, start);
            ASSERT_EQ(word.absEnd, end);
            ASSERT_EQ(word.fileId, fileId);
            ASSERT_DOUBLE_EQ(word.fileOffset, word.absStart - word.word->startTime);
            qsizetype last = -1;
            for (std::size_t j = 0; j < expected.size(); ++j)
                last = std::get<0>(expected[j]) == id ? qsizetype(j) : last;
            ASSERT_EQ(tables.positionOf(id), last) << "round " << round << ", word " << i;
        }
        EXPECT_FALSE(tables.positionOf(QUuid::createUuid()));
    }
}

class TimelineWordsOfTheModel : public EditingTest
{};

// One state object keeps its tables across rounds of edits to the files and the words; each
// commit must cut exactly what a state object that never saw the earlier lists cuts.
TEST_F(TimelineWordsOfTheModel, FollowEveryChangeOfTheFilesAndTheWords)
{
    QRandomGenerator random(11);
    RandomEdit edit{
        {{QUuid::createUuid(), QUrl::fromLocalFile("/nonexistent.wav"), "f.wav", 10, false, {}}},
        {}};
    model->mediaLibrary().setMediaFiles(edit.files);
    for (int round = 0; round < 300; ++round) {
        switch (random.bounded(4)) {
        case 0: { // new files and words
            edit = randomEdit(random, {QUuid::createUuid()});
            model->mediaLibrary().setMediaFiles(edit.files);
            model->editSession().document().setTranscriptions(edit.transcriptions);
            break;
        }
        case 1: { // the same words moved in time, same ids
            for (auto it = edit.transcriptions.begin(); it != edit.transcriptions.end(); ++it) {
                for (WordTimestamp &word : it.value()) {
                    word.startTime += 0.5;
                    word.endTime += 0.5;
                }
            }
            model->editSession().document().setTranscriptions(edit.transcriptions);
            break;
        }
        case 2: { // the same files longer, or in another order: other offsets
            if (edit.files.size() > 1 && random.bounded(2) == 0)
                std::swap(edit.files.first(), edit.files.last());
            else if (!edit.files.isEmpty())
                edit.files.first().duration += 1.5;
            model->mediaLibrary().setMediaFiles(edit.files);
            break;
        }
        default:
            break;
        }
        if (random.bounded(3) == 0)
            model->editSession().document().setAiEditRegions({});

        QHash<QUuid, bool> batch;
        for (const QList<WordTimestamp> &fileWords : std::as_const(edit.transcriptions)) {
            for (const WordTimestamp &word : fileWords) {
                if (random.bounded(3) == 0)
                    batch.insert(word.id, random.bounded(4) != 0);
            }
        }
        const QList<RepetitionRegion> before = model->cuts().aiEditRegions();
        commit(batch);

        VelloraViewModel fresh(temp.settings(), bus, desktop, timings(std::chrono::minutes(10)));
        fresh.mediaLibrary().setMediaFiles(edit.files);
        fresh.editSession().document().setTranscriptions(edit.transcriptions);
        fresh.editSession().document().setAiEditRegions(before);
        fresh.editSession().wordCuts().enqueue(batch);
        fresh.editSession().wordCuts().applyNow();
        // The batch is a hash, so the regions' order follows the process's hash seed; what is
        // cut must match.
        const auto byStart = [](std::vector<Cut> list) {
            std::sort(list.begin(), list.end(),
                      [](const Cut &a, const Cut &b) { return a.start < b.start; });
            return list;
        };
        ASSERT_EQ(byStart(cuts()), byStart(cutsOf(fresh.cuts().aiEditRegions())))
            << "round " << round;
    }
}

// The tables are kept while the lists they were built from stay shared, so nothing a commit
// reads may detach them: else every commit of a long project walks all its words again.
TEST_F(TimelineWordsOfTheModel, ACommitLeavesTheListsItWasBuiltFromShared)
{
    const QUuid fileId = QUuid::createUuid();
    model->mediaLibrary().setMediaFiles(
        {{fileId, QUrl::fromLocalFile("/nonexistent.mp4"), "f.mp4", 10, true, {}}});
    QList<WordTimestamp> spoken;
    for (int i = 0; i < 8; ++i)
        spoken.append({QUuid::createUuid(), "w", i + 0.1, i + 0.5});
    model->editSession().document().setTranscriptions({{fileId, spoken}});
    commit({{spoken[1].id, true}});

    const QList<MediaFile> files = model->media().mediaFiles();
    const QHash<QUuid, QList<WordTimestamp>> transcriptions = model->transcripts().transcriptions();
    commit({{spoken[4].id, true}});
    commit({{spoken[1].id, false}});
    EXPECT_TRUE(files.isSharedWith(model->media().mediaFiles()));
    EXPECT_TRUE(transcriptions.isSharedWith(model->transcripts().transcriptions()));
    EXPECT_EQ(cuts().size(), 1u);
}

// After a change of the words the tables of the latest words are made in the pool, before any
// lookup or commit asks for them; they answer for those words.
TEST_F(TimelineWordsOfTheModel, TheLatestWordsGetTheirTablesWithoutBeingAskedFor)
{
    const QUuid fileId = QUuid::createUuid();
    model->mediaLibrary().setMediaFiles(
        {{fileId, QUrl::fromLocalFile("/nonexistent.mp4"), "f.mp4", 900, true, {}}});
    const auto spoken = [](double shift) {
        QList<WordTimestamp> list;
        for (int i = 0; i < 2000; ++i)
            list.append({QUuid::createUuid(), "w", shift + i * 0.4, shift + i * 0.4 + 0.3});
        return list;
    };
    // Two changes in a row: the tables of the first may land after the second change.
    model->editSession().document().setTranscriptions({{fileId, spoken(0)}});
    const QList<WordTimestamp> latest = spoken(0.1);
    model->editSession().document().setTranscriptions({{fileId, latest}});
    ASSERT_TRUE(waitUntil([&] { return model->editSession().tables().wordTimelineIsCurrent(); }));

    EXPECT_EQ(model->editSession().transport().wordId(latest[700].startTime + 0.05),
              latest[700].id);
    commit({{latest[5].id, true}});
    ASSERT_EQ(cuts().size(), 1u);
    EXPECT_DOUBLE_EQ(cuts()[0].start, latest[5].startTime);
}

} // namespace
} // namespace vellora::test
