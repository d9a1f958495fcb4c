#pragma once

// The pane above the timeline: on black, an invitation to drop media while the project has
// none, else the inline preview player, created when the first media file arrives and
// destroyed with all its state when the media list empties; says once that there is no sound
// output when a player finds none. Main thread.

#include "platform/next_turn.h"
#include "preview/inline_preview_player.h"

#include <QTimer>
#include <QWidget>

class QLabel;

namespace vellora {

class EditSession;
class VelloraViewModel;

class PreviewArea : public QWidget
{
    Q_OBJECT

public:
    PreviewArea(VelloraViewModel &viewModel,
                EditSession &edits,
                PreviewPlayerOptions playerOptions = {},
                QWidget *parent = nullptr);

    // Options of the players made from now on.
    void setPlayerOptions(PreviewPlayerOptions options) { m_playerOptions = std::move(options); }
    // The player while media exist, else null.
    InlinePreviewPlayer *player() const { return m_player; }
    QWidget *dropPrompt() const { return m_prompt; }
    QLabel *soundNotice() const { return m_soundNotice; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void sync();
    void showSoundNotice();
    void placeSoundNotice();

    VelloraViewModel &m_viewModel;
    EditSession &m_edits;
    PreviewPlayerOptions m_playerOptions;
    QWidget *m_prompt = nullptr;
    InlinePreviewPlayer *m_player = nullptr;
    QLabel *m_soundNotice = nullptr;
    QTimer m_soundNoticeTimer;
    bool m_soundNoticeShown = false;
    NextTurn m_syncSoon{this, [this] { sync(); }};
};

} // namespace vellora
