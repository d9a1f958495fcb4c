#include "app/project_row.h"

#include "app/alert_dialog.h"
#include "app/project_naming.h"
#include "app/relative_date.h"
#include "editor/input_clock.h"
#include "platform/desktop_services.h"
#include "project/project_store.h"
#include "state/vellora_view_model.h"
#include "widgets/appearance.h"
#include "widgets/shell_widgets.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QWindow>

namespace vellora {

namespace {

constexpr int kIconSize = 15;

std::optional<QDateTime> modificationDate(const QUrl &url)
{
    const QFileInfo info(url.toLocalFile());
    if (!info.exists())
        return std::nullopt;
    const QDateTime modified = info.lastModified();
    if (!modified.isValid())
        return std::nullopt;
    return modified;
}

} // namespace

ProjectRow::ProjectRow(const QUrl &projectUrl,
                       VelloraViewModel &viewModel,
                       ProjectStore &projects,
                       QWidget *parent)
    : QWidget(parent), m_projectUrl(projectUrl), m_viewModel(viewModel), m_projects(projects),
      // Made now, so that it hears the release of the first click.
      m_clock(InputClock::of(*QCoreApplication::instance()))
{
    setObjectName(QStringLiteral("projectRow"));
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(8, 6, 8, 6);

    m_icon = new SymbolLabel(QStringLiteral("doc"), kIconSize, Appearance::kAccent, this);
    m_icon->setFixedSize(qRound(kIconSize * 1.1) + 2, qRound(kIconSize * 1.1) + 2);
    row->addWidget(m_icon);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_name = new ElidedLabel(this);
    // Names made from one media file and a time of day differ at their end: cut in the middle,
    // two of them stay apart, and the whole name is the row's tip.
    m_name->setElideMode(Qt::ElideMiddle);
    m_name->setText(projectDisplayName(projectUrl));
    setToolTip(projectDisplayName(projectUrl));
    texts->addWidget(m_name);
    m_date = new ElidedLabel(this);
    m_date->setFont(Appearance::caption());
    m_date->setColor(Appearance::kSecondaryLabel);
    texts->addWidget(m_date);
    row->addLayout(texts, 1);

    m_check =
        new SymbolLabel(QStringLiteral("checkmark.circle.fill"), 12, Appearance::kGreen, this);
    row->addWidget(m_check);

    m_renameAction = new QAction(QStringLiteral("Rename…"), this);
    connect(m_renameAction, &QAction::triggered, this, &ProjectRow::promptRename);
    m_revealAction = new QAction(QStringLiteral("Show in File Manager"), this);
    connect(m_revealAction, &QAction::triggered, this,
            [this] { m_viewModel.desktopServices().showInFileManager(m_projectUrl); });
    m_separator = new QAction(this);
    m_separator->setSeparator(true);
    m_removeAction = new QAction(QStringLiteral("Remove from Recents"), this);
    connect(m_removeAction, &QAction::triggered, this,
            [this] { emit removeRequested(m_projectUrl); });

    refresh(QDateTime::currentDateTime());
}

bool ProjectRow::isCurrentProject() const
{
    return m_viewModel.project().currentProjectPath() == m_projectUrl;
}

void ProjectRow::refresh(const QDateTime &now)
{
    m_isCurrent = isCurrentProject();
    m_modified = modificationDate(m_projectUrl);
    showDate(now);
    applyLook();
}

void ProjectRow::showDate(const QDateTime &now)
{
    m_date->setText(m_modified ? relativeDateText(*m_modified, now) : QString());
    m_date->setVisible(m_modified.has_value());
}

void ProjectRow::applyLook()
{
    m_icon->setSymbol(m_isCurrent ? QStringLiteral("doc.fill") : QStringLiteral("doc"),
                      m_isCurrent ? Appearance::kGreen : Appearance::kAccent);
    m_icon->setPixelSize(m_isHovered ? qRound(kIconSize * 1.1) : kIconSize);
    m_name->setFont(Appearance::font(12, m_isCurrent ? QFont::Medium : QFont::Normal));
    m_name->setColor(m_isCurrent ? Appearance::kPrimaryLabel
                                 : Appearance::withOpacity(Appearance::kPrimaryLabel, 0.9));
    m_check->setVisible(m_isCurrent);
    update();
}

QList<QAction *> ProjectRow::contextActions() const
{
    return {m_renameAction, m_revealAction, m_separator, m_removeAction};
}

void ProjectRow::promptRename()
{
    QWidget *host = window();
    auto *alert = new AlertDialog(
        QStringLiteral("Rename Project"), QStringLiteral("Enter a new name for this project:"),
        AlertStyle::Informational, {QStringLiteral("Rename"), QStringLiteral("Cancel")}, host);
    alert->setObjectName(QStringLiteral("renameAlert"));
    auto *field = new QLineEdit(alert);
    field->setObjectName(QStringLiteral("renameField"));
    field->setFixedSize(260, 24);
    field->setText(projectDisplayName(m_projectUrl));
    field->setPlaceholderText(QStringLiteral("Project name"));
    field->selectAll();
    alert->setAccessoryWidget(field);

    // The row may be gone when the alert ends (the list is rebuilt on any project change).
    ProjectStore *projects = &m_projects;
    const QUrl url = m_projectUrl;
    alert->present([projects, url, field](int button) {
        if (button == 0)
            projects->renameProject(url, field->text());
    });
}

void ProjectRow::setShowsFocus(bool shown)
{
    if (shown == m_showsFocus)
        return;
    m_showsFocus = shown;
    update();
}

void ProjectRow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill;
    if (m_isCurrent)
        fill = Appearance::withOpacity(Appearance::kAccent, 0.15);
    else if (m_isHovered)
        fill = Appearance::withOpacity(Appearance::kGray, 0.1);
    if (fill.isValid()) {
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 5, 5);
        painter.fillPath(path, fill);
    }
    // The row holds the list's focus for it: the list is the Tab stop.
    if (m_showsFocus) {
        painter.setPen(QPen(Appearance::kFocusRing, 2));
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 5, 5);
    }
}

