/*
 * Builds the projects sidebar: a header, either the open project's card or an empty state, the
 * list of recent projects, and a toolbar of project commands. refresh runs on every change of the
 * media and project parts. It updates the card and the buttons' enabling, but rebuilds the rows
 * only when the recent list differs from m_shownUrls, and refreshes them only when the list, the
 * open path or the unsaved flag changed. Keyboard use goes through an event filter on the rows'
 * host. That filter tracks the current row by URL, so the choice survives rebuilds. A single-shot
 * timer re-shows the relative dates when the soonest one would read differently, but only while
 * the sidebar is visible.
 */
#include "app/file_list_view.h"

#include "app/project_naming.h"
#include "app/project_row.h"
#include "app/relative_date.h"
#include "model/media_library.h"
#include "platform/texts.h"
#include "project/project_store.h"
#include "state/vellora_view_model.h"
#include "widgets/appearance.h"
#include "widgets/shell_widgets.h"
#include "widgets/symbol_icons.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>

namespace vellora {

namespace {

constexpr int kPadding = 12;

// A one-pixel horizontal line in the separator colour, between the sidebar's sections.
QWidget *divider(QWidget *parent)
{
    auto *line = new FilledRect(Appearance::kSeparator, parent);
    line->setFixedHeight(1);
    return line;
}

// Menu text with the shortcut shown beside it. The shortcuts themselves belong to the menu bar:
// two enabled actions with one shortcut would make Qt fire neither.
QString withShortcutText(const QString &title, const QKeySequence &shortcut)
{
    return title + QLatin1Char('\t') + shortcut.toString(QKeySequence::NativeText);
}

// Shows the icon only when the text is empty, otherwise the text beside a 15-pixel icon in the
// accent colour.
FlatButton *
toolbarButton(const QString &text, const QString &symbol, const QString &tooltip, QWidget *parent)
{
    auto *button = new FlatButton(parent);
    button->setText(text);
    button->setToolTip(tooltip);
    button->setFont(Appearance::font(12));
    button->setIcon(SymbolIcons::icon(symbol, 15, Appearance::kAccent));
    button->setIconSize(QSize(15, 15));
    button->setToolButtonStyle(text.isEmpty() ? Qt::ToolButtonIconOnly
                                              : Qt::ToolButtonTextBesideIcon);
    // Light on the dark sidebar whatever the application's palette; an off button keeps the
    // palette's off colour.
    QPalette palette = button->palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive})
        palette.setColor(group, QPalette::ButtonText, Appearance::kPrimaryLabel);
    button->setPalette(palette);
    return button;
}

} // namespace

