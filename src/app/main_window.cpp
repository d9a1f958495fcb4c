#include "app/main_window.h"

#include "app/app_menus.h"
#include "app/controls_view.h"
#include "app/export_progress_view.h"
#include "app/file_list_view.h"
#include "app/save_notice.h"
#include "app/top_bar.h"
#include "app/transcription_overlays.h"
#include "app/transcription_quit_question.h"
#include "cloud/cloud_service.h"
#include "editor/simple_timeline.h"
#include "editor/theme.h"
#include "editor/transcript_column.h"
#include "model/edit_session.h"
#include "model/media_library.h"
#include "platform/settings.h"
#include "preview/preview_area.h"
#include "project/project_store.h"
#include "state/vellora_view_model.h"
#include "widgets/appearance.h"
#include "widgets/edge_overlay.h"
#include "widgets/shell_widgets.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenuBar>
#include <QMimeData>
#include <QMimeDatabase>
#include <QPointer>
#include <QScreen>
#include <QSplitter>
#include <QVBoxLayout>

#include <memory>

namespace vellora {

namespace {

// Sizes of the split's panes: minimum, ideal, maximum.
constexpr int kSidebarMinWidth = 180;
constexpr int kSidebarIdealWidth = 240;
constexpr int kSidebarMaxWidth = 400;
constexpr int kTranscriptMinWidth = 320;
constexpr int kTranscriptIdealWidth = 520;
// What the timeline's summary row needs at the smallest window: a fixed floor rather than the
// summary's own need, which grows as a project loads and would move the panes.
constexpr int kPreviewColumnMinWidth = 460;
constexpr int kPreviewColumnIdealWidth = 460;
constexpr int kPreviewMinHeight = 180;
constexpr int kPreviewIdealHeight = 320;
constexpr int kTimelineMinHeight = 150;
constexpr int kTimelineIdealHeight = 172;
// The controls strip: its tab bar and a 140-high tool row, each with their insets.
// The signed-in Premium tab adds the account header above its tool row, and the tool row's
// sections stack a header, two buttons, a switch and the estimate line: 232 squeezed them.
constexpr int kControlsStripHeight = 300;
// The window's size on a first run, when the screen has room for it.
constexpr QSize kIdealSize{1280, 800};
// Room left on a first run for the title bar and borders the window manager adds around the
// window, which are not known before the window is shown.
constexpr QSize kDecorationAllowance{16, 48};
// Where the window's size, place and maximised state are kept between runs.
const QString kPlaceKey = QStringLiteral("MainWindowGeometry");

bool isMediaFile(const QUrl &url)
{
    if (!url.isLocalFile())
        return false;
    static const QMimeDatabase database;
    const QMimeType type = database.mimeTypeForFile(url.toLocalFile());
    const QString name = type.name();
    return name.startsWith(QLatin1String("video/")) || name.startsWith(QLatin1String("audio/"));
}

} // namespace

bool carriesMedia(const QMimeData &data)
{
    if (!data.hasUrls())
        return false;
    const QList<QUrl> urls = data.urls();
    return std::any_of(urls.cbegin(), urls.cend(), isMediaFile);
}

MainWindow::MainWindow(VelloraViewModel &viewModel, QWidget *parent)
    : QMainWindow(parent), m_viewModel(viewModel)
{
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QStringLiteral("Vellora"));
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    setAcceptDrops(true);

    m_mainColumn = new FilledRect(Theme::Palette::canvas, this);
    m_mainColumn->setObjectName(QStringLiteral("mainColumn"));
    auto *column = new QVBoxLayout(m_mainColumn);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_topBar = new VelloraTopBar(m_viewModel, m_viewModel.editSession(), m_viewModel.cloudService(),
                                 m_viewModel.exportService(), m_mainColumn);
    connect(m_topBar, &VelloraTopBar::sidebarToggleRequested, this,
            [this] { setShowSidebar(!m_showSidebar); });
    connect(m_topBar, &VelloraTopBar::controlsToggleRequested, this,
            [this] { setShowControls(!m_showControls); });
    column->addWidget(m_topBar);