void ProjectRow::setHovered(bool hovered)
{
    if (hovered == m_isHovered)
        return;
    m_isHovered = hovered;
    applyLook();
}

void ProjectRow::enterEvent(QEnterEvent *event)
{
    setHovered(true);
    QWidget::enterEvent(event);
}

void ProjectRow::leaveEvent(QEvent *event)
{
    setHovered(false);
    QWidget::leaveEvent(event);
}

void ProjectRow::mousePressEvent(QMouseEvent *event)
{
    m_pressed = event->button() == Qt::LeftButton;
    m_crossings = {{event->timestamp(), true}};
    event->accept();
}

void ProjectRow::mouseMoveEvent(QMouseEvent *event)
{
    const bool inside = rect().contains(event->position().toPoint());
    if (m_pressed && !m_crossings.isEmpty() && m_crossings.constLast().inside != inside)
        m_crossings.append({event->timestamp(), inside});
    QWidget::mouseMoveEvent(event);
}

void ProjectRow::mouseReleaseEvent(QMouseEvent *event)
{
    // A click is a press on the row released on it. Where the release was made is the window
    // system's word, when it has one: on X under a window manager, Qt hands a release followed at
    // once by a move or a click elsewhere on with the later place, and a move made after the
    // release with the button still down before it. Without that word, the moves' stamps tell:
    // the pointer was on the row at the last move stamped before the release.
    const quint64 releasedAt = event->timestamp();
    bool inside = true;
    const QWidget *top = window();
    const std::optional<QPointF> seen =
        top->windowHandle() ? m_clock.releasePlace(releasedAt, *top->windowHandle()) : std::nullopt;
    if (seen) {
        inside = rect().contains(mapFrom(top, seen->toPoint()));
    } else {
        for (qsizetype i = 0; i < m_crossings.size(); ++i) {
            const Crossing &crossing = m_crossings.at(i);
            if (i == 0 || releasedAt == 0 || crossing.stamp < releasedAt)
                inside = crossing.inside;
        }
    }
    const bool click = m_pressed && event->button() == Qt::LeftButton && inside;
    m_pressed = false;
    m_crossings.clear();
    event->accept();
    if (click)
        emit tapped(m_projectUrl);
}

void ProjectRow::contextMenuEvent(QContextMenuEvent *event)
{
    // Not exec(): a nested event loop would let a list rebuild delete this row under the menu.
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addActions(contextActions());
    menu->popup(event->globalPos());
    event->accept();
}

} // namespace vellora
