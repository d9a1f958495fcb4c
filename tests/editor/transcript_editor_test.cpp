#include "app/app_menus.h"
#include "app/main_window.h"
#include "editor/transcript_column.h"
#include "editor/transcript_editor.h"
#include "model/cut_editing.h"
#include "model/edit_session.h"
#include "model/state_part.h"
#include "project/export_service.h"
#include "project/project_file.h"
#include "project/project_store.h"
#include "support/log_capture.h"
#include "support/media_factory.h"
#include "support/project_save_wait.h"
#include "transcript_fixture.h"

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMenu>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QThread>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace vellora {
namespace {

using namespace test;
using WordRange = TranscriptEditorCoordinator::WordRange;

class TranscriptEditorTest : public TranscriptTest
{
protected:
    QString documentText(TranscriptEditor &editor) const
    {
        return editor.textView()->document()->toPlainText();
    }
};

TEST_F(TranscriptEditorTest, BuildsTheExampleDocumentWithItsWordIndex)
{
    const MediaFile first = appendFile("a.m4a", 5.0);
    const MediaFile second = appendFile("b.m4a", 2.0);
    const WordTimestamp one{QUuid::createUuid(), "Hello", 0.0, 0.4};
    const WordTimestamp two{QUuid::createUuid(), "world", 3.0, 3.5};
    const WordTimestamp three{QUuid::createUuid(), "again", 0.2, 0.6};
    setWords(first.id, {one, two});
    setWords(second.id, {three});

    auto editor = showEditor();
    // Block breaks are one position each: positions equal the UTF-16 offsets of the text.
    EXPECT_EQ(documentText(*editor), QStringLiteral("Hello\n\nworld\n\nagain\n\n"));
    const QList<WordRange> &words = editor->coordinator().words();
    ASSERT_EQ(words.size(), 3);
    const struct
    {
        int location;
        int length;
        QUuid id;
        double absStart;
    } expected[] = {{0, 5, one.id, 0.0}, {7, 5, two.id, 3.0}, {14, 5, three.id, 5.2}};
    for (qsizetype i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(words[i].location, expected[i].location);
        EXPECT_EQ(words[i].length, expected[i].length);
        EXPECT_EQ(words[i].id, expected[i].id);
        EXPECT_DOUBLE_EQ(words[i].absStart, expected[i].absStart);
        EXPECT_EQ(editor->coordinator().indexOf(expected[i].id), i);
    }
}

TEST_F(TranscriptEditorTest, SeparatesWordsByPauseAndCountsNonBmpCharactersAsTwoPositions)
{
    const MediaFile file = appendFile("a.m4a", 60.0);
    // Stored out of order; "tie1" and "tie2" start together and keep their stored order.
    setWords(file.id, {
                          WordTimestamp{QUuid::createUuid(), "b", 2.399, 2.5},
                          WordTimestamp{QUuid::createUuid(), "a", 0.0, 0.4},
                          WordTimestamp{QUuid::createUuid(), "c", 4.5, 4.6},
                          WordTimestamp{QUuid::createUuid(), "tie1", 4.55, 5.0},
                          WordTimestamp{QUuid::createUuid(), "tie2", 4.55, 5.0},
                          WordTimestamp{QUuid::createUuid(), "\U0001F600ok", 7.0, 7.5},
                          WordTimestamp{QUuid::createUuid(), "x", 9.0, std::nan("")},
                          WordTimestamp{QUuid::createUuid(), "y", 12.0, 12.5},
                      });

    auto editor = showEditor();
    // a→b 1.999 s apart: space; b→c 2.0 s: blank line; c→tie1 overlaps: space; tie2→😀ok 2.0 s:
    // blank line; 1.5 s: space; the pause after the word without an end: space.
    const QString text = documentText(*editor);
    const QList<WordRange> &words = editor->coordinator().words();
    QStringList shown;
    for (const WordRange &word : words)
        shown << text.mid(word.location, word.length);
    EXPECT_TRUE(shown.indexOf("tie1") + 1 == shown.indexOf("tie2"));
    EXPECT_EQ(text, QStringLiteral("a b\n\nc tie1 tie2\n\n\U0001F600ok x y\n\n"));
    const qsizetype emoji = shown.indexOf(QStringLiteral("\U0001F600ok"));
    ASSERT_GE(emoji, 0);
    EXPECT_EQ(words[emoji].length, 4);
    // The next word starts after the two code units of the emoji, two letters and a space.
    EXPECT_EQ(words[emoji + 1].location, words[emoji].location + 5);
    for (qsizetype i = 0; i < words.size(); ++i)
        EXPECT_EQ(words[i].location, text.indexOf(shown[i])) << i;

    // A click on the emoji word's second code unit still finds the word.
    editor->coordinator().handleClick(words[emoji].location + 1);
    EXPECT_DOUBLE_EQ(m_viewModel->playback().playheadPosition(), 7.0);
}

TEST_F(TranscriptEditorTest, PaintsEachStateInDayAndNightColours)
{
    const MediaFile file = appendFile("a.m4a", 10.0);
    setWords(file.id, makeWords({"normal", "cut", "current", "currentcut"}, 0, 1.0, 0.5));
    addCutRegion(1.0, 1.5);
    addCutRegion(3.0, 3.5);

    for (const bool night : {false, true}) {
        SCOPED_TRACE(night ? "night" : "day");
        auto editor = showEditor(night);
        const auto &words = editor->coordinator().words();
        const TranscriptColours &colours = transcriptColours(night);
        const struct
        {
            const char *name;
            qsizetype word;
            std::optional<qsizetype> current;
            QColor colour;
            bool struck;
        } cases[] = {
            {"normal", 0, std::nullopt, colours.normal, false},
            {"cut", 1, std::nullopt, colours.cut, true},
            {"current", 2, 2, colours.current, false},
            {"current and cut", 3, 3, colours.current, true},
            {"no longer current", 2, 3, colours.normal, false},
            {"cut, no longer current", 3, std::nullopt, colours.cut, true},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            m_viewModel->editSession().transport().setCurrentWordId(
                c.current ? std::optional(words[*c.current].id) : std::nullopt);
            settle();
            const auto look = lookOf(*editor, c.word);
            EXPECT_EQ(look.colour, c.colour);
            EXPECT_EQ(look.struck, c.struck);
        }
    }

    // Switching the mode of a live pane repaints every state.
    const std::unique_ptr<TranscriptEditor> editor = showEditor(false);
    editor->setNightMode(true);
    settle();
    EXPECT_EQ(lookOf(*editor, 0).colour, transcriptColours(true).normal);
    EXPECT_EQ(lookOf(*editor, 1).colour, transcriptColours(true).cut);

    // A new font and a new width lay the document out again; the looks stay.
    QFont larger = editor->textView()->font();
    larger.setPointSize(larger.pointSize() + 6);
    editor->textView()->setFont(larger);
    editor->resize(editor->width() / 2, editor->height());
    settle();
    EXPECT_EQ(lookOf(*editor, 1).colour, transcriptColours(true).cut);
    EXPECT_TRUE(lookOf(*editor, 1).struck);
    EXPECT_FALSE(lookOf(*editor, 0).struck);
}

// What a grab of the view shows inside one area: the colour most of its fully inked pixels
// have, and whether a row of ink crosses it from edge to edge (a strikethrough).
struct Drawn
{
    QColor colour;
    bool struck = false;
};

Drawn drawnIn(const QImage &image, const QRect &area)
{
    QHash<QRgb, int> counts;
    Drawn drawn;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        int inked = 0;
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            if (qAlpha(pixel) == 255)
                ++counts[pixel];
            inked += qAlpha(pixel) >= 128 ? 1 : 0;
        }
        drawn.struck = drawn.struck || inked >= area.width() * 9 / 10;
    }
    int most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            drawn.colour = QColor::fromRgb(it.key());
        }
    }
    return drawn;
}