FileListView::FileListView(VelloraViewModel &viewModel,
                           ProjectStore &projects,
                           MediaLibrary &mediaLibrary,
                           QWidget *parent)
    : QWidget(parent), m_viewModel(viewModel), m_projects(projects), m_mediaLibrary(mediaLibrary)
{
    setObjectName(QStringLiteral("projectsSidebar"));
    setAutoFillBackground(true);
    QPalette background = palette();
    background.setColor(QPalette::Window, Appearance::kControlBackground);
    setPalette(background);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // 1. Header.
    auto *header = new QHBoxLayout;
    header->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    header->setSpacing(8);
    header->addWidget(
        new SymbolLabel(QStringLiteral("folder.fill"), 16, Appearance::kAccent, this));
    header->addWidget(plainLabel(QStringLiteral("Projects"), Appearance::headline(),
                                 Appearance::kPrimaryLabel, this));
    header->addStretch();
    column->addLayout(header);

    // 2a. The open project's card.
    m_card = new QWidget(this);
    m_card->setObjectName(QStringLiteral("projectCard"));
    auto *cardColumn = new QVBoxLayout(m_card);
    cardColumn->setContentsMargins(kPadding, 0, kPadding, 8);
    cardColumn->setSpacing(8);
    // The card's ground is the accent colour at 10% opacity with rounded corners.
    auto *cardBox = new FilledRect(Appearance::withOpacity(Appearance::kAccent, 0.1), m_card);
    cardBox->setCornerRadius(5);
    auto *cardRow = new QHBoxLayout(cardBox);
    cardRow->setContentsMargins(12, 8, 12, 8);
    cardRow->addWidget(
        new SymbolLabel(QStringLiteral("doc.fill"), 16, Appearance::kGreen, cardBox));
    auto *cardTexts = new QVBoxLayout;
    cardTexts->setSpacing(2);
    m_cardName = new ElidedLabel(cardBox);
    // Eliding in the middle keeps both the start and the end of a long project name readable.
    m_cardName->setElideMode(Qt::ElideMiddle);
    m_cardName->setFont(Appearance::font(13, QFont::Medium));
    m_cardName->setColor(Appearance::kPrimaryLabel);
    cardTexts->addWidget(m_cardName);
    m_cardClips = new ElidedLabel(cardBox);
    m_cardClips->setFont(Appearance::caption());
    m_cardClips->setColor(Appearance::kSecondaryLabel);
    cardTexts->addWidget(m_cardClips);
    cardRow->addLayout(cardTexts, 1);
    cardColumn->addWidget(cardBox);
    // Shown by refresh only while the open project has unsaved changes.
    m_unsaved = new QWidget(m_card);
    m_unsaved->setObjectName(QStringLiteral("unsavedMark"));
    auto *unsavedRow = new QHBoxLayout(m_unsaved);
    unsavedRow->setContentsMargins(12, 0, 12, 0);
    unsavedRow->addWidget(new SymbolLabel(QStringLiteral("exclamationmark.circle.fill"), 11,
                                          Appearance::kOrange, m_unsaved));
    unsavedRow->addWidget(plainLabel(QStringLiteral("Unsaved changes"), Appearance::caption(),
                                     Appearance::kOrange, m_unsaved));
    unsavedRow->addStretch();
    cardColumn->addWidget(m_unsaved);
    column->addWidget(m_card);

    // 2b. The empty state.
    m_emptyState = new QWidget(this);
    m_emptyState->setObjectName(QStringLiteral("noProjectState"));
    auto *emptyColumn = new QVBoxLayout(m_emptyState);
    emptyColumn->setContentsMargins(0, 20, 0, 20);
    emptyColumn->setSpacing(8);
    emptyColumn->addWidget(new SymbolLabel(QStringLiteral("doc.badge.plus"), 30,
                                           Appearance::withOpacity(Appearance::kGray, 0.5),
                                           m_emptyState),
                           0, Qt::AlignHCenter);
    emptyColumn->addWidget(plainLabel(QStringLiteral("No Project"), Appearance::caption(),
                                      Appearance::kSecondaryLabel, m_emptyState),
                           0, Qt::AlignHCenter);
    emptyColumn->addWidget(plainLabel(QStringLiteral("Create or open a project"),
                                      Appearance::caption(), Appearance::kSecondaryLabel,
                                      m_emptyState),
                           0, Qt::AlignHCenter);
    column->addWidget(m_emptyState);

    // 3.
    column->addWidget(divider(this));

    // 4. Recent projects, or empty space that keeps the toolbar at the bottom.
    m_recentSection = new QWidget(this);
    m_recentSection->setObjectName(QStringLiteral("recentProjects"));
    auto *recentColumn = new QVBoxLayout(m_recentSection);
    recentColumn->setContentsMargins(0, 8, 0, 0);
    recentColumn->setSpacing(4);
    auto *recentTitle = plainLabel(QStringLiteral("Recent"), Appearance::caption(),
                                   Appearance::kSecondaryLabel, m_recentSection);
    recentTitle->setContentsMargins(kPadding, 0, kPadding, 0);
    recentColumn->addWidget(recentTitle);
    auto *scroll = new QScrollArea(m_recentSection);
    m_rowScroller = scroll;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // No horizontal scrolling: the rows' host follows the viewport's width.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The rows' host is the Tab stop: its current row shows the focus.
    scroll->setFocusPolicy(Qt::NoFocus);
    auto *rowsHost = new QWidget(scroll);
    rowsHost->setObjectName(QStringLiteral("projectRowList"));
    rowsHost->setAutoFillBackground(false);
    // By Tab alone: a click on a row opens its project.
    rowsHost->setFocusPolicy(Qt::TabFocus);
    // Arrow keys, Home, End, Return and focus changes on the host are handled in eventFilter.
    rowsHost->installEventFilter(this);
    m_rowList = rowsHost;
    m_rowsLayout = new QVBoxLayout(rowsHost);
    m_rowsLayout->setContentsMargins(8, 0, 8, 8);
    m_rowsLayout->setSpacing(2);
    // The stretch stays the layout's last item; rebuildRows inserts rows before it so they pack at
    // the top.
    m_rowsLayout->addStretch();
    scroll->setWidget(rowsHost);
    scroll->viewport()->setAutoFillBackground(false);
    recentColumn->addWidget(scroll, 1);
    column->addWidget(m_recentSection, 1);
    // Takes the stretch when the recent section is hidden, so the toolbar stays at the bottom;
    // rebuildRows shows exactly one of the two.
    m_emptySpacer = new QWidget(this);
    m_emptySpacer->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    column->addWidget(m_emptySpacer, 1);

    // 5. Toolbar.
    column->addWidget(divider(this));
    auto *toolbar = new QHBoxLayout;
    toolbar->setContentsMargins(10, 10, 10, 10);
    toolbar->setSpacing(12);
    m_newButton = toolbarButton(QStringLiteral("New"), QStringLiteral("plus.circle"),
                                QStringLiteral("Create new project"), this);
    m_newButton->setObjectName(QStringLiteral("newProjectButton"));
    connect(m_newButton, &QToolButton::clicked, this, [this] { m_projects.newProject(); });
    toolbar->addWidget(m_newButton);
    m_openButton = toolbarButton(QStringLiteral("Open"), QStringLiteral("folder"),
                                 QStringLiteral("Open project"), this);
    m_openButton->setObjectName(QStringLiteral("openProjectButton"));
    connect(m_openButton, &QToolButton::clicked, this, [this] { m_projects.openProject(); });
    toolbar->addWidget(m_openButton);
    toolbar->addStretch();

    m_saveButton = toolbarButton(QString(), QStringLiteral("square.and.arrow.down"),
                                 QStringLiteral("Save project"), this);
    m_saveButton->setObjectName(QStringLiteral("saveMenuButton"));
    // The button only opens the menu; it has no action of its own.
    m_saveButton->setPopupMode(QToolButton::InstantPopup);
    auto *saveMenu = new QMenu(m_saveButton);
    m_saveAction = saveMenu->addAction(
        withShortcutText(QStringLiteral("Save"), QKeySequence(Qt::CTRL | Qt::Key_S)));
    // Saves only to an existing path; a project without one has this entry disabled by refresh and
    // is saved through Save As.
    connect(m_saveAction, &QAction::triggered, this, [this] {
        if (const std::optional<QUrl> path = m_viewModel.project().currentProjectPath())
            m_projects.saveProjectToURL(*path, true);
    });
    m_saveAsAction = saveMenu->addAction(withShortcutText(
        QStringLiteral("Save As..."), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S)));
    connect(m_saveAsAction, &QAction::triggered, this, [this] { m_projects.saveProjectAs(); });
    m_saveButton->setMenu(saveMenu);
    toolbar->addWidget(m_saveButton);

    m_importButton = toolbarButton(QString(), QStringLiteral("square.and.arrow.down.on.square"),
                                   QStringLiteral("Import media files"), this);
    m_importButton->setObjectName(QStringLiteral("importButton"));
    connect(m_importButton, &QToolButton::clicked, this, [this] { m_mediaLibrary.addFiles(); });
    toolbar->addWidget(m_importButton);
    column->addLayout(toolbar);

    // "24 seconds ago" must not stay so for minutes: the dates follow the clock while shown.
    m_dateTimer.setSingleShot(true);
    connect(&m_dateTimer, &QTimer::timeout, this, &FileListView::showDates);

    // The rows are built before the first refresh, so it finds the list unchanged. The rows' dates
    // are set by refreshRows when the sidebar is first shown.
    connectToParts({&m_viewModel.media(), &m_viewModel.project()}, this, &FileListView::refresh);
    rebuildRows();
    refresh();
}

