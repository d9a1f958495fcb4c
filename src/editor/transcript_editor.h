#pragma once

// The transcript pane: every word of every media file as one read-only, selectable text, files
// in timeline order and words in time order, a blank line at every long pause. Cut words are red
// and struck through, the playhead's word is drawn in the accent colour. A left click seeks to a
// word, a right click cuts or restores it, Delete cuts or restores the selected words, and
// Ctrl+Z / Ctrl+Shift+Z undo and redo through the edit session's one history, as the menu does.
// An edit reaches the edit session as a word-cut commit at once; until the session applies it,
// the pane shows the commit's target, which the session holds, and otherwise what the session's
// cuts say: the pane keeps no cut state of its own.
//
// A press is the character under the pointer, never the caret position nearest to it, and the
// pane has no context menu. Input applies to the document the pane showed when it was made:
// input made while the pane still showed a document the state object has replaced is dropped
// (and logged), also when it waited in the queue until after the pane showed another project.
//
// The document is plain text; a sorted table of word ranges beside it maps positions to word
// ids. Document positions equal the UTF-16 offsets of the text: "\n\n" is two block breaks of
// one position each, and a character outside the basic plane takes two positions. Neither the
// text nor its layouts carry formats, so a change of look never lays a paragraph out again: the
// view draws the text in its text colour around the words that differ from the default (cut or
// current), and draws those words over their own areas in their look. Main thread.

#include "editor/input_gate.h"
#include "model/records.h"
#include "platform/next_turn.h"

