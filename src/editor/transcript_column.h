#pragma once

// The right-hand column of the main window: a header (title, word count, day/night button,
// Follow switch), then the transcript pane over a footer of three usage hints, or an empty state
// while no file has words. Owns the day/night choice, the persisted setting
// "transcriptNightMode", which it follows through the settings' change signal and hands to the
// pane. Follows the state object through one coalesced refresh per event-loop turn. Main thread.

#include "platform/next_turn.h"

#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace vellora {

class EditSession;
class FilledRect;
class FlatButton;
class Settings;
class SwitchButton;
class TranscriptEditor;
class VelloraViewModel;

namespace settings_key {
inline constexpr char kTranscriptNightMode[] = "transcriptNightMode";
} // namespace settings_key

// The colours of one mode of the column.
struct TranscriptColumnColours
{
    QColor background;
    QColor heading;
    QColor caption;
    QColor capsule;
    QColor modeIcon;
    QColor divider;
    QColor footer;
};
const TranscriptColumnColours &transcriptColumnColours(bool nightMode);

class TranscriptColumn : public QWidget
{
    Q_OBJECT

public:
    TranscriptColumn(VelloraViewModel &viewModel,
                     EditSession &edits,
                     Settings &settings,
                     QWidget *parent = nullptr);
    ~TranscriptColumn() override;

    bool nightMode() const { return m_nightMode; }
    // Writes the setting; every column bound to it follows.
    void setNightMode(bool night);

    // The words of every list in the transcriptions, also of files no longer in the media list.
    qsizetype totalWordCount() const;

    // Present while at least one word exists.
    TranscriptEditor *editor() const { return m_editor; }
    QLabel *wordCountLabel() const { return m_wordCount; }
    FlatButton *modeButton() const { return m_modeButton; }
    SwitchButton *followSwitch() const { return m_follow; }
    QWidget *emptyState() const { return m_emptyState; }
    QWidget *footer() const { return m_footer; }

    // Reads the state object now instead of on the next event-loop turn.
    void refresh();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void buildHeader(QVBoxLayout *column);
    void buildEmptyState();
    void buildFooter();
    void followSetting();
    void applyColours();

    VelloraViewModel &m_viewModel;
    EditSession &m_edits;
    Settings &m_settings;
    bool m_nightMode = false;

    QLabel *m_title = nullptr;
    QLabel *m_wordCount = nullptr;
    FlatButton *m_modeButton = nullptr;
    SwitchButton *m_follow = nullptr;
    FilledRect *m_headerDivider = nullptr;
    QWidget *m_body = nullptr;
    QVBoxLayout *m_bodyLayout = nullptr;
    TranscriptEditor *m_editor = nullptr;
    QWidget *m_emptyState = nullptr;
    QLabel *m_logo = nullptr;
    QLabel *m_emptyHeading = nullptr;
    QLabel *m_emptyText = nullptr;
    QWidget *m_footer = nullptr;
    FilledRect *m_footerDivider = nullptr;
    QList<QLabel *> m_hintIcons;
    QList<QLabel *> m_hintTexts;

    NextTurn m_refreshSoon{this, [this] { refresh(); }};
};

} // namespace vellora
