#include "editor/transcript_editor.h"

#include "editor/theme.h"
#include "model/cut_editing.h"
#include "model/edit_session.h"
#include "model/word_timeline.h"
#include "platform/log.h"
#include "platform/notification_bus.h"
#include "state/vellora_view_model.h"
#include "widgets/shell_widgets.h"

#include <QAbstractTextDocumentLayout>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOption>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numeric>

namespace vellora {

namespace {

// A pause of at least this long between two words of a file starts a new paragraph.
constexpr double kParagraphPauseSeconds = 2.0;
constexpr int kInsetHorizontal = 26;
constexpr int kInsetVertical = 22;
constexpr qreal kLineSpacing = 7;
constexpr qreal kParagraphSpacing = 16;

QTextCharFormat formatFor(bool cut, const QColor &colour)
{
    QTextCharFormat format;
    format.setForeground(colour);
    if (cut)
        format.setFontStrikeOut(true);
    return format;
}

} // namespace

const TranscriptColours &transcriptColours(bool nightMode)
{
    static const TranscriptColours day{QColor(25, 25, 23), QColor(229, 72, 77),
                                       QColor(91, 91, 214)};
    static const TranscriptColours night{QColor(236, 236, 234), QColor(255, 123, 123),
                                         QColor(155, 155, 245)};
    return nightMode ? night : day;
}

// ---- EditorTextView ----

EditorTextView::EditorTextView(QWidget *parent) : QTextEdit(parent)
{
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setUndoRedoEnabled(false);
    setAcceptRichText(false);
    setFrameShape(QFrame::NoFrame);
    // Room round the text for the focus ring.
    setViewportMargins(kRingMargin, kRingMargin, kRingMargin, kRingMargin);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setLineWrapMode(QTextEdit::WidgetWidth);
    // No caret: the text is not typed into.
    setCursorWidth(0);
    setFont(Theme::Font::transcriptNS());
    document()->setDefaultFont(Theme::Font::transcriptNS());
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    QPalette colours = palette();
    colours.setColor(QPalette::Base, Qt::transparent);
    colours.setColor(QPalette::Window, Qt::transparent);
    colours.setColor(QPalette::Text, transcriptColours(false).normal);
    setPalette(colours);
}

bool EditorTextView::event(QEvent *event)
{
    const bool handled = QTextEdit::event(event);
    // The ring lies in the margin round the viewport, on the view's own paint.
    if (event->type() == QEvent::Paint && m_keyboardFocus && hasFocus()) {
        QPainter painter(this);
        paintFocusRing(painter, *this, QRectF(rect()), 4);
    }
    return handled;
}

void EditorTextView::focusInEvent(QFocusEvent *event)
{
    QTextEdit::focusInEvent(event);
    // A click into the text shows its place by the click; the keyboard's arrival needs the ring.
    m_keyboardFocus = event->reason() == Qt::TabFocusReason ||
                      event->reason() == Qt::BacktabFocusReason ||
                      event->reason() == Qt::ShortcutFocusReason;
    update();
}

void EditorTextView::focusOutEvent(QFocusEvent *event)
{
    QTextEdit::focusOutEvent(event);
    update();
}

QList<QRect> EditorTextView::textAreas(int position, int length) const
{
    QList<QRect> areas;
    const QTextBlock block = document()->findBlock(position);
    const QTextLayout *layout = block.isValid() ? block.layout() : nullptr;
    if (!layout || layout->lineCount() == 0)
        return areas;
    const QPointF origin =
        layout->position() - QPointF(horizontalScrollBar()->value(), verticalScrollBar()->value());
    const int start = position - block.position();
    const int end = start + length;
    for (int number = layout->lineForTextPosition(start).lineNumber();
         number >= 0 && number < layout->lineCount(); ++number) {
        const QTextLine line = layout->lineAt(number);
        if (line.textStart() >= end)
            break;
        const int from = std::max(start, line.textStart());
        const int to = std::min(end, line.textStart() + line.textLength());
        if (to <= from)
            continue;
        const qreal left = line.cursorToX(from);
        const qreal right = line.cursorToX(to);
        const QRectF area(origin.x() + std::min(left, right), origin.y() + line.y(),
                          std::abs(right - left), line.height());
        areas.append(area.toAlignedRect());
    }
    return areas;
}

std::pair<int, int> EditorTextView::shownPositions() const
{
    QAbstractTextDocumentLayout *layout = document()->documentLayout();
    const QPointF scroll(horizontalScrollBar()->value(), verticalScrollBar()->value());
    const QRect shown = viewport()->rect();
    // A large document is laid out a piece at a time after it was set, and a point outside the
    // laid-out part can hit the first paragraph not laid out yet: the words in view were then
    // taken to be none, and none was drawn in its look until something drew the view again.
    // The paragraphs down to the bottom of the view are laid out first, as drawing does.
    const QPointF bottom = scroll + shown.bottomRight();
    int last = layout->hitTest(bottom, Qt::FuzzyHit);
    for (;;) {
        const QTextBlock block = document()->findBlock(std::max(0, last));
        if (!block.isValid() || (block.layout() && block.layout()->lineCount() > 0))
            break;
        layout->blockBoundingRect(block);
        // Not laid out even so (the view has no width yet): nothing is drawn either.
        if (!block.layout() || block.layout()->lineCount() == 0)
            break;
        last = layout->hitTest(bottom, Qt::FuzzyHit);
    }
    // A paragraph not laid out yet stands at the very top, so a point in the top margin hits it:
    // the top is looked up below the margin.
    QPointF top = scroll + shown.topLeft();
    top.setY(std::max(top.y(), document()->rootFrame()->frameFormat().topMargin()));
    return {layout->hitTest(top, Qt::FuzzyHit), last};
}

std::optional<int> EditorTextView::characterAt(const QPoint &point) const
{
    const QPointF at =
        QPointF(point) + QPointF(horizontalScrollBar()->value(), verticalScrollBar()->value());
    const int near = document()->documentLayout()->hitTest(at, Qt::FuzzyHit);
    if (near < 0)
        return std::nullopt;
    const QTextBlock block = document()->findBlock(near);
    const QTextLayout *layout = block.isValid() ? block.layout() : nullptr;
    if (!layout)
        return std::nullopt;
    const QPointF local = at - layout->position();
    for (int number = 0; number < layout->lineCount(); ++number) {
        const QTextLine line = layout->lineAt(number);
        if (local.y() < line.y() || local.y() >= line.y() + line.height())
            continue;
        if (local.x() < line.x() || local.x() >= line.x() + line.naturalTextWidth())
            return std::nullopt;
        // The character the point is on, whichever half: the nearest caret position would be
        // the one after the character on its right half.
        const int character = line.xToCursor(local.x(), QTextLine::CursorOnCharacter);
        if (character < line.textStart() || character >= line.textStart() + line.textLength())
            return std::nullopt;
        return block.position() + character;
    }
    return std::nullopt;
}

void EditorTextView::paintEvent(QPaintEvent *event)
{
    // Draws as QTextEdit does, except that the words in a look of their own are left out of
    // the plain pass and drawn over their own areas, each through its line alone.
    QPainter painter(viewport());
    const QPoint scroll(horizontalScrollBar()->value(), verticalScrollBar()->value());
    const QRect dirty = event->rect();

    QAbstractTextDocumentLayout::PaintContext context;
    context.palette = palette();
    // No caret: the text is not typed into.
    context.cursorPosition = -1;
    context.clip = dirty.translated(scroll);
    const QTextCursor cursor = textCursor();
    QTextCharFormat highlight;
    if (cursor.hasSelection()) {
        const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
        highlight.setBackground(context.palette.brush(group, QPalette::Highlight));
        highlight.setForeground(context.palette.brush(group, QPalette::HighlightedText));
        QStyleOption option;
        option.initFrom(this);
        if (style()->styleHint(QStyle::SH_RichText_FullWidthSelection, &option, this))
            highlight.setProperty(QTextFormat::FullWidthSelection, true);
        context.selections.append({cursor, highlight});
    }

    struct Piece
    {
        QTextBlock block;
        QRect area;
        QList<QTextLayout::FormatRange> ranges;
    };
    std::vector<Piece> pieces;
    QRegion looked;
    if (m_coordinator) {
        const auto &words = m_coordinator->words();
        const auto [first, last] = shownPositions();
        for (const qsizetype index : m_coordinator->lookedWordsBetween(first, last)) {
            const auto &word = words[index];
            const QTextBlock block = document()->findBlock(word.location);
            const int start = word.location - block.position();
            const int end = start + word.length;
            // The look over the word; where the selection covers it, the selection's colours
            // over the look's strikethrough.
            const QTextCharFormat look = m_coordinator->drawnFormat(index);
            QList<QTextLayout::FormatRange> ranges;
            const int selectedStart =
                std::clamp(cursor.selectionStart() - block.position(), start, end);
            const int selectedEnd =
                std::clamp(cursor.selectionEnd() - block.position(), start, end);
            if (!cursor.hasSelection() || selectedStart >= selectedEnd) {
                ranges.append({start, end - start, look});
            } else {
                if (start < selectedStart)
                    ranges.append({start, selectedStart - start, look});
                if (selectedEnd < end)
                    ranges.append({selectedEnd, end - selectedEnd, look});
                ranges.append({cursor.selectionStart() - block.position(),
                               cursor.selectionEnd() - cursor.selectionStart(), highlight});
                QTextCharFormat selected = look;
                selected.merge(highlight);
                ranges.append({selectedStart, selectedEnd - selectedStart, selected});
            }
            for (const QRect &area : textAreas(word.location, word.length)) {
                if (!area.intersects(dirty))
                    continue;
                looked += area;
                pieces.push_back({block, area.translated(scroll), ranges});
            }
        }
    }

    painter.translate(-scroll);
    painter.setClipRegion(QRegion(dirty.translated(scroll)).subtracted(looked.translated(scroll)));
    document()->documentLayout()->draw(&painter, context);
    painter.setPen(context.palette.color(QPalette::Text));
    for (const Piece &piece : pieces) {
        painter.setClipRect(piece.area.intersected(dirty.translated(scroll)));
        piece.block.layout()->draw(&painter, QPointF(), piece.ranges, piece.area);
    }
}

void EditorTextView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::RightButton) {
        rightPress(event);
        return;
    }
    m_leftPressed = event->button() == Qt::LeftButton;
    QTextEdit::mousePressEvent(event);
}

