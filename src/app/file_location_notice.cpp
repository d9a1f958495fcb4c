/*
 * Builds a strip that starts hidden and, once given a path, shows a fixed message, the path and
 * two buttons. showPath puts the path in its label and shows the strip. The copy button passes
 * that label's current text to the callback given at construction. The close button only hides the
 * strip, so a later showPath reuses the same widgets.
 */
#include "app/file_location_notice.h"

#include "editor/theme.h"
#include "widgets/shell_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace vellora {

FileLocationNotice::FileLocationNotice(std::function<void(const QString &)> copy, QWidget *parent)
    : QFrame(parent), m_copyText(std::move(copy))
{
    setObjectName(QStringLiteral("fileLocationNotice"));
    setAutoFillBackground(true);
    // Without the auto fill the frame would not paint the palette's background, and the strip
    // would take the colour of whatever lies under it.
    setPalette(Theme::lightStripPalette(palette(), Theme::Palette::accentSoft));

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 12, 8);
    row->setSpacing(12);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_message =
        new QLabel(QStringLiteral("No file manager could show the file. It is here:"), this);
    m_message->setObjectName(QStringLiteral("fileLocationMessage"));
    texts->addWidget(m_message);
    m_path = new QLabel(this);
    m_path->setObjectName(QStringLiteral("fileLocationPath"));
    // Plain text, so a path with characters that look like markup is shown as written rather than
    // read as rich text.
    m_path->setTextFormat(Qt::PlainText);
    m_path->setWordWrap(true);
    m_path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    texts->addWidget(m_path);
    row->addLayout(texts, 1);

    m_copy = new QPushButton(QStringLiteral("Copy Path"), this);
    m_copy->setObjectName(QStringLiteral("fileLocationCopy"));
    // The label is read at click time, so the callback gets the path of the latest showPath call.
    connect(m_copy, &QPushButton::clicked, this, [this] { m_copyText(m_path->text()); });
    ringOnFocus(m_copy);
    row->addWidget(m_copy);
    m_close = new QToolButton(this);
    m_close->setObjectName(QStringLiteral("fileLocationClose"));
    m_close->setText(QStringLiteral("\u2715"));
    m_close->setToolTip(QStringLiteral("Close"));
    m_close->setAutoRaise(true);
    connect(m_close, &QToolButton::clicked, this, &QWidget::hide);
    ringOnFocus(m_close);
    row->addWidget(m_close);
    // Hidden from the start: only showPath makes it visible.
    hide();
}

void FileLocationNotice::showPath(const QString &path)
{
    m_path->setText(path);
    show();
}

QString FileLocationNotice::path() const
{
    return m_path->text();
}

QString FileLocationNotice::text() const
{
    // The message and the path joined by one space, e.g. the message followed by " clip.mp4".
    return m_message->text() + QLatin1Char(' ') + m_path->text();
}

} // namespace vellora