// The looks are drawn over the plain text: each word in its own colour, cut words struck
// through, and a selection's highlight over a cut word as over any other.
TEST_F(TranscriptEditorTest, DrawsEachLookOverThePlainText)
{
    const MediaFile file = appendFile("a.m4a", 10.0);
    setWords(file.id, makeWords({"normal", "removed", "current", "currentcut"}, 0, 1.0, 0.5));
    addCutRegion(1.0, 1.5);
    addCutRegion(3.0, 3.5);
    for (const bool night : {false, true}) {
        SCOPED_TRACE(night ? "night" : "day");
        auto editor = showEditor(night);
        EditorTextView &view = *editor->textView();
        const auto &words = editor->coordinator().words();
        m_viewModel->editSession().transport().setCurrentWordId(words[2].id);
        settle();
        // A look change after the first drawing reaches the screen too.
        m_viewModel->editSession().transport().setCurrentWordId(words[3].id);
        settle();
        const QImage image =
            view.viewport()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        const TranscriptColours &colours = transcriptColours(night);
        const struct
        {
            qsizetype word;
            QColor colour;
            bool struck;
        } cases[] = {{0, colours.normal, false},
                     {1, colours.cut, true},
                     {2, colours.normal, false},
                     {3, colours.current, true}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.word);
            const QList<QRect> areas = view.textAreas(words[c.word].location, words[c.word].length);
            ASSERT_EQ(areas.size(), 1);
            const Drawn drawn = drawnIn(image, areas[0]);
            EXPECT_EQ(drawn.colour, c.colour);
            EXPECT_EQ(drawn.struck, c.struck);
        }

        // Selected, the cut word shows the highlight like the space before it.
        select(view, words[0].location, words[2].location);
        const QImage selected =
            view.viewport()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        const QColor highlight = view.palette().color(
            view.hasFocus() ? QPalette::Active : QPalette::Inactive, QPalette::Highlight);
        EXPECT_EQ(drawnIn(selected, view.textAreas(words[1].location, words[1].length)[0]).colour,
                  highlight);
        EXPECT_EQ(drawnIn(selected, view.textAreas(words[0].location, words[0].length)[0]).colour,
                  highlight);
    }
}

// A freshly opened long project: the pane is built before it has its size, and the document is
// laid out a piece at a time after that. Every cut word in view is drawn struck from the first
// drawing on, not after some later click.
TEST_F(TranscriptEditorTest, ALongTranscriptShowsItsCutsFromTheFirstDrawing)
{
    const MediaFile file = appendFile("a.m4a", 11000.0);
    QList<WordTimestamp> words;
    double at = 0;
    for (int i = 0; i < 20000; ++i) {
        words.append({QUuid::createUuid(), QStringLiteral("w%1").arg(i), at, at + 0.3});
        // Paragraphs of twelve words, as pauses break speech.
        at += i % 12 == 11 ? 2.5 : 0.33;
    }
    setWords(file.id, words);
    for (int i = 3; i < words.size(); i += 10)
        addCutRegion(words[i].startTime, words[i].endTime);
    TranscriptEditor editor(*m_viewModel, m_viewModel->editSession());
    editor.resize(520, 700);
    editor.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor));
    settle();

    EditorTextView &view = *editor.textView();
    // At the top, and far down where the layout has not been yet.
    for (const int scrolled : {0, view.verticalScrollBar()->maximum() / 2}) {
        SCOPED_TRACE(scrolled);
        view.verticalScrollBar()->setValue(scrolled);
        const QImage image =
            view.viewport()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        int shownCuts = 0;
        for (const WordRange &word : editor.coordinator().words()) {
            const QList<QRect> areas = view.textAreas(word.location, word.length);
            if (areas.isEmpty() || !view.viewport()->rect().contains(areas[0]) ||
                !editor.coordinator().isCut(word.id))
                continue;
            ++shownCuts;
            EXPECT_EQ(drawnIn(image, areas[0]).colour, transcriptColours(false).cut)
                << word.absStart;
        }
        EXPECT_GE(shownCuts, 5);
    }
}

// A paragraph breaks only at long pauses, so fluent speech can make one paragraph of a whole
// recording. Showing a word in another look must not lay that paragraph out again: the text
// and its layout stay untouched by cuts, restores, the playhead and a large selection's delete.
TEST_F(TranscriptEditorTest, ALookChangeInALongParagraphLaysNothingOutAgain)
{
    const MediaFile file = appendFile("a.m4a", 10100.0);
    setWords(file.id, numberedWords(20000, 0, 0.5, 0.4));
    auto editor = showEditor();
    EditorTextView &view = *editor->textView();
    auto &pane = editor->coordinator();
    ASSERT_EQ(view.document()->blockCount(), 3);
    QSignalSpy contents(view.document(), &QTextDocument::contentsChange);
    QSignalSpy layouts(view.document()->documentLayout(), &QAbstractTextDocumentLayout::update);
    const auto laidOut = [&] { return contents.size() + layouts.size(); };
    const auto &words = pane.words();
    view.setFocus();

    rightClick(view, words[10].location);
    EXPECT_TRUE(lookOf(*editor, 10).struck);
    m_viewModel->editSession().wordCuts().applyNow();
    settle();
    m_viewModel->editSession().transport().seekToTime(words[12].absStart);
    settle();
    EXPECT_EQ(lookOf(*editor, 12).colour, transcriptColours(false).current);
    EXPECT_EQ(laidOut(), 0);

    // 472 words selected and deleted: one change, no layout.
    select(view, words[100].location, words[571].location + words[571].length);
    QTest::keyClick(&view, Qt::Key_Delete);
    for (const qsizetype i : {qsizetype(100), qsizetype(300), qsizetype(571)})
        EXPECT_TRUE(lookOf(*editor, i).struck) << i;
    EXPECT_FALSE(lookOf(*editor, 572).struck);
    EXPECT_EQ(laidOut(), 0);

    // Undone (committed first, then taken back): still no layout, and the looks follow.
    pane.undo();
    settle();
    EXPECT_FALSE(m_viewModel->editSession().wordCuts().hasPending());
    EXPECT_FALSE(lookOf(*editor, 300).struck);
    EXPECT_TRUE(lookOf(*editor, 10).struck);
    EXPECT_FALSE(lookOf(*editor, 300).struck);
    EXPECT_EQ(laidOut(), 0);
}