void EditorTextView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // A second right press soon after the first is a press like any other.
    if (event->button() == Qt::RightButton) {
        rightPress(event);
        return;
    }
    QTextEdit::mouseDoubleClickEvent(event);
}

void EditorTextView::rightPress(QMouseEvent *event)
{
    // The text widget never sees a right press: it has no menu here and no selection to make.
    event->accept();
    if (!m_coordinator)
        return;
    if (const std::optional<int> character = characterAt(event->position().toPoint()))
        m_coordinator->rightClick(*character, event->timestamp());
}

void EditorTextView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    QTextEdit::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton || !std::exchange(m_leftPressed, false))
        return;
    // A drag or a double click selected text: that is not a click on a word.
    if (textCursor().hasSelection())
        return;
    const QPoint point = event->position().toPoint();
    // Off the text (between lines, past a line's end) the nearest caret position decides: a
    // click there goes to the next word.
    const int index = characterAt(point).value_or(cursorForPosition(point).position());
    if (m_coordinator)
        m_coordinator->handleClick(index, event->timestamp());
}

void EditorTextView::keyPressEvent(QKeyEvent *event)
{
    // Reaches the pane only while the menu's Undo or Redo is disabled (the menu takes the
    // shortcut otherwise); both lead to the edit session's one history.
    if ((event->modifiers() & Qt::ControlModifier) && event->key() == Qt::Key_Z) {
        if (m_coordinator) {
            if (event->modifiers() & Qt::ShiftModifier)
                m_coordinator->redo();
            else
                m_coordinator->undo();
        }
        event->accept();
        return;
    }
    if ((event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Delete) && m_coordinator &&
        m_coordinator->deleteSelection(event->timestamp())) {
        event->accept();
        return;
    }
    QTextEdit::keyPressEvent(event);
}