    m_columns = new QSplitter(Qt::Horizontal, m_mainColumn);
    m_columns->setObjectName(QStringLiteral("columns"));
    m_columns->setChildrenCollapsible(false);
    m_columns->setHandleWidth(1);

    m_sidebar = new FileListView(m_viewModel, m_viewModel.projectStore(),
                                 m_viewModel.mediaLibrary(), m_columns);
    m_sidebar->setMinimumWidth(kSidebarMinWidth);
    m_sidebar->setMaximumWidth(kSidebarMaxWidth);
    m_columns->addWidget(m_sidebar);

    m_transcriptSlot = new TranscriptColumn(m_viewModel, m_viewModel.editSession(),
                                            m_viewModel.settings(), m_columns);
    m_transcriptSlot->setMinimumWidth(kTranscriptMinWidth);
    m_columns->addWidget(m_transcriptSlot);

    m_previewSplit = new QSplitter(Qt::Vertical, m_columns);
    m_previewSplit->setObjectName(QStringLiteral("previewSplit"));
    m_previewSplit->setChildrenCollapsible(false);
    m_previewSplit->setHandleWidth(1);
    m_previewSplit->setMinimumWidth(kPreviewColumnMinWidth);
    m_previewSplit->setAutoFillBackground(true);
    QPalette stage = m_previewSplit->palette();
    stage.setColor(QPalette::Window, Theme::Palette::stage);
    m_previewSplit->setPalette(stage);
    m_previewSlot = new PreviewArea(m_viewModel, m_viewModel.editSession(), {}, m_previewSplit);
    m_previewSlot->setMinimumHeight(kPreviewMinHeight);
    m_previewSplit->addWidget(m_previewSlot);
    m_timelineSlot = new SimpleTimeline(m_viewModel, m_viewModel.editSession(),
                                        m_viewModel.projectStore(), m_previewSplit);
    m_timelineSlot->setObjectName(QStringLiteral("timelineSlot"));
    m_timelineSlot->setMinimumHeight(kTimelineMinHeight);
    m_previewSplit->addWidget(m_timelineSlot);
    m_previewSplit->setStretchFactor(0, 1);
    m_previewSplit->setStretchFactor(1, 0);
    m_previewSplit->setSizes({kPreviewIdealHeight, kTimelineIdealHeight});
    m_columns->addWidget(m_previewSplit);

    m_columns->setStretchFactor(0, 0);
    m_columns->setStretchFactor(1, 1);
    m_columns->setStretchFactor(2, 1);
    m_columns->setSizes({kSidebarIdealWidth, kTranscriptIdealWidth, kPreviewColumnIdealWidth});
    column->addWidget(m_columns, 1);

    // The notices lie over the transcript's head and foot, so that showing one moves nothing
    // the user is reading. While the edit is not on disk, the window says so until a save
    // succeeds.
    new EdgeOverlay(new SaveNotice(m_viewModel.project(), m_viewModel.projectStore(), m_mainColumn),
                    m_transcriptSlot, Qt::TopEdge);
    m_exportProgress = new ExportProgressView(m_viewModel.exportService(),
                                              m_viewModel.desktopServices(), m_mainColumn);
    new EdgeOverlay(m_exportProgress, m_transcriptSlot, Qt::BottomEdge);

    m_controls = makeControlsStrip();
    column->addWidget(m_controls);

    setCentralWidget(m_mainColumn);
    // The modal cards lie over the column as its sibling, so the column can be disabled alone.
    m_modalLayer = new ModalLayer(m_viewModel, m_viewModel.transcriptionService(),
                                  m_viewModel.cloudService(), m_mainColumn, this);
    m_transcriptionQuit = new TranscriptionQuitQuestion(m_viewModel.transcriptionService(),
                                                        m_viewModel.transcription(),
                                                        m_viewModel.desktopServices(), this);

    m_menus = new AppMenus(*menuBar(), m_viewModel, m_viewModel.projectStore(),
                           m_viewModel.mediaLibrary(), m_viewModel.editSession(),
                           m_viewModel.exportService(), *this);

    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
                if (state == Qt::ApplicationActive)
                    m_viewModel.cloudService().refreshEditVersions();
            });
    // Placed once every child is in: the preview's GL surface makes Qt create the window's
    // native window anew, and the new one forgets a maximised state restored before.
    placeOnScreen();
}