// The pane strikes exactly the words the state object's one rule calls removed, which the
// report and the exported media follow: silences and the cut buffer count as well as the cut
// regions.
TEST_F(TranscriptEditorTest, CutTestAgreesWithTheStateObject)
{
    const MediaFile first = appendFile("a.m4a", 400.0);
    const MediaFile second = appendFile("b.m4a", 400.0);
    setWords(first.id, numberedWords(700, 0.0, 0.55, 0.5));
    setWords(second.id, numberedWords(700, 0.1, 0.55, 0.5));
    QRandomGenerator random(7);
    for (int i = 0; i < 150; ++i) {
        const double start = random.bounded(800.0);
        // Short regions land between words, near their edges and across several words.
        addCutRegion(start, start + random.bounded(3.0));
    }
    // Regions that reach a word by exactly the inset, or just more.
    addCutRegion(0.0, 0.005);
    addCutRegion(0.55, 0.5551);
    QList<SilenceRegion> silences;
    for (int i = 0; i < 60; ++i) {
        const double start = random.bounded(800.0);
        silences.append({QUuid::createUuid(), start, start + random.bounded(1.5)});
    }
    m_viewModel->editSession().document().setSilenceRegions(silences);
    m_viewModel->editSession().document().setCutBufferFramesAfter(4);

    auto editor = showEditor();
    int cut = 0;
    for (const WordRange &word : editor->coordinator().words()) {
        const auto context = m_viewModel->editSession().document().wordContext(word.id);
        ASSERT_TRUE(context);
        const bool model = m_viewModel->editSession().tables().isWordRemoved(
            word.id, context->fileId, context->fileOffset);
        ASSERT_EQ(editor->coordinator().isCut(word.id), model) << word.absStart;
        ASSERT_EQ(lookOf(*editor, editor->coordinator().indexOf(word.id).value()).struck, model)
            << word.absStart;
        cut += model ? 1 : 0;
    }
    EXPECT_GT(cut, 50);
    EXPECT_LT(cut, 1400);

    // A change of the cut buffer alone reaches the pane.
    m_viewModel->editSession().document().setCutBufferFramesAfter(40);
    settle();
    int cutWider = 0;
    for (const WordRange &word : editor->coordinator().words()) {
        const auto context = m_viewModel->editSession().document().wordContext(word.id);
        const bool model = m_viewModel->editSession().tables().isWordRemoved(
            word.id, context->fileId, context->fileOffset);
        ASSERT_EQ(editor->coordinator().isCut(word.id), model) << word.absStart;
        ASSERT_EQ(lookOf(*editor, editor->coordinator().indexOf(word.id).value()).struck, model)
            << word.absStart;
        cutWider += model ? 1 : 0;
    }
    EXPECT_GT(cutWider, cut);
}

TEST_F(TranscriptEditorTest, LeftClickSeeksToTheWordOrTheNextOne)
{
    const MediaFile first = appendFile("a.m4a", 4.0);
    const MediaFile second = appendFile("b.m4a", 4.0);
    setWords(first.id, makeWords({"alpha", "beta"}, 0.5, 1.0));
    setWords(second.id, makeWords({"gamma", "delta"}, 0.25, 1.0));
    auto editor = showEditor();
    EditorTextView &view = *editor->textView();
    // "alpha beta\n\ngamma delta\n\n"
    ASSERT_EQ(documentText(*editor), QStringLiteral("alpha beta\n\ngamma delta\n\n"));

    const struct
    {
        const char *name;
        int position;
        double seekedTo;
    } cases[] = {
        {"on a word", 7, 1.5},
        {"on the space after a word", 5, 1.5},
        {"on the blank line after a file", 11, 4.25},
        {"on the last word", 14, 4.25},
    };
    QSignalSpy seeks(&m_bus, &NotificationBus::seekToTime);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        leftClick(view, c.position);
        ASSERT_EQ(seeks.size(), 1);
        EXPECT_DOUBLE_EQ(seeks.takeFirst().at(0).toDouble(), c.seekedTo);
    }

    // Below the last word: nothing to seek to.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(40, view.viewport()->height() - 5));
    EXPECT_EQ(seeks.size(), 0);
    // A drag that selects text does not seek.
    QTest::mousePress(view.viewport(), Qt::LeftButton, Qt::NoModifier, pointAt(view, 0));
    QTest::mouseMove(view.viewport(), pointAt(view, 8));
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, Qt::NoModifier, pointAt(view, 8));
    EXPECT_TRUE(view.textCursor().hasSelection());
    EXPECT_EQ(seeks.size(), 0);
}

// Whether the platform's context menu opened during `action`; a menu that opens is closed.
bool contextMenuOpened(const std::function<void()> &action)
{
    bool opened = false;
    QTimer closer;
    closer.setInterval(20);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (QWidget *popup = QApplication::activePopupWidget()) {
            opened = true;
            popup->close();
        }
    });
    closer.start();
    action();
    return opened || QApplication::activePopupWidget() != nullptr;
}

TEST_F(TranscriptEditorTest, RightClickTogglesTheWordOrTheSelection)
{
    const MediaFile file = appendFile("a.m4a", 10.0);
    setWords(file.id, makeWords({"one", "two", "three", "four"}, 0, 1.0, 0.5));
    addCutRegion(2.0, 2.5); // "three"
    auto editor = showEditor();
    EditorTextView &view = *editor->textView();
    auto &pane = editor->coordinator();
    EditSession &edits = m_viewModel->editSession();
    const QUuid one = pane.words()[0].id;

    // A right click on a word cuts it at once, with no context menu.
    EXPECT_FALSE(contextMenuOpened([&] { rightClick(view, 1); }));
    EXPECT_EQ(edits.wordCuts().pendingTarget(one), true);
    EXPECT_EQ(lookOf(*editor, 0).colour, transcriptColours(false).cut);
    EXPECT_TRUE(lookOf(*editor, 0).struck);

    // Inside a selection of "two three four", "three" already cut: all three are cut.
    select(view, 4, 18);
    rightClick(view, 9);
    for (qsizetype i = 1; i < 4; ++i) {
        EXPECT_EQ(edits.wordCuts().pendingTarget(pane.words()[i].id), true) << i;
        EXPECT_TRUE(lookOf(*editor, i).struck) << i;
    }

    // After the last word there is no word: nothing happens, and no menu opens.
    view.setTextCursor(QTextCursor(view.document()));
    EXPECT_FALSE(
        contextMenuOpened([&] { rightClickAt(view, QPoint(40, view.viewport()->height() - 5)); }));
    edits.wordCuts().applyNow();
    for (qsizetype i = 0; i < 4; ++i)
        EXPECT_TRUE(pane.isCut(pane.words()[i].id)) << i;
}