void EditorTextView::contextMenuEvent(QContextMenuEvent *event)
{
    // No menu: its Select All, one stray right click away, turned the next right click into a
    // cut of every word. Copy stays on Ctrl+C.
    event->accept();
}

// ---- Coordinator ----

TranscriptEditorCoordinator::TranscriptEditorCoordinator(VelloraViewModel &viewModel,
                                                         EditSession &edits,
                                                         EditorTextView &textView)
    : m_viewModel(viewModel), m_edits(edits), m_textView(&textView), m_gate(textView)
{
    setLookFormats();
    // The pane shows the words of each file in media order, their cuts and the current word;
    // the pass below finds out cheaply which of them changed.
    connectToParts({&m_viewModel.media(), &m_viewModel.transcripts(), &m_viewModel.cuts(),
                    &m_viewModel.playback(), &m_viewModel.project()},
                   this, &TranscriptEditorCoordinator::scheduleUpdate);
    connect(&m_viewModel.notificationBus(), &NotificationBus::transcriptCutsChanged, this,
            &TranscriptEditorCoordinator::reconcileFromModel);
}

TranscriptEditorCoordinator::~TranscriptEditorCoordinator() = default;

std::optional<qsizetype> TranscriptEditorCoordinator::indexOf(const QUuid &id) const
{
    // The document lists the words of its snapshot in the snapshot's order.
    if (!m_shown)
        return std::nullopt;
    return m_shown->words().positionOf(id);
}