// The dates are re-shown at once against the new clock, and the timer is reset from it.
void FileListView::setClock(std::function<QDateTime()> clock)
{
    m_clock = std::move(clock);
    showDates();
}

void FileListView::refresh()
{
    const std::optional<QUrl> &path = m_viewModel.project().currentProjectPath();
    const bool hasMedia = !m_viewModel.media().mediaFiles().isEmpty();
    const bool unsaved = m_viewModel.project().hasUnsavedChanges();

    // Without a path, only the empty state shows, and the card's texts keep their last values.
    m_card->setVisible(path.has_value());
    m_emptyState->setVisible(!path.has_value());
    if (path) {
        m_cardName->setText(projectDisplayName(*path));
        m_cardClips->setVisible(hasMedia);
        if (hasMedia) {
            // The clip count's plural text, a bullet, then the media's total duration.
            m_cardClips->setText(
                Texts::countText("%n clip(s)", m_viewModel.media().mediaFiles().size()) +
                QStringLiteral(" \u2022 ") + m_viewModel.media().totalDurationString());
        }
        m_unsaved->setVisible(unsaved);
    }

    // Rows read the file system for their dates: only when something they show has changed, not
    // on every playhead tick.
    const bool listChanged = m_viewModel.project().recentProjects() != m_shownUrls;
    if (listChanged)
        rebuildRows();
    // m_rowsProjectPath and m_rowsUnsaved hold what the rows were last refreshed with, so
    // unrelated changes skip the file-system reads.
    if (listChanged || path != m_rowsProjectPath || unsaved != m_rowsUnsaved) {
        m_rowsProjectPath = path;
        m_rowsUnsaved = unsaved;
        refreshRows();
    }

    // The save menu needs media; its Save entry also needs a path, while Save As only needs the
    // menu to be enabled. Import needs an open project.
    m_saveButton->setEnabled(hasMedia);
    m_saveAction->setEnabled(path.has_value());
    const QString saveSymbol = unsaved ? QStringLiteral("square.and.arrow.down.fill")
                                       : QStringLiteral("square.and.arrow.down");
    // The icon is only rebuilt when the symbol switches between the filled (unsaved) and outline
    // forms.
    if (saveSymbol != m_saveSymbol) {
        m_saveSymbol = saveSymbol;
        m_saveButton->setIcon(SymbolIcons::icon(
            saveSymbol, 15, unsaved ? Appearance::kOrange : Appearance::kPrimaryLabel));
    }
    m_importButton->setEnabled(path.has_value());
}