#include <QColor>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTextCharFormat>
#include <QTextEdit>
#include <QUuid>

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vellora {

class EditSession;
class TranscriptEditorCoordinator;
class VelloraViewModel;
class WordTimeline;

// The colours of one mode of the pane.
struct TranscriptColours
{
    QColor normal;
    QColor cut;
    QColor current;
};
const TranscriptColours &transcriptColours(bool nightMode);

// The text view of the pane. Its mouse and key input goes to the coordinator first; what the
// coordinator does not take falls through to QTextEdit.
class EditorTextView : public QTextEdit
{
    Q_OBJECT

public:
    explicit EditorTextView(QWidget *parent = nullptr);

    void setCoordinator(TranscriptEditorCoordinator *coordinator) { m_coordinator = coordinator; }

    // The areas, in viewport coordinates, that the characters from `position` on cover: one
    // per line they take up. None while their paragraph is not laid out.
    QList<QRect> textAreas(int position, int length) const;
    // Document positions from the first to the last character the viewport shows.
    std::pair<int, int> shownPositions() const;
    // The document position of the character whose box holds `point` (viewport coordinates):
    // either half of a character is that character. None off the text: in a margin, between
    // lines, past a line's end.
    std::optional<int> characterAt(const QPoint &point) const;

protected:
    bool event(QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void rightPress(QMouseEvent *event);

    static constexpr int kRingMargin = 2;

    QPointer<TranscriptEditorCoordinator> m_coordinator;
    bool m_leftPressed = false;
    // Whether the focus came by the keyboard, which the focus ring shows.
    bool m_keyboardFocus = false;
};

// The document state of one pane: the word index, the looks drawn, and the update pass that
// decides between rebuilding and repainting.
class TranscriptEditorCoordinator : public QObject
{
    Q_OBJECT

public:
    // One word of the index: where its text stands and where it starts on the timeline.
    struct WordRange
    {
        int location = 0;
        int length = 0;
        QUuid id;
        double absStart = 0;
        // The word's end on the timeline; the cut test needs its whole span.
        double absEnd = 0;
    };
    TranscriptEditorCoordinator(VelloraViewModel &viewModel,
                                EditSession &edits,
                                EditorTextView &textView);
    ~TranscriptEditorCoordinator() override;

    const QList<WordRange> &words() const { return m_words; }
    std::optional<qsizetype> indexOf(const QUuid &id) const;
    std::optional<QUuid> currentId() const { return m_currentId; }
    bool nightMode() const { return m_nightMode; }
    // How many times the document was built; a playhead move must not add to it.
    int rebuildCount() const { return m_rebuildCount; }

    // The cut test: the target of a word cut waiting for its commit when there is one, else the
    // state object's answer.
    bool isCut(const QUuid &id) const;
    // The format a word is drawn with over the view's text colour: empty for a normal word,
    // the colour and strikethrough of its look otherwise.
    QTextCharFormat drawnFormat(qsizetype index) const;
    // The indices, ascending, of the words from `from` to `to` (document positions) that are
    // drawn in a look of their own.
    std::vector<qsizetype> lookedWordsBetween(int from, int to) const;

    // The mode the next update pass paints in.
    void setNightMode(bool night);
    // Runs the update pass on the next event-loop turn; many calls in one turn run it once.
    void scheduleUpdate();
    // Theme, rebuild, reconcile and current word, now.
    void updatePass();

    void rebuild();
    void applyTheme();
    void setCurrentWord(const std::optional<QUuid> &id, bool autoScroll);
    void reconcileFromModel();

    // Whether input made at `madeAt` (its event's timestamp; 0 when the program made it, taken
    // as made now) applies to the document shown: the state object still holds it, and when it
    // is another project's, it was on screen when the input was made (see InputGate). Otherwise
    // the input is logged as dropped and the pane catches up with the state object.
    bool acceptInput(quint64 madeAt);
    // Whether input would be dropped now whenever it was made: another project's document is
    // built and not on screen yet.
    bool dropsInput() const { return m_gate.dropsInput(); }
    const InputGate &inputGate() const { return m_gate; }

    // Input, by character index of the document, and when it was made (see acceptInput()).
    void handleClick(int charIndex, quint64 madeAt = 0);
    bool toggleWord(int charIndex, quint64 madeAt = 0);
    bool deleteSelection(quint64 madeAt = 0);
    // A right press at `charIndex`: the selection when it holds the index, else the word there.
    bool rightClick(int charIndex, quint64 madeAt = 0);
    // The edit session's one history.
    void undo();
    void redo();

private:
    // Identifies the document: the project and the revision of the word snapshot.
    struct DocumentSignature
    {
        std::optional<QUuid> projectId;
        quint64 wordTimelineRevision = 0;
        bool operator==(const DocumentSignature &) const = default;
    };
    enum class Look : quint8 { Normal, Cut, Current, CurrentCut };

    DocumentSignature makeSignature() const;

    // `removed` is the state object's buffered effective cuts, fetched once for a pass over
    // many words.
    bool modelSaysCut(qsizetype index, const QList<RepetitionRegion> &removed) const;
    bool modelSaysCut(qsizetype index) const;
    bool isCutAt(qsizetype index, const QList<RepetitionRegion> &removed) const;
    bool isCutAt(qsizetype index) const;
    Look lookOf(qsizetype index, const QList<RepetitionRegion> &removed) const;
    // Takes each word's look from its state; the words whose look changed are drawn again,
    // together, on the next paint.
    void paintIndices(const std::vector<qsizetype> &indices);
    void paint(const QUuid &id);
    // Has the view draw the words again where it shows them.
    void redrawWords(const std::vector<qsizetype> &indices);
    // The display formats of the looks in the current mode.
    void setLookFormats();
    std::optional<qsizetype> wordContaining(int charIndex) const;
    QList<QUuid> selectedIds() const;
    void apply(const QList<QUuid> &ids, bool remove);
    void scrollToWord(qsizetype index);

    VelloraViewModel &m_viewModel;
    EditSession &m_edits;
    QPointer<EditorTextView> m_textView;

    QList<WordRange> m_words;
    // The edit session's word snapshot the document was built from: `m_words` lists its words
    // in its order, so its positions by id are the indices of `m_words`.
    std::shared_ptr<const WordTimeline> m_shown;
    // What each word is painted as now, by index.
    std::vector<Look> m_painted;
    // The display format of each look in the current mode, by Look.
    std::array<QTextCharFormat, 4> m_lookFormats;
    // What the shown document was built from; none before the first build.
    std::optional<DocumentSignature> m_signature;
    // The effective-cut version the words were last painted with.
    std::optional<quint64> m_lastCutVersion;
    std::optional<QUuid> m_currentId;
    bool m_nightMode = false;
    bool m_wantedNightMode = false;
    int m_rebuildCount = 0;
    // Judges input against the moment another project's document reached the screen.
    InputGate m_gate;

    NextTurn m_updateSoon{this, [this] { updatePass(); }};
    QMetaObject::Connection m_cutsChanged;
};

// The pane: the text view and its coordinator. Follows the state object's changes through one
// coalesced update pass per event-loop turn.
class TranscriptEditor : public QWidget
{
    Q_OBJECT

public:
    using Coordinator = TranscriptEditorCoordinator;

    TranscriptEditor(VelloraViewModel &viewModel,
                     EditSession &edits,
                     bool nightMode = false,
                     QWidget *parent = nullptr);
    ~TranscriptEditor() override;

    void setNightMode(bool night);
    EditorTextView *textView() const { return m_textView; }
    Coordinator &coordinator() { return *m_coordinator; }

private:
    EditorTextView *m_textView = nullptr;
    std::unique_ptr<Coordinator> m_coordinator;
};

} // namespace vellora