void TranscriptEditorCoordinator::setNightMode(bool night)
{
    m_wantedNightMode = night;
    scheduleUpdate();
}

void TranscriptEditorCoordinator::scheduleUpdate()
{
    m_updateSoon.request();
}

// ---- Signatures ----

TranscriptEditorCoordinator::DocumentSignature TranscriptEditorCoordinator::makeSignature() const
{
    // The project and the revision of the edit session's word snapshot, which moves with the
    // order and length of the media files and with the words: either changing rebuilds.
    return DocumentSignature{m_viewModel.project().currentProjectId(),
                             m_edits.tables().wordTimeline()->revision()};
}

// ---- Update pass ----

void TranscriptEditorCoordinator::updatePass()
{
    m_updateSoon.cancel();
    if (m_wantedNightMode != m_nightMode) {
        m_nightMode = m_wantedNightMode;
        applyTheme();
    }
    if (makeSignature() != m_signature)
        rebuild();
    // The version moves with every input of the effective cuts: regions, silences, the cut
    // settings and the loudness envelopes.
    if (m_viewModel.cuts().cutRegionCacheVersion() != m_lastCutVersion)
        reconcileFromModel();
    setCurrentWord(m_viewModel.playback().currentWordId(),
                   m_viewModel.playback().autoScrollEnabled());
}

// ---- Document ----