MainWindow::~MainWindow() = default;

void MainWindow::placeOnScreen()
{
    // The last run's place, unless its screen is gone: Qt then moves the window onto a screen
    // that is there and keeps it within that screen's area.
    if (const auto saved = m_viewModel.settings().dataValue(kPlaceKey);
        saved && restoreGeometry(*saved))
        return;
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen) {
        resize(kIdealSize);
        return;
    }
    // The panels' area is left free: a window taller than the rest would put the foot of the
    // controls strip below the screen.
    const QRect area = screen->availableGeometry();
    const QSize size =
        kIdealSize.boundedTo(area.size() - kDecorationAllowance).expandedTo(minimumSize());
    resize(size);
    const QSize framed = size + kDecorationAllowance;
    move(area.left() + std::max(0, (area.width() - framed.width()) / 2),
         area.top() + std::max(0, (area.height() - framed.height()) / 2));
}

void MainWindow::rememberPlace()
{
    m_viewModel.settings().setData(kPlaceKey, saveGeometry());
}

QWidget *MainWindow::makeControlsStrip()
{
    const ControlsServices services{m_viewModel.editSession(), m_viewModel.transcriptionService(),
                                    m_viewModel.cloudService(), m_viewModel.exportService()};
    QWidget *strip = new ControlsView(m_viewModel, services, m_mainColumn);
    strip->setFixedHeight(kControlsStripHeight);
    return strip;
}

void MainWindow::setShowSidebar(bool shown)
{
    m_showSidebar = shown;
    m_sidebar->setVisible(shown);
    m_topBar->setShowSidebar(shown);
}

void MainWindow::setShowControls(bool shown)
{
    m_showControls = shown;
    m_topBar->setShowControls(shown);
    // The strip is made afresh each time it is shown, so it opens in its first state again.
    if (shown && !m_controls) {
        m_controls = makeControlsStrip();
        static_cast<QVBoxLayout *>(m_mainColumn->layout())->addWidget(m_controls);
        m_controls->show();
    } else if (!shown && m_controls) {
        m_controls->deleteLater();
        m_controls->hide();
        m_mainColumn->layout()->removeWidget(m_controls);
        m_controls = nullptr;
    }
}

void MainWindow::flushPendingEdits()
{
    rememberPlace();
    m_viewModel.editSession().wordCuts().applyNow();
    m_viewModel.projectStore().runPendingAutosaveNow();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // A running export, then an on-device transcription, is asked about first: quitting would
    // drop it.
    QPointer<MainWindow> window(this);
    const auto closeAgain = [window] {
        if (window)
            window->close();
    };
    if (m_exportProgress->holdsClose(closeAgain) || m_transcriptionQuit->holdsClose(closeAgain)) {
        event->ignore();
        return;
    }
    if (!m_closeApproved) {
        // The question about unsaved changes is answered later, in its own alert: the window
        // stays open until it is, and closes again once the answer allows it.
        auto asking = std::make_shared<bool>(true);
        QPointer<MainWindow> self(this);
        m_viewModel.projectStore().leaveProject(
            QStringLiteral("Do you want to save your current project before quitting?"),
            [self, asking] {
                if (!self)
                    return;
                self->m_closeApproved = true;
                if (!*asking)
                    self->close();
            });
        *asking = false;
        if (!m_closeApproved) {
            event->ignore();
            return;
        }
    }
    rememberPlace();
    QMainWindow::closeEvent(event);
}

void MainWindow::dragEnterEvent(QDragEnterEvent *event)
{
    if (carriesMedia(*event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void MainWindow::dragMoveEvent(QDragMoveEvent *event)
{
    if (carriesMedia(*event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void MainWindow::dropEvent(QDropEvent *event)
{
    // Everything dropped goes to the import, which keeps the video and audio files; the drop
    // counts as accepted whatever it held.
    m_viewModel.mediaLibrary().handleDrop(*event->mimeData());
    event->acceptProposedAction();
}

} // namespace vellora