void FileListView::rebuildRows()
{
    for (ProjectRow *row : std::as_const(m_rows)) {
        // The row leaves the layout and is hidden at once, so it disappears now even though it is
        // deleted later.
        m_rowsLayout->removeWidget(row);
        row->hide();
        // Later: the row may be the sender of the signal being handled.
        row->deleteLater();
    }
    m_rows.clear();
    m_shownUrls = m_viewModel.project().recentProjects();
    // One row per recent URL, in the list's order.
    for (const QUrl &url : std::as_const(m_shownUrls)) {
        auto *row = new ProjectRow(url, m_viewModel, m_projects, m_rowsLayout->parentWidget());
        // Queued: the operations replace this list, and with it the row that was clicked.
        connect(row, &ProjectRow::tapped, this, &FileListView::openProjectOfRow,
                Qt::QueuedConnection);
        connect(row, &ProjectRow::removeRequested, this, &FileListView::removeFromRecents,
                Qt::QueuedConnection);
        m_rowsLayout->insertWidget(m_rowsLayout->count() - 1, row);
        row->show();
        m_rows.append(row);
    }
    m_recentSection->setVisible(!m_shownUrls.isEmpty());
    m_emptySpacer->setVisible(m_shownUrls.isEmpty());
    // The rows are new objects, so the focus mark is placed again.
    showKeyboardRow();
}

ProjectRow *FileListView::keyboardRow() const
{
    const std::optional<QUrl> &open = m_viewModel.project().currentProjectPath();
    // value(0) gives null when there are no rows, so callers get null only for an empty list.
    ProjectRow *found = m_rows.value(0);
    for (ProjectRow *row : m_rows) {
        // A remembered URL that is no longer listed matches no row, and the open project's row, or
        // the first, is used instead.
        if (m_keyboardUrl && row->projectUrl() == *m_keyboardUrl)
            return row;
        if (open && row->projectUrl() == *open)
            found = row;
    }
    return found;
}