void TranscriptEditorCoordinator::rebuild()
{
    if (!m_textView)
        return;
    const DocumentSignature signature = makeSignature();
    // Input made while the previous project's transcript was on screen may still be queued.
    if (m_signature && m_signature->projectId != signature.projectId)
        m_gate.replaced();
    m_signature = signature;
    ++m_rebuildCount;

    m_words.clear();
    // The words, their order and their places come from the snapshot the signature names.
    m_shown = m_edits.tables().wordTimeline();
    const QList<TimelineWord> &timeline = m_shown->words().list();

    // The text is written straight into a buffer sized for it: the words, and at most two
    // characters after each word for its separator or the file's break.
    qsizetype characters = 0;
    for (const TimelineWord &word : timeline)
        characters += word.word->word.size() + 2;
    QString text(characters, Qt::Uninitialized);
    QChar *const textStart = text.data();
    QChar *out = textStart;
    const auto put = [&out](QStringView part) {
        std::copy(part.begin(), part.end(), out);
        out += part.size();
    };
    m_words.resize(timeline.size());
    WordRange *range = m_words.data();
    const TimelineWord *previous = nullptr;
    for (const TimelineWord &entry : timeline) {
        const WordTimestamp &word = *entry.word;
        if (previous && previous->fileIndex != entry.fileIndex) {
            put(u"\n\n");
        } else if (previous) {
            // A NaN pause compares false and gets a space.
            const double pause = word.startTime - previous->word->endTime;
            put(pause >= kParagraphPauseSeconds ? u"\n\n" : u" ");
        }
        *range++ = WordRange{int(out - textStart), int(word.word.size()), word.id, entry.absStart,
                             entry.absEnd};
        put(word.word);
        previous = &entry;
    }
    // Each file's words end with a break, the last file's too.
    if (previous)
        put(u"\n\n");
    text.truncate(out - textStart);

    // The text goes in as setPlainText puts it, in one insertion into the emptied document;
    // every block it starts takes the format of the first, so the paragraph format is set once.
    // The margins and the text share one edit block: its end lays the document out once.
    QTextDocument *document = m_textView->document();
    document->clear();
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    QTextFrameFormat frame = document->rootFrame()->frameFormat();
    frame.setLeftMargin(kInsetHorizontal);
    frame.setRightMargin(kInsetHorizontal);
    frame.setTopMargin(kInsetVertical);
    frame.setBottomMargin(kInsetVertical);
    document->rootFrame()->setFrameFormat(frame);
    QTextBlockFormat paragraph;
    paragraph.setLineHeight(kLineSpacing, QTextBlockFormat::LineDistanceHeight);
    paragraph.setBottomMargin(kParagraphSpacing);
    cursor.setBlockFormat(paragraph);
    cursor.insertText(text);
    // A paragraph's layout keeps its shaped text after drawing, so that drawing a word again,
    // finding a position or measuring a word never shapes the whole paragraph anew.
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        block.layout()->setCacheEnabled(true);
    cursor.endEditBlock();
    // The cut words are drawn in their look over the plain text; the view draws the new
    // document whole.
    m_currentId.reset();
    m_painted.resize(size_t(m_words.size()));
    const QList<RepetitionRegion> removed = m_edits.tables().getAppliedEffectiveCutRegions(true);
    for (qsizetype i = 0; i < m_words.size(); ++i)
        m_painted[size_t(i)] = isCutAt(i, removed) ? Look::Cut : Look::Normal;
    // The view's caret followed the insertion to the end; the new text is shown from its top.
    m_textView->setTextCursor(QTextCursor(document));

    m_lastCutVersion = m_viewModel.cuts().cutRegionCacheVersion();
    setCurrentWord(m_viewModel.playback().currentWordId(), false);
}

// ---- Cut test ----

bool TranscriptEditorCoordinator::modelSaysCut(qsizetype index,
                                               const QList<RepetitionRegion> &removed) const
{
    // The state object's one rule for a removed word, which the report and the media follow.
    const WordRange &word = m_words.at(index);
    return isSpanRemoved(removed, word.absStart, word.absEnd);
}

bool TranscriptEditorCoordinator::modelSaysCut(qsizetype index) const
{
    return modelSaysCut(index, m_edits.tables().getAppliedEffectiveCutRegions(true));
}

