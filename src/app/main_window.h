#pragma once

// The one main window: the top bar, the split of projects sidebar | transcript column | preview
// over timeline, the controls strip, the menu bar and the file drop. It owns only whether the
// sidebar and the controls strip are shown; everything else is read from and sent to the state
// object. Main thread.

#include <QMainWindow>

class QMimeData;
class QSplitter;

namespace vellora {

class AppMenus;
class ExportProgressView;
class FileListView;
class ModalLayer;
class TranscriptionQuitQuestion;
class VelloraTopBar;
class VelloraViewModel;

// True when a drag carries at least one local video or audio file: the window accepts it.
bool carriesMedia(const QMimeData &data);

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // With the title bar and borders of a window manager, the window fits a 1024x768 screen.
    static constexpr int kMinimumWidth = 1000;
    static constexpr int kMinimumHeight = 700;

    explicit MainWindow(VelloraViewModel &viewModel, QWidget *parent = nullptr);
    ~MainWindow() override;

    bool showSidebar() const { return m_showSidebar; }
    void setShowSidebar(bool shown);
    bool showControls() const { return m_showControls; }
    void setShowControls(bool shown);

    // Writes what the edit still holds in memory: the pending word cuts and a pending autosave,
    // and the window's place for the next run. Runs when the application quits without closing
    // the window. Closing the window writes the same and, when that fails, asks whether to save,
    // discard or stay.
    void flushPendingEdits();

    VelloraTopBar *topBar() const { return m_topBar; }
    FileListView *sidebar() const { return m_sidebar; }
    AppMenus *menus() const { return m_menus; }
    QSplitter *columns() const { return m_columns; }
    QSplitter *previewSplit() const { return m_previewSplit; }
    QWidget *transcriptColumnSlot() const { return m_transcriptSlot; }
    QWidget *previewSlot() const { return m_previewSlot; }
    QWidget *timelineSlot() const { return m_timelineSlot; }
    QWidget *controlsStrip() const { return m_controls; }
    QWidget *mainColumn() const { return m_mainColumn; }
    // The running media exports with their progress; hidden while none runs.
    ExportProgressView *exportProgress() const { return m_exportProgress; }
    // The blurred layer with the transcription and error cards over the main column.
    ModalLayer *modalLayer() const { return m_modalLayer; }

protected:
    void closeEvent(QCloseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    QWidget *makeControlsStrip();
    // The last run's size, place and maximised state; on a first run, the ideal size within the
    // primary screen's available area, centred on it.
    void placeOnScreen();
    void rememberPlace();

    VelloraViewModel &m_viewModel;
    // Set once leaving the edit was allowed; the next close goes through.
    bool m_closeApproved = false;
    bool m_showSidebar = true;
    bool m_showControls = true;

    QWidget *m_mainColumn = nullptr;
    VelloraTopBar *m_topBar = nullptr;
    QSplitter *m_columns = nullptr;
    FileListView *m_sidebar = nullptr;
    QWidget *m_transcriptSlot = nullptr;
    QSplitter *m_previewSplit = nullptr;
    QWidget *m_previewSlot = nullptr;
    QWidget *m_timelineSlot = nullptr;
    QWidget *m_controls = nullptr;
    ExportProgressView *m_exportProgress = nullptr;
    AppMenus *m_menus = nullptr;
    ModalLayer *m_modalLayer = nullptr;
    TranscriptionQuitQuestion *m_transcriptionQuit = nullptr;
};

} // namespace vellora
