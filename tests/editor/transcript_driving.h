#pragma once

// Reads and drives the transcript pane the way a user does: what a word looks like, clicks at a
// document position, selections. Main thread.

#include "editor/transcript_editor.h"

#include <QColor>
#include <QPoint>

namespace vellora::test {

struct Look
{
    QColor colour;
    bool struck = false;
};
// The colour and strikethrough a word is drawn with.
Look lookOf(TranscriptEditor &editor, qsizetype index);
// A point over the left half of the character at `position`, in viewport coordinates.
QPoint pointAt(EditorTextView &view, int position);
void leftClick(EditorTextView &view, int position);
// A right press and release, with the context-menu event X11 sends on the press.
void rightClick(EditorTextView &view, int position);
void rightClickAt(EditorTextView &view, const QPoint &point);
void select(EditorTextView &view, int start, int end);
// The index of the word whose text is `text`.
qsizetype wordIndex(TranscriptEditor &editor, const QString &text);

} // namespace vellora::test
