/*
 * Helpers that drive an EditorTextView as a user would and read back how a word is drawn. Points
 * come from caret rectangles at document positions and are then used for mouse clicks. A right
 * click sends press, context-menu event and release in that order. wordIndex finds a word by
 * matching its text in the plain document.
 */
#include "transcript_driving.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>

#include <gtest/gtest.h>

namespace vellora::test {

Look lookOf(TranscriptEditor &editor, qsizetype index)
{
    // What is drawn: the plain text in the view's text colour, and over it the format the pane
    // draws the word with.
    const QTextCharFormat format = editor.coordinator().drawnFormat(index);
    Look look;
    // A drawn format with no foreground brush leaves the word in the view's palette text colour.
    look.colour = format.hasProperty(QTextFormat::ForegroundBrush)
                      ? format.foreground().color()
                      : editor.textView()->palette().color(QPalette::Text);
    look.struck = format.fontStrikeOut();
    return look;
}

QPoint pointAt(EditorTextView &view, int position)
{
    QTextCursor cursor(view.document());
    cursor.setPosition(position);
    const QRect caret = view.cursorRect(cursor);
    // Two pixels right of the caret's left edge at mid-height lands inside the character that
    // follows the caret.
    return QPoint(caret.left() + 2, caret.center().y());
}

void leftClick(EditorTextView &view, int position)
{
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, pointAt(view, position));
}

void rightClick(EditorTextView &view, int position)
{
    rightClickAt(view, pointAt(view, position));
}

void rightClickAt(EditorTextView &view, const QPoint &point)
{
    // As on X11: the context-menu event follows the press, before the release.
    QTest::mousePress(view.viewport(), Qt::RightButton, Qt::NoModifier, point);
    // Sent synchronously with sendEvent, so the view handles the menu event before the release is
    // delivered.
    QContextMenuEvent menu(QContextMenuEvent::Mouse, point, view.viewport()->mapToGlobal(point));
    QApplication::sendEvent(view.viewport(), &menu);
    QTest::mouseRelease(view.viewport(), Qt::RightButton, Qt::NoModifier, point);
}

void select(EditorTextView &view, int start, int end)
{
    QTextCursor cursor(view.document());
    cursor.setPosition(start);
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    view.setTextCursor(cursor);
}

qsizetype wordIndex(TranscriptEditor &editor, const QString &text)
{
    const QString document = editor.textView()->document()->toPlainText();
    const auto &words = editor.coordinator().words();
    for (qsizetype i = 0; i < words.size(); ++i) {
        // Returns the first word whose document text matches, so duplicate words resolve to the
        // earliest one.
        if (document.mid(words[i].location, words[i].length) == text)
            return i;
    }
    // On a miss, records a failure but still returns 0, so the caller goes on with word 0.
    ADD_FAILURE() << "no word " << text.toStdString();
    return 0;
}

} // namespace vellora::test
