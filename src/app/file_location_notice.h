#pragma once

// The strip along the foot of the window that says where a written file is when no file
// manager could show it: the path, selectable, with a button that copies it and one that closes
// the strip. It asks nothing and stops nothing. Main thread.

#include <QFrame>

#include <functional>

class QLabel;
class QPushButton;
class QToolButton;

namespace vellora {

class FileLocationNotice : public QFrame
{
    Q_OBJECT

public:
    // `copy` puts a text on the clipboard.
    FileLocationNotice(std::function<void(const QString &)> copy, QWidget *parent = nullptr);

    // Names `path` and shows the strip.
    void showPath(const QString &path);
    QString path() const;
    // What the strip says, path included.
    QString text() const;
    QPushButton *copyButton() const { return m_copy; }
    QToolButton *closeButton() const { return m_close; }

private:
    std::function<void(const QString &)> m_copyText;
    QLabel *m_message = nullptr;
    QLabel *m_path = nullptr;
    QPushButton *m_copy = nullptr;
    QToolButton *m_close = nullptr;
};

} // namespace vellora