bool TranscriptEditorCoordinator::isCutAt(qsizetype index,
                                          const QList<RepetitionRegion> &removed) const
{
    if (const std::optional<bool> pending = m_edits.wordCuts().pendingTarget(m_words.at(index).id))
        return *pending;
    return modelSaysCut(index, removed);
}

bool TranscriptEditorCoordinator::isCutAt(qsizetype index) const
{
    return isCutAt(index, m_edits.tables().getAppliedEffectiveCutRegions(true));
}

bool TranscriptEditorCoordinator::isCut(const QUuid &id) const
{
    if (const std::optional<bool> pending = m_edits.wordCuts().pendingTarget(id))
        return *pending;
    if (const auto index = indexOf(id))
        return modelSaysCut(*index);
    // A word the document does not show: ask the state object where it lives.
    const auto context = m_edits.document().wordContext(id);
    return context && m_edits.tables().isWordRemoved(id, context->fileId, context->fileOffset);
}

// ---- Painting ----

TranscriptEditorCoordinator::Look
TranscriptEditorCoordinator::lookOf(qsizetype index, const QList<RepetitionRegion> &removed) const
{
    const bool cut = isCutAt(index, removed);
    if (m_currentId && *m_currentId == m_words.at(index).id)
        return cut ? Look::CurrentCut : Look::Current;
    return cut ? Look::Cut : Look::Normal;
}

QTextCharFormat TranscriptEditorCoordinator::drawnFormat(qsizetype index) const
{
    return m_lookFormats[size_t(m_painted[size_t(index)])];
}

std::vector<qsizetype> TranscriptEditorCoordinator::lookedWordsBetween(int from, int to) const
{
    std::vector<qsizetype> looked;
    // The first word ending after `from`: the ranges ascend.
    auto it = std::upper_bound(
        m_words.cbegin(), m_words.cend(), from,
        [](int position, const WordRange &word) { return position < word.location + word.length; });
    for (; it != m_words.cend() && it->location <= to; ++it) {
        const qsizetype index = it - m_words.cbegin();
        if (m_painted[size_t(index)] != Look::Normal)
            looked.push_back(index);
    }
    return looked;
}

void TranscriptEditorCoordinator::redrawWords(const std::vector<qsizetype> &indices)
{
    if (!m_textView || indices.empty())
        return;
    // Only the words in view are drawn; the others take their look when they come into view.
    const auto [first, last] = m_textView->shownPositions();
    QWidget *viewport = m_textView->viewport();
    for (const qsizetype index : indices) {
        const WordRange &word = m_words.at(index);
        if (word.location + word.length < first || word.location > last)
            continue;
        for (const QRect &area : m_textView->textAreas(word.location, word.length))
            viewport->update(area);
    }
}

void TranscriptEditorCoordinator::paintIndices(const std::vector<qsizetype> &indices)
{
    std::vector<qsizetype> changed;
    const QList<RepetitionRegion> removed = m_edits.tables().getAppliedEffectiveCutRegions(true);
    for (const qsizetype index : indices) {
        const Look look = lookOf(index, removed);
        if (std::exchange(m_painted[size_t(index)], look) != look)
            changed.push_back(index);
    }
    redrawWords(changed);
}

void TranscriptEditorCoordinator::paint(const QUuid &id)
{
    if (const auto index = indexOf(id))
        paintIndices({*index});
}

void TranscriptEditorCoordinator::applyTheme()
{
    if (m_textView) {
        QPalette palette = m_textView->palette();
        palette.setColor(QPalette::Text, transcriptColours(m_nightMode).normal);
        m_textView->setPalette(palette);
    }
    setLookFormats();
    const QList<RepetitionRegion> removed = m_edits.tables().getAppliedEffectiveCutRegions(true);
    for (qsizetype i = 0; i < m_words.size(); ++i)
        m_painted[size_t(i)] = lookOf(i, removed);
    // Normal words follow the view's text colour; every word is drawn in the new colours.
    if (m_textView)
        m_textView->viewport()->update();
}