// Where a press lands on a word's letters: the left or right half of its first, middle or last
// letter, with either button. The word's last letter is where the nearest caret position is
// already the next word's.
TEST_F(TranscriptEditorTest, APressAnywhereOnAWordsLettersIsThatWord)
{
    const MediaFile file = appendFile("a.m4a", 10.0);
    setWords(file.id, makeWords({"alpha", "beta", "gamma"}, 0, 1.0, 0.5));
    auto editor = showEditor();
    EditorTextView &view = *editor->textView();
    auto &pane = editor->coordinator();
    EditSession &edits = m_viewModel->editSession();
    QSignalSpy seeks(&m_bus, &NotificationBus::seekToTime);

    enum class Half { Left, Right };
    const struct
    {
        const char *name;
        int letter; // from the word's start; -1 is the last letter
        Half half;
    } parts[] = {{"first letter, left half", 0, Half::Left},
                 {"first letter, right half", 0, Half::Right},
                 {"middle letter, right half", 2, Half::Right},
                 {"last letter, left half", -1, Half::Left},
                 {"last letter, right half", -1, Half::Right}};
    for (qsizetype index = 0; index < pane.words().size(); ++index) {
        const WordRange word = pane.words()[index];
        for (const auto &part : parts) {
            SCOPED_TRACE(testing::Message() << index << ", " << part.name);
            const int letter = part.letter < 0 ? word.length - 1 : part.letter;
            const QList<QRect> boxes = view.textAreas(word.location + letter, 1);
            ASSERT_EQ(boxes.size(), 1);
            const QRect box = boxes[0];
            ASSERT_GE(box.width(), 4);
            const int x = part.half == Half::Left ? box.left() + box.width() / 4
                                                  : box.left() + box.width() * 3 / 4;
            const QPoint point(x, box.center().y());

            QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, point);
            ASSERT_EQ(seeks.size(), 1);
            EXPECT_DOUBLE_EQ(seeks.takeFirst().at(0).toDouble(), word.absStart);

            const bool wasCut = pane.isCut(word.id);
            EXPECT_FALSE(contextMenuOpened([&] { rightClickAt(view, point); }));
            EXPECT_EQ(edits.wordCuts().pendingTarget(word.id), !wasCut);
            for (const WordRange &other : pane.words()) {
                if (other.id != word.id) {
                    EXPECT_FALSE(edits.wordCuts().pendingTarget(other.id));
                }
            }
        }
        edits.wordCuts().applyNow();
    }
}

// A right click beside the text once opened the text menu, a second one landed on its Select
// All, and a third right click on any word then cut every word. No right click in the pane
// opens a menu or selects anything: three give three toggles at most.
TEST_F(TranscriptEditorTest, ThreeRightClicksNeverCutEveryWord)
{
    const MediaFile file = appendFile("a.m4a", 100.0);
    setWords(file.id, numberedWords(120, 0, 0.5, 0.4));
    auto editor = showEditor();
    EditorTextView &view = *editor->textView();
    auto &pane = editor->coordinator();
    const WordRange first = pane.words()[0];
    const QRect lastLetter = view.textAreas(first.location + first.length - 1, 1).value(0);
    ASSERT_FALSE(lastLetter.isEmpty());
    const QPoint onLastLetter(lastLetter.right(), lastLetter.center().y());
    const QPoint below = onLastLetter + QPoint(0, 25);
    const WordRange other = pane.words()[40];
    const QRect otherBox = view.textAreas(other.location, other.length).value(0);

    for (const QPoint &point : {onLastLetter, below, otherBox.center()}) {
        EXPECT_FALSE(contextMenuOpened([&] { rightClickAt(view, point); }));
        EXPECT_FALSE(view.textCursor().hasSelection());
    }
    // The keyboard's menu key opens none either.
    QContextMenuEvent key(QContextMenuEvent::Keyboard, otherBox.center(),
                          view.viewport()->mapToGlobal(otherBox.center()));
    EXPECT_FALSE(contextMenuOpened([&] { QApplication::sendEvent(view.viewport(), &key); }));

    m_viewModel->editSession().wordCuts().applyNow();
    qsizetype cut = 0;
    for (const WordRange &word : pane.words())
        cut += pane.isCut(word.id) ? 1 : 0;
    EXPECT_TRUE(pane.isCut(first.id));
    EXPECT_TRUE(pane.isCut(other.id));
    EXPECT_LE(cut, 3);
}

TEST_F(TranscriptEditorTest, DeleteRestoresASelectionOfCutWordsAndCutsAMixedOne)
{
    const MediaFile file = appendFile("a.m4a", 10.0);
    setWords(file.id, makeWords({"one", "two", "three", "four"}, 0, 1.0, 0.5));
    addCutRegion(0.9, 2.6); // "two" and "three"
    auto editor = showEditor();
    EditorTextView &view = *editor->textView();
    auto &pane = editor->coordinator();
    view.setFocus();

    for (const Qt::Key key : {Qt::Key_Delete, Qt::Key_Backspace}) {
        SCOPED_TRACE(int(key));
        // Only cut words selected (partly selected "two"): both are restored.
        select(view, 6, 10);
        QTest::keyClick(&view, key);
        EXPECT_FALSE(pane.isCut(pane.words()[1].id));
        EXPECT_FALSE(pane.isCut(pane.words()[2].id));
        EXPECT_FALSE(view.textCursor().hasSelection());
        EXPECT_EQ(view.textCursor().position(), 10);
        pane.undo();
    }
    EXPECT_FALSE(m_viewModel->cuts().canUndoCuts());
    EXPECT_TRUE(pane.isCut(pane.words()[1].id));

    // One kept word in the selection: all are cut.
    select(view, 0, 13);
    QTest::keyClick(&view, Qt::Key_Delete);
    for (qsizetype i = 0; i < 3; ++i)
        EXPECT_TRUE(pane.isCut(pane.words()[i].id)) << i;

    // No selection, or only a space: nothing changes.
    view.setTextCursor(QTextCursor(view.document()));
    QTest::keyClick(&view, Qt::Key_Delete);
    select(view, 3, 4);
    QTest::keyClick(&view, Qt::Key_Backspace);
    EXPECT_FALSE(m_viewModel->editSession().wordCuts().pendingTarget(pane.words()[3].id));
    EXPECT_TRUE(pane.isCut(pane.words()[0].id));
}