// Example with 5 rows and the current row at index 3: Down gives 4, Down again stays at 4, Home
// steps by -5 and clamps to 0. The URL is stored rather than the row, because rows are replaced on
// every rebuild.
void FileListView::moveKeyboardRow(int step)
{
    if (m_rows.isEmpty())
        return;
    const qsizetype index =
        std::clamp<qsizetype>(m_rows.indexOf(keyboardRow()) + step, 0, m_rows.size() - 1);
    m_keyboardUrl = m_rows.at(index)->projectUrl();
    showKeyboardRow();
}

void FileListView::showKeyboardRow()
{
    // The mark shows only while the host has focus; the current row is then scrolled into view.
    ProjectRow *current = m_rowList->hasFocus() ? keyboardRow() : nullptr;
    for (ProjectRow *row : std::as_const(m_rows))
        row->setShowsFocus(row == current);
    if (current)
        m_rowScroller->ensureWidgetVisible(current, 0, 0);
}

bool FileListView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_rowList)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::FocusIn:
    case QEvent::FocusOut:
        showKeyboardRow();
        break;
    case QEvent::KeyPress: {
        const auto *key = static_cast<QKeyEvent *>(event);
        // Keys with any modifier other than the keypad pass through, so Shift+Down or Ctrl+Return
        // are not taken here, while keypad arrows and Enter are.
        if (key->modifiers() & ~Qt::KeypadModifier)
            break;
        switch (key->key()) {
        case Qt::Key_Up:
            moveKeyboardRow(-1);
            return true;
        case Qt::Key_Down:
            moveKeyboardRow(1);
            return true;
        case Qt::Key_Home:
            // Stepping by the row count lands on the first or last row after clamping.
            moveKeyboardRow(-int(m_rows.size()));
            return true;
        case Qt::Key_End:
            moveKeyboardRow(int(m_rows.size()));
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (ProjectRow *row = keyboardRow())
                openProjectOfRow(row->projectUrl());
            // Handled keys are consumed so the scroll area does not also act on them.
            return true;
        default:
            break;
        }
        break;
    }
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void FileListView::openProjectOfRow(const QUrl &projectUrl)
{
    m_projects.openChosenProject(projectUrl);
}

// Removes the URL from the recent list, then writes the list. The rows change once refresh sees
// the new list.
void FileListView::removeFromRecents(const QUrl &projectUrl)
{
    m_projects.removeFromRecentProjects(projectUrl);
    m_projects.saveRecentProjects();
}

void FileListView::refreshRows()
{
    // All rows are refreshed against one instant, so their dates agree.
    const QDateTime now = m_clock();
    for (ProjectRow *row : std::as_const(m_rows))
        row->refresh(now);
    showDates();
    showKeyboardRow();
}

void FileListView::showDates()
{
    m_dateTimer.stop();
    const QDateTime now = m_clock();
    // -1 means no row has a modification date, and then no timer is set.
    qint64 next = -1;
    for (ProjectRow *row : std::as_const(m_rows)) {
        row->showDate(now);
        if (const std::optional<QDateTime> &modified = row->modifiedDate()) {
            const qint64 seconds = secondsUntilRelativeDateChanges(*modified, now);
            // The soonest change wins: rows changing in 40 and 3 seconds give a 3-second timer,
            // after which showDates runs again and finds the next one.
            next = next < 0 ? seconds : std::min(next, seconds);
        }
    }
    // Starts only when the soonest change is at least a second away and the list is visible;
    // hideEvent stops it and showEvent starts it again through refreshRows.
    if (next > 0 && isVisible())
        m_dateTimer.start(std::chrono::seconds(next));
}

// Dates are relative to now: bring them up to date whenever the list comes into view, and keep
// them so while it is.
void FileListView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    refreshRows();
}

void FileListView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_dateTimer.stop();
}

// Becoming the active window re-reads the rows and their dates, which come from the file system.
void FileListView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        refreshRows();
}

} // namespace vellora