void TranscriptEditorCoordinator::setLookFormats()
{
    const TranscriptColours &colours = transcriptColours(m_nightMode);
    m_lookFormats[size_t(Look::Normal)] = QTextCharFormat();
    m_lookFormats[size_t(Look::Cut)] = formatFor(true, colours.cut);
    m_lookFormats[size_t(Look::Current)] = formatFor(false, colours.current);
    m_lookFormats[size_t(Look::CurrentCut)] = formatFor(true, colours.current);
}

void TranscriptEditorCoordinator::setCurrentWord(const std::optional<QUuid> &id, bool autoScroll)
{
    if (id == m_currentId)
        return;
    const std::optional<QUuid> old = std::exchange(m_currentId, id);
    std::vector<qsizetype> indices;
    for (const auto &word : {old, id}) {
        if (word) {
            if (const auto index = indexOf(*word))
                indices.push_back(*index);
        }
    }
    paintIndices(indices);
    if (id) {
        if (autoScroll) {
            if (const auto index = indexOf(*id))
                scrollToWord(*index);
        }
    }
}

void TranscriptEditorCoordinator::scrollToWord(qsizetype index)
{
    if (!m_textView)
        return;
    const WordRange &word = m_words.at(index);
    QTextCursor cursor(m_textView->document());
    cursor.setPosition(word.location);
    QRect area = m_textView->cursorRect(cursor);
    cursor.setPosition(word.location + word.length);
    area = area.united(m_textView->cursorRect(cursor));
    // The least scrolling that brings the word into view, as a text view scrolls a range
    // visible.
    QScrollBar *bar = m_textView->verticalScrollBar();
    const int visibleHeight = m_textView->viewport()->height();
    if (area.top() < 0)
        bar->setValue(bar->value() + area.top());
    else if (area.bottom() > visibleHeight)
        bar->setValue(bar->value() + area.bottom() - visibleHeight);
}

// ---- Reconcile ----

void TranscriptEditorCoordinator::reconcileFromModel()
{
    std::vector<qsizetype> all(size_t(m_words.size()));
    std::iota(all.begin(), all.end(), qsizetype(0));
    paintIndices(all);
    m_lastCutVersion = m_viewModel.cuts().cutRegionCacheVersion();
}

// ---- Input ----

std::optional<qsizetype> TranscriptEditorCoordinator::wordContaining(int charIndex) const
{
    // The ranges ascend: the last word starting at or before the index is the only candidate.
    const auto after =
        std::upper_bound(m_words.cbegin(), m_words.cend(), charIndex,
                         [](int index, const WordRange &word) { return index < word.location; });
    if (after == m_words.cbegin())
        return std::nullopt;
    const auto candidate = std::prev(after);
    if (charIndex < candidate->location + candidate->length)
        return candidate - m_words.cbegin();
    return std::nullopt;
}

bool TranscriptEditorCoordinator::acceptInput(quint64 madeAt)
{
    if (makeSignature() != m_signature) {
        // The state object holds another document than the one the input was aimed at.
        qCInfo(Log::app, "Dropped input on a transcript that was replaced before it was redrawn");
        updatePass();
        return false;
    }
    // A click made while another project's document was being built or drawn waits in the
    // queue until the main thread is free, and is delivered after the drawing, on text its
    // maker never saw; a busy machine can hold it there for any time. Its stamp tells.
    if (!m_gate.accepts(madeAt)) {
        qCInfo(Log::app, "Dropped input made before the transcript of the opened project showed");
        return false;
    }
    return true;
}

void TranscriptEditorCoordinator::handleClick(int charIndex, quint64 madeAt)
{
    if (!acceptInput(madeAt))
        return;
    std::optional<qsizetype> target = wordContaining(charIndex);
    if (!target) {
        // On a separator or a file break: the next word.
        const auto next = std::lower_bound(
            m_words.cbegin(), m_words.cend(), charIndex,
            [](const WordRange &word, int index) { return word.location < index; });
        if (next == m_words.cend())
            return;
        target = next - m_words.cbegin();
    }
    m_edits.transport().seekToTime(m_words.at(*target).absStart);
}