// The pane's Ctrl+Z and Ctrl+Shift+Z walk the edit session's history: an edit still waiting for
// its commit is committed first and then undone.
TEST_F(TranscriptEditorTest, PaneUndoAndRedoWalkTheSessionsHistory)
{
    const MediaFile file = appendFile("a.m4a", 10.0);
    setWords(file.id, makeWords({"one", "two", "three"}, 0, 1.0, 0.5));
    auto editor = showEditor();
    EditorTextView &view = *editor->textView();
    auto &pane = editor->coordinator();
    EditSession &edits = m_viewModel->editSession();
    view.setFocus();
    const QUuid one = pane.words()[0].id;
    const QUuid two = pane.words()[1].id;

    rightClick(view, 0);
    edits.wordCuts().applyNow();
    rightClick(view, 4);
    EXPECT_TRUE(pane.isCut(one));
    EXPECT_TRUE(pane.isCut(two));

    // Ctrl+Z twice, then Ctrl+Shift+Z: the second undone edit comes back.
    QTest::keyClick(&view, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_FALSE(edits.wordCuts().hasPending());
    EXPECT_TRUE(pane.isCut(one));
    EXPECT_FALSE(pane.isCut(two));
    QTest::keyClick(&view, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_FALSE(pane.isCut(one));
    settle();
    EXPECT_EQ(lookOf(*editor, 0).colour, transcriptColours(false).normal);
    QTest::keyClick(&view, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(pane.isCut(one));
    EXPECT_FALSE(pane.isCut(two));
    EXPECT_TRUE(m_viewModel->cuts().canRedoCuts());

    // A new edit after an undo ends the redo history.
    rightClick(view, 8);
    pane.redo();
    EXPECT_FALSE(m_viewModel->cuts().canRedoCuts());
    EXPECT_FALSE(pane.isCut(two));
    EXPECT_TRUE(pane.isCut(pane.words()[2].id));
}

// The road of one cut: seen at once, committed by the state object after the debounce, with no
// visible change. At the scale of a long recording.
TEST_F(TranscriptEditorTest, RightClickedCutReachesTheModelWithNoVisibleChange)
{
    const MediaFile first = appendFile("a.m4a", 1500.0);
    const MediaFile second = appendFile("b.m4a", 1500.0);
    setWords(first.id, numberedWords(2500, 0, 0.5, 0.4));
    setWords(second.id, numberedWords(2500, 0, 0.5, 0.4));
    auto editor = showEditor();
    auto &pane = editor->coordinator();
    ASSERT_EQ(pane.words().size(), 5000);
    const QUuid target = pane.words()[3].id;
    const int position = pane.words()[3].location;

    QSignalSpy changes(&m_bus, &NotificationBus::transcriptCutsChanged);
    rightClick(*editor->textView(), position);
    const auto before = lookOf(*editor, 3);
    EXPECT_EQ(before.colour, transcriptColours(false).cut);
    EXPECT_TRUE(before.struck);
    EXPECT_TRUE(m_viewModel->cuts().aiEditRegions().isEmpty());
    EXPECT_EQ(m_viewModel->editSession().wordCuts().pendingTarget(target), true);

    ASSERT_TRUE(changes.wait(5000));
    ASSERT_EQ(m_viewModel->cuts().aiEditRegions().size(), 1);
    EXPECT_EQ(m_viewModel->cuts().aiEditRegions()[0].reason, QStringLiteral("Manual cut"));
    EXPECT_FALSE(m_viewModel->editSession().wordCuts().hasPending());
    const auto after = lookOf(*editor, 3);
    EXPECT_EQ(after.colour, before.colour);
    EXPECT_TRUE(after.struck);

    // A word cut by the model: a right click restores it.
    rightClick(*editor->textView(), position);
    EXPECT_EQ(m_viewModel->editSession().wordCuts().pendingTarget(target), false);
    EXPECT_FALSE(lookOf(*editor, 3).struck);
    ASSERT_TRUE(changes.wait(5000));
    EXPECT_TRUE(m_viewModel->cuts().aiEditRegions().isEmpty());
    EXPECT_EQ(lookOf(*editor, 3).colour, transcriptColours(false).normal);
}

// After a restore is committed the pane shows what the document holds, whatever the document
// made of it: here blip removal still takes the short word between two cuts, and the pane says
// so, as the report and the media do, instead of keeping its own idea of the word.
TEST_F(TranscriptEditorTest, AfterARestoreThePaneShowsWhatTheDocumentHolds)
{
    const MediaFile file = appendFile("a.m4a", 10.0);
    setWords(file.id, makeWords({"one", "a", "two", "three"}, 0, 1.0, 0.5));
    addCutRegion(0.0, 1.0);
    addCutRegion(1.6, 2.5);
    m_viewModel->editSession().document().setRemoveBlipsDuration(1.0);
    auto editor = showEditor();
    auto &pane = editor->coordinator();
    EditSession &edits = m_viewModel->editSession();
    const WordRange shortWord = pane.words()[1];
    const auto removedInTheDocument = [&] {
        return edits.tables().isWordRemoved(shortWord.id, file.id, 0);
    };
    ASSERT_TRUE(removedInTheDocument());
    ASSERT_TRUE(lookOf(*editor, 1).struck);

    rightClick(*editor->textView(), shortWord.location);
    EXPECT_FALSE(lookOf(*editor, 1).struck);
    edits.wordCuts().applyNow();
    settle();
    EXPECT_EQ(pane.isCut(shortWord.id), removedInTheDocument());
    EXPECT_EQ(lookOf(*editor, 1).struck, removedInTheDocument());
}

TEST_F(TranscriptEditorTest, RebuildsWhenAnEarlierFileOrTheWordIdsChange)
{
    m_viewModel->projectStore().setCurrentProjectId(QUuid::createUuid());
    const MediaFile file = appendFile("b.m4a", 10.0);
    setWords(file.id, makeWords({"one", "two"}, 1.0, 1.0));
    auto editor = showEditor();
    auto &pane = editor->coordinator();
    EXPECT_DOUBLE_EQ(pane.words()[1].absStart, 2.0);

    // A wordless file that sorts earlier moves every later word; a click seeks to the new time.
    prependFile("a.m4a", 30.0);
    settle();
    EXPECT_DOUBLE_EQ(pane.words()[1].absStart, 32.0);
    pane.handleClick(pane.words()[1].location);
    EXPECT_DOUBLE_EQ(m_viewModel->playback().playheadPosition(), 32.0);

    // A new transcription with the same number of words: new ids, shown as the state object
    // holds them.
    pane.toggleWord(0);
    m_viewModel->editSession().wordCuts().applyNow();
    pane.toggleWord(pane.words()[1].location);
    const QList<WordTimestamp> again = makeWords({"uno", "dos"}, 1.0, 1.0);
    setWords(file.id, again);
    settle();
    ASSERT_EQ(pane.words().size(), 2);
    EXPECT_EQ(pane.words()[0].id, again[0].id);
    EXPECT_EQ(documentText(*editor), QStringLiteral("uno dos\n\n"));
    EXPECT_TRUE(pane.isCut(again[0].id));
    EXPECT_FALSE(pane.isCut(again[1].id));
}

// The pane judges the words by their revision: an edited word (same id, same times) is shown,
// while an equal list of words and changes of the other groups leave the document alone.
TEST_F(TranscriptEditorTest, RebuildsWhenTheWordsRevisionMovesAndOnlyThen)
{
    const MediaFile file = appendFile("a.m4a", 10.0);
    QList<WordTimestamp> words = makeWords({"one", "two", "three"}, 1.0, 1.0);
    setWords(file.id, words);
    auto editor = showEditor();
    auto &pane = editor->coordinator();
    const int built = pane.rebuildCount();
    const quint64 revision = m_viewModel->transcripts().wordsRevision();

    // Equal words in a list of their own, the pauses, the selection and a cut.
    setWords(file.id, QList<WordTimestamp>(words.cbegin(), words.cend()));
    m_viewModel->editSession().document().detectGaps(file.id, words);
    m_viewModel->editSession().document().setSelectedWords({words[0].id});
    addCutRegion(1.0, 2.0);
    settle();
    EXPECT_EQ(m_viewModel->transcripts().wordsRevision(), revision);
    EXPECT_EQ(pane.rebuildCount(), built);
    EXPECT_TRUE(pane.isCut(words[0].id));

    // A corrected spelling keeps the word's id and times: the text follows.
    words[1].word = QStringLiteral("too");
    setWords(file.id, words);
    settle();
    EXPECT_EQ(pane.rebuildCount(), built + 1);
    EXPECT_EQ(documentText(*editor), QStringLiteral("one too three\n\n"));
}

TEST_F(TranscriptEditorTest, PlayheadMovesRepaintTheCurrentWordWithoutRebuilding)
{
    const MediaFile file = appendFile("a.m4a", 1000.0);
    setWords(file.id, numberedWords(1500, 0, 0.6, 0.5));
    auto editor = showEditor();
    auto &pane = editor->coordinator();
    const int rebuilds = pane.rebuildCount();
    // A copy held elsewhere: repainting a word must not copy the word table.
    const QList<WordRange> held = pane.words();
    QScrollBar *bar = editor->textView()->verticalScrollBar();
    ASSERT_EQ(bar->value(), 0);

    // Follow on: the pane scrolls to the word deep in the text.
    m_viewModel->editSession().transport().seekToTime(pane.words()[1400].absStart);
    settle();
    EXPECT_EQ(pane.currentId(), pane.words()[1400].id);
    EXPECT_EQ(lookOf(*editor, 1400).colour, transcriptColours(false).current);
    EXPECT_GT(bar->value(), 0);
    EXPECT_EQ(pane.rebuildCount(), rebuilds);

    // Follow off: the highlight moves, the view stays.
    m_viewModel->editSession().transport().setAutoScrollEnabled(false);
    m_viewModel->editSession().transport().seekToTime(pane.words()[3].absStart);
    const int scrolled = bar->value();
    settle();
    EXPECT_EQ(pane.currentId(), pane.words()[3].id);
    EXPECT_EQ(lookOf(*editor, 1400).colour, transcriptColours(false).normal);
    EXPECT_EQ(bar->value(), scrolled);
    EXPECT_EQ(pane.rebuildCount(), rebuilds);
    EXPECT_TRUE(held.isSharedWith(pane.words()));
}

// One history per document: the pane's Ctrl+Z and the menu's Undo walk the same steps (a cut
// still waiting for its commit is one of them), and opening another project ends it.
TEST_F(TranscriptEditorTest, ThePaneAndTheMenuShareOneUndoHistoryThatAProjectSwitchEnds)
{
    QTemporaryDir folder;
    openAndWait(*m_viewModel, writeProject(folder.filePath("first.vellora"), QUuid::createUuid(),
                                           10.0, makeWords({"one", "two"}, 0, 1.0, 0.5)));
    MainWindow window(*m_viewModel);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    settle();
    auto *column = qobject_cast<TranscriptColumn *>(window.transcriptColumnSlot());
    ASSERT_TRUE(column);
    ASSERT_TRUE(column->editor());
    EditorTextView &view = *column->editor()->textView();
    auto &pane = column->editor()->coordinator();
    view.setFocus();
    const QUuid one = pane.words()[0].id;
    const QUuid two = pane.words()[1].id;
    QAction &undo = *window.menus()->undo;
    QAction &redo = *window.menus()->redo;

    // A cut still waiting for its commit is what the menu's Undo, enabled at once, takes back.
    rightClick(view, 0);
    settle();
    ASSERT_TRUE(undo.isEnabled());
    QTest::keyClick(&view, Qt::Key_Z, Qt::ControlModifier);
    settle();
    EXPECT_FALSE(pane.isCut(one));
    EXPECT_TRUE(m_viewModel->cuts().aiEditRegions().isEmpty());
    EXPECT_EQ(lookOf(*column->editor(), 0).colour, transcriptColours(false).normal);
    ASSERT_TRUE(redo.isEnabled());
    QTest::keyClick(&view, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    settle();
    EXPECT_TRUE(pane.isCut(one));
    EXPECT_FALSE(m_viewModel->cuts().aiEditRegions().isEmpty());

    // Two steps, walked by the menu and the pane in turn.
    rightClick(view, 4);
    m_viewModel->editSession().wordCuts().applyNow();
    settle();
    undo.trigger();
    EXPECT_TRUE(pane.isCut(one));
    EXPECT_FALSE(pane.isCut(two));
    pane.undo();
    EXPECT_FALSE(pane.isCut(one));
    settle();
    ASSERT_FALSE(undo.isEnabled());
    // With the menu's Undo disabled the key reaches the pane, which has nothing more to undo.
    QTest::keyClick(&view, Qt::Key_Z, Qt::ControlModifier);
    pane.redo();
    EXPECT_TRUE(pane.isCut(one));
    redo.trigger();
    EXPECT_TRUE(pane.isCut(two));
    settle();
    EXPECT_TRUE(undo.isEnabled());

    // Another project: no step of the first one is left to undo, from the menu or the pane.
    const QList<RepetitionRegion> cuts{
        RepetitionRegion{QUuid::createUuid(), 1.0, 1.5, "Manual cut", 1.0}};
    openAndWait(*m_viewModel, writeProject(folder.filePath("second.vellora"), QUuid::createUuid(),
                                           10.0, makeWords({"uno", "dos"}, 0, 1.0, 0.5), cuts));
    settle();
    EXPECT_FALSE(undo.isEnabled());
    EXPECT_FALSE(redo.isEnabled());
    column->editor()->textView()->setFocus();
    QTest::keyClick(column->editor()->textView(), Qt::Key_Z, Qt::ControlModifier);
    column->editor()->coordinator().undo();
    EXPECT_EQ(m_viewModel->cuts().aiEditRegions(), cuts);
}

// The seconds of an FCPXML time ("28/25s", "3s").
double fcpSeconds(const QString &text)
{
    const QRegularExpressionMatch m = QRegularExpression("^(\\d+)(?:/(\\d+))?s$").match(text);
    return m.hasMatch() ? m.captured(1).toDouble() /
                              (m.captured(2).isEmpty() ? 1.0 : m.captured(2).toDouble())
                        : -1;
}

// Right-click "river": a move of a cut over the short word "the" before it (the padding, or
// blip removal joining the cut with one before) strikes "the" too. Right-click "the": from then
// on every output keeps it, also after the project is saved and opened again.
TEST_F(TranscriptEditorTest, ARestoredWordIsKeptInEveryOutputAlsoAfterAReopen)
{
    QTemporaryDir folder;
    // 3 s at 25 fps: a tone, quiet from 0.9 to 1.04 s, where "the" begins: the quietest moment
    // within reach of the start of "river" (1.12 s).
    const QString movie = makeMedia(
        folder.filePath("walk.mp4"),
        {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=3", "-f", "lavfi", "-i",
         "aevalsrc=0.5*sin(2*PI*440*t)*(1-between(t\\,0.9\\,1.04)):s=48000:d=3", "-c:v", "libx264",
         "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
    ASSERT_FALSE(movie.isEmpty());
    const double the[] = {1.0, 1.12};

    const struct
    {
        const char *name;
        qint64 paddingFrames;
        double blips;
        bool cutByFirst;
    } cases[] = {
        {"padding", 3, 0, false},
        {"blip removal", 0, 0.5, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ProjectState state;
        state.id = QUuid::createUuid();
        MediaFile file;
        file.id = QUuid::createUuid();
        file.url = QUrl::fromLocalFile(movie);
        file.name = "walk.mp4";
        file.duration = 3.0;
        file.isVideo = true;
        file.creationDate = QDateTime::currentDateTime();
        state.mediaFiles = {file};
        state.transcriptions =
            QHash<QUuid, QList<WordTimestamp>>{{file.id,
                                                {{QUuid::createUuid(), "by", 0.3, 0.8},
                                                 {QUuid::createUuid(), "the", the[0], the[1]},
                                                 {QUuid::createUuid(), "river", 1.12, 1.6},
                                                 {QUuid::createUuid(), "bank", 1.8, 2.4}}}};
        state.cutBufferFramesBefore = c.paddingFrames;
        state.removeBlipsDuration = c.blips;
        const QString path = folder.filePath(QStringLiteral("%1.vellora").arg(c.name));
        const Result<QByteArray> bytes =
            serializeProject(makeProjectData(state, QDateTime::currentDateTime()));
        ASSERT_TRUE(bytes && writeProjectFile(path, *bytes));
        const QUrl url = QUrl::fromLocalFile(path);
        EditSession &edits = m_viewModel->editSession();
        // Snapping never moves an edge into a kept word: the move is the setting's alone.
        edits.document().setSnapCutsToAudioDips(false);

        // Opens the project and shows it, with the loudness the snapping reads.
        std::unique_ptr<TranscriptEditor> editor;
        const auto open = [&] {
            editor.reset();
            openAndWait(*m_viewModel, url);
            bool measured = false;
            edits.loudness().ensureAmplitudeData([&] { measured = true; });
            ASSERT_TRUE(QTest::qWaitFor([&] { return measured; }, 30000));
            ASSERT_FALSE(m_viewModel->media().audioAmplitudeData().isEmpty());
            editor = showEditor();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !editor->coordinator().dropsInput(); }));
        };
        const auto toggle = [&](const QString &word) {
            rightClick(*editor->textView(),
                       editor->coordinator().words()[wordIndex(*editor, word)].location);
            edits.wordCuts().applyNow();
            settle();
        };
        const auto struck = [&] { return lookOf(*editor, wordIndex(*editor, "the")).struck; };
        const auto expectTheKept = [&] {
            EXPECT_FALSE(struck()) << "the pane";
            for (const RepetitionRegion &cut : edits.tables().getEffectiveCutRegions(true))
                EXPECT_TRUE(cut.endTime <= the[0] || cut.startTime >= the[1])
                    << cut.startTime << "-" << cut.endTime;

            const QUrl report = QUrl::fromLocalFile(folder.filePath("report.txt"));
            m_viewModel->exportService().generateAndSaveTranscript(report);
            QFile text(report.toLocalFile());
            ASSERT_TRUE(text.open(QIODevice::ReadOnly));
            const QString written = QString::fromUtf8(text.readAll());
            EXPECT_TRUE(written.contains(
                QStringLiteral("Words removed: %1 of 4").arg(c.cutByFirst ? 2 : 1)))
                << written.toStdString();
            EXPECT_TRUE(written.contains("[00:01.00] the")) << written.toStdString();

            // A clip of the timeline document holds "the", to the frame.
            const QString fcp = m_viewModel->exportService().generateFCPXML();
            bool held = false;
            for (const QRegularExpressionMatch &clip :
                 QRegularExpression("<asset-clip [^>]*start=\"([^\"]+)\" duration=\"([^\"]+)\"")
                     .globalMatch(fcp)) {
                const double start = fcpSeconds(clip.captured(1));
                const double end = start + fcpSeconds(clip.captured(2));
                held = held || (start <= the[0] + 0.04 && end >= the[1] - 0.04);
            }
            EXPECT_TRUE(held) << fcp.toStdString();

            // The movie lasts what the edit keeps, "the" included.
            const QString mp4 = folder.filePath("edit.mp4");
            QFile::remove(mp4);
            m_desktop.revealed.clear();
            m_desktop.savePanelAnswers.enqueue(QUrl::fromLocalFile(mp4));
            m_viewModel->exportService().exportVideo();
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return !m_desktop.revealed.isEmpty() || !m_desktop.alerts.isEmpty(); },
                60000));
            ASSERT_TRUE(m_desktop.alerts.isEmpty()) << m_desktop.alerts[0].message.toStdString();
            edits.tables().calculateEditedDuration();
            EXPECT_NEAR(ffprobeDuration(mp4), m_viewModel->media().editedDuration(), 0.06);
        };

        open();
        if (c.cutByFirst)
            toggle("by");
        toggle("river");
        ASSERT_TRUE(struck()) << "the move over \"the\" strikes it";
        toggle("the");
        expectTheKept();

        m_viewModel->projectStore().saveProjectToURL(url, true);
        ASSERT_TRUE(waitForSaves(m_viewModel->projectStore()));
        ASSERT_EQ(m_viewModel->cuts().restoredSpans().size(), 1);
        // Another project in between, so that the second open reads the file again.
        openAndWait(*m_viewModel, writeProject(folder.filePath("other.vellora"),
                                               QUuid::createUuid(), 5.0, makeWords({"x"})));
        ASSERT_TRUE(m_viewModel->cuts().restoredSpans().isEmpty());
        open();
        EXPECT_EQ(m_viewModel->cuts().restoredSpans().size(), 1);
        expectTheKept();

        // Cutting over "the" takes the restore back.
        toggle("the");
        EXPECT_TRUE(struck());
        EXPECT_TRUE(m_viewModel->cuts().restoredSpans().isEmpty());
    }
}

// A click on the small transcript while a two-hour project (20,000 words, 2,000 cuts) opens:
// the project lands in one step and the pane is built again on a later turn, and a click that
// waited in the queue meanwhile is delivered after that. Neither lands in a project: the click
// was aimed at a document that is gone. A click made before the new transcript showed and held
// in the queue until after it (a busy machine stalls the main thread after the drawing) is
// dropped too, however long it waited; a click made once it showed applies to it.
TEST_F(TranscriptEditorTest, InputAimedAtTheTranscriptOfAProjectBeingLeftIsDropped)
{
    QTemporaryDir folder;
    const QUrl small =
        writeProject(folder.filePath("small.vellora"), QUuid::createUuid(), 10.0,
                     makeWords({"alpha", "beta", "gamma", "delta", "epsilon"}, 0, 1.0, 0.5));
    const QList<WordTimestamp> longWords = numberedWords(20000, 0, 0.36, 0.3);
    QList<RepetitionRegion> longCuts;
    for (qsizetype i = 5; i < longWords.size(); i += 10)
        longCuts.append(
            {QUuid::createUuid(), longWords[i].startTime, longWords[i].endTime, "Manual cut", 1.0});
    ASSERT_EQ(longCuts.size(), 2000);
    const QUuid longId = QUuid::createUuid();
    const QUrl longProject =
        writeProject(folder.filePath("long.vellora"), longId, 7200.0, longWords, longCuts);
    openAndWait(*m_viewModel, small);
    auto editor = showEditor();
    auto &pane = editor->coordinator();
    EditorTextView &view = *editor->textView();
    EditSession &edits = m_viewModel->editSession();
    const WordRange beta = pane.words()[1];
    const QPoint onBeta = view.textAreas(beta.location, beta.length).value(0).center();

    // Events as the window system delivers them: to the window, stamped in milliseconds of a
    // clock that runs with real time (far from the test library's own stamps).
    QWindow *window = view.window()->windowHandle();
    ASSERT_TRUE(window);
    const QPointF inWindow = view.viewport()->mapTo(view.window(), QPointF(onBeta));
    QElapsedTimer serverClock;
    serverClock.start();
    const auto serverTime = [&] { return quint64(1'000'000'000) + quint64(serverClock.elapsed()); };
    const auto send = [&](QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held,
                          quint64 stamp) {
        QMouseEvent event(type, inWindow, view.window()->mapToGlobal(inWindow), button, held,
                          Qt::NoModifier);
        event.setTimestamp(stamp);
        QApplication::sendEvent(window, &event);
    };
    const auto rightClickMadeAt = [&](quint64 stamp) {
        send(QEvent::MouseButtonPress, Qt::RightButton, Qt::RightButton, stamp);
        send(QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton, stamp + 1);
    };
    // The pointer on its way to the transcript, as the project is chosen.
    send(QEvent::MouseMove, Qt::NoButton, Qt::NoButton, serverTime());

    LogCapture log;
    bool clicked = false;
    quint64 madeWhileSmallShown = 0;
    QObject::connect(&m_viewModel->project(), &StatePart::changed, editor.get(), [&] {
        if (clicked || m_viewModel->project().currentProjectId() != longId)
            return;
        // Landed; the pane still shows the small transcript.
        clicked = true;
        ASSERT_EQ(pane.words().size(), 5);
        rightClickAt(view, onBeta);
        QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, onBeta);
        madeWhileSmallShown = serverTime();
    });
    openAndWait(*m_viewModel, longProject);
    ASSERT_TRUE(clicked);
    EXPECT_TRUE(log.contains("Dropped input"));
    EXPECT_FALSE(edits.wordCuts().hasPending());
    EXPECT_DOUBLE_EQ(m_viewModel->playback().playheadPosition(), 0.0);
    settle();
    ASSERT_EQ(pane.words().size(), 20000);

    // Drawn at last, then the main thread is held a while before the click made on the small
    // transcript is delivered: it would land on a word its maker never saw.
    view.viewport()->repaint();
    QThread::msleep(250);
    log.clear();
    rightClickMadeAt(madeWhileSmallShown);
    EXPECT_TRUE(log.contains("Dropped input made before"));
    EXPECT_FALSE(edits.wordCuts().hasPending());

    // Made after the drawing: it applies to the long project.
    const std::optional<int> under = view.characterAt(onBeta);
    ASSERT_TRUE(under);
    const auto target = std::find_if(pane.words().cbegin(), pane.words().cend(), [&](auto &word) {
        return word.location <= *under && *under < word.location + word.length;
    });
    ASSERT_NE(target, pane.words().cend());
    ASSERT_FALSE(pane.isCut(target->id));
    rightClickMadeAt(serverTime());
    EXPECT_EQ(edits.wordCuts().pendingTarget(target->id), true);
    edits.wordCuts().applyNow();
    EXPECT_TRUE(pane.isCut(target->id));
    const Result<ProjectState> smallAfter = readProjectFile(small.toLocalFile());
    ASSERT_TRUE(smallAfter);
    EXPECT_TRUE(smallAfter->aiEditRegions.value_or(QList<RepetitionRegion>{}).isEmpty());
}

} // namespace
} // namespace vellora