bool TranscriptEditorCoordinator::toggleWord(int charIndex, quint64 madeAt)
{
    if (!acceptInput(madeAt))
        return true;
    const auto index = wordContaining(charIndex);
    if (!index)
        return false;
    const QUuid id = m_words.at(*index).id;
    apply({id}, !isCutAt(*index));
    return true;
}

QList<QUuid> TranscriptEditorCoordinator::selectedIds() const
{
    QList<QUuid> ids;
    if (!m_textView)
        return ids;
    const QTextCursor selection = m_textView->textCursor();
    const int start = selection.selectionStart();
    const int end = selection.selectionEnd();
    if (end <= start)
        return ids;
    // Words that share at least one character with the selection.
    auto it = std::upper_bound(
        m_words.cbegin(), m_words.cend(), start,
        [](int index, const WordRange &word) { return index < word.location + word.length; });
    for (; it != m_words.cend() && it->location < end; ++it) {
        if (it->length > 0)
            ids.append(it->id);
    }
    return ids;
}

bool TranscriptEditorCoordinator::deleteSelection(quint64 madeAt)
{
    if (!acceptInput(madeAt))
        return true;
    const QList<QUuid> ids = selectedIds();
    if (ids.isEmpty())
        return false;
    const bool allCut =
        std::all_of(ids.cbegin(), ids.cend(), [this](const QUuid &id) { return isCut(id); });
    QTextCursor caret = m_textView->textCursor();
    const int end = std::min(caret.selectionEnd(), m_textView->document()->characterCount() - 1);
    apply(ids, !allCut);
    caret.setPosition(end);
    m_textView->setTextCursor(caret);
    return true;
}

bool TranscriptEditorCoordinator::rightClick(int charIndex, quint64 madeAt)
{
    if (!acceptInput(madeAt))
        return true;
    if (m_textView) {
        const QTextCursor selection = m_textView->textCursor();
        if (selection.hasSelection() && selection.selectionStart() <= charIndex &&
            charIndex < selection.selectionEnd() && deleteSelection(madeAt))
            return true;
    }
    return toggleWord(charIndex, madeAt);
}

void TranscriptEditorCoordinator::apply(const QList<QUuid> &ids, bool remove)
{
    QHash<QUuid, bool> next;
    std::vector<qsizetype> indices;
    for (const QUuid &id : ids) {
        next.insert(id, remove);
        if (const auto index = indexOf(id))
            indices.push_back(*index);
    }
    m_edits.wordCuts().enqueue(next);
    // The words of one edit are drawn together, in the state now waiting for its commit.
    paintIndices(indices);
}

void TranscriptEditorCoordinator::undo()
{
    m_edits.document().undoCuts();
}

void TranscriptEditorCoordinator::redo()
{
    m_edits.document().redoCuts();
}

// ---- Pane ----

TranscriptEditor::TranscriptEditor(VelloraViewModel &viewModel,
                                   EditSession &edits,
                                   bool nightMode,
                                   QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("transcriptEditor"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_textView = new EditorTextView(this);
    m_textView->setObjectName(QStringLiteral("transcriptText"));
    layout->addWidget(m_textView);
    m_coordinator = std::make_unique<Coordinator>(viewModel, edits, *m_textView);
    m_textView->setCoordinator(m_coordinator.get());
    m_coordinator->setNightMode(nightMode);
    // The first pass builds the document at once, so the pane never shows empty.
    m_coordinator->updatePass();
}

TranscriptEditor::~TranscriptEditor()
{
    // The view forwards no input to a coordinator that is going.
    m_textView->setCoordinator(nullptr);
}

void TranscriptEditor::setNightMode(bool night)
{
    m_coordinator->setNightMode(night);
}

} // namespace vellora
