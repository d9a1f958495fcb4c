/*
 * Builds the pane once, on a black background, with a centred drop prompt, a hidden sound notice
 * and, when the player options draw video, a hidden GL widget. Each change to the view model's
 * media part only requests a sync on a later turn through m_syncSoon. sync creates the player when
 * the first media file appears and deletes it when the list empties, toggling the prompt to match.
 * resizeEvent keeps the prompt and the player filling the pane and re-places the notice. The
 * notice is shown at most once per pane, and a single-shot timer hides it again.
 */
#include "preview/preview_area.h"

#include "preview/glyphs.h"
#include "state/vellora_view_model.h"

#include <QLabel>
#include <QOpenGLWidget>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace vellora {

PreviewArea::PreviewArea(VelloraViewModel &viewModel,
                         EditSession &edits,
                         PreviewPlayerOptions playerOptions,
                         QWidget *parent)
    : QWidget(parent), m_viewModel(viewModel), m_edits(edits),
      m_playerOptions(std::move(playerOptions))
{
    setObjectName(QStringLiteral("previewArea"));
    // Without autoFillBackground the palette's Window colour is never painted, so the black would
    // not show behind the prompt or around the player.
    setAutoFillBackground(true);
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);

    // The prompt gets no layout slot in the pane; resizeEvent sets it to the whole rect, and its
    // own layout centres the icon and labels.
    m_prompt = new QWidget(this);
    m_prompt->setObjectName(QStringLiteral("previewDropPrompt"));
    auto *layout = new QVBoxLayout(m_prompt);
    layout->setSpacing(20);
    layout->setAlignment(Qt::AlignCenter);
    const QColor gray(142, 142, 147);
    auto *icon = new QLabel(m_prompt);
    // The glyph is rendered at the widget's device pixel ratio so the 60-pixel icon stays sharp on
    // high-density screens.
    icon->setPixmap(preview::glyphPixmap(preview::kDropDocGlyph, 60, gray, devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    auto *title = new QLabel(QStringLiteral("Drop video or audio files here"), m_prompt);
    QFont titleFont = title->font();
    titleFont.setPixelSize(17);
    title->setFont(titleFont);
    title->setStyleSheet(QStringLiteral("color: rgb(142,142,147);"));
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    auto *hint = new QLabel(QStringLiteral("or click the + button to browse"), m_prompt);
    hint->setStyleSheet(QStringLiteral("color: rgb(142,142,147);"));
    hint->setAlignment(Qt::AlignCenter);
    layout->addWidget(hint);

    // A window that first shows without a GL surface inside is made anew, at another place,
    // when the player's surface arrives. A hidden one from the start gives the window the
    // surface type the player needs.
    if (InlinePreviewPlayer::drawsVideo(m_playerOptions)) {
        auto *surfaceType = new QOpenGLWidget(this);
        surfaceType->setObjectName(QStringLiteral("previewSurfaceType"));
        surfaceType->hide();
    }

    // The notice is a direct child laid over whatever else is shown, so it must be raised above
    // the player once the player exists.
    m_soundNotice = new QLabel(
        QStringLiteral("No sound output was found. The preview plays without sound."), this);
    m_soundNotice->setObjectName(QStringLiteral("previewSoundNotice"));
    m_soundNotice->setAlignment(Qt::AlignCenter);
    m_soundNotice->setStyleSheet(QStringLiteral("color: white; background: rgba(0,0,0,166); "
                                                "border-radius: 8px; padding: 8px 14px;"));
    m_soundNotice->hide();
    // Single-shot: each start hides the notice once after the configured duration.
    m_soundNoticeTimer.setSingleShot(true);
    connect(&m_soundNoticeTimer, &QTimer::timeout, m_soundNotice, &QWidget::hide);

    // The media part may change several times in one turn; the deferred request lets one sync see
    // the final list.
    connect(&m_viewModel.media(), &StatePart::changed, this, [this] { m_syncSoon.request(); });
    // The first sync runs at once so a project that already has media opens with its player and
    // without the prompt.
    sync();
}

void PreviewArea::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_prompt->setGeometry(rect());
    if (m_player != nullptr)
        m_player->setGeometry(rect());
    placeSoundNotice();
}

void PreviewArea::placeSoundNotice()
{
    // One line where it fits, else wrapped to the room there is.
    constexpr int kInset = 16;
    // max(1, …) keeps the room positive on a pane narrower than 32 px, so heightForWidth is never
    // asked for a zero or negative width.
    const int room = std::max(1, width() - 2 * kInset);
    // Word wrap is reset before measuring so sizeHint reports the one-line width, not a width
    // wrapped on an earlier call.
    m_soundNotice->setWordWrap(false);
    int noticeWidth = m_soundNotice->sizeHint().width();
    int noticeHeight = m_soundNotice->sizeHint().height();
    if (noticeWidth > room) {
        m_soundNotice->setWordWrap(true);
        noticeWidth = room;
        noticeHeight = m_soundNotice->heightForWidth(room);
    }
    // For example, a 300 px pane gives room 268; a one-line notice 400 px wide wraps to 268 px and
    // sits at x = (300 − 268) / 2 = 16, 16 px below the top.
    m_soundNotice->setGeometry((width() - noticeWidth) / 2, kInset, noticeWidth, noticeHeight);
}

void PreviewArea::showSoundNotice()
{
    // Once for the window: every project opened after the first would find the same.
    if (m_soundNoticeShown)
        return;
    // The flag is set before showing, so any later soundOutputMissing signal, from this player or
    // a new one, returns early.
    m_soundNoticeShown = true;
    placeSoundNotice();
    m_soundNotice->show();
    m_soundNotice->raise();
    m_soundNoticeTimer.start(m_playerOptions.timings.soundNoticeDuration);
}

void PreviewArea::sync()
{
    // A requested sync still waiting is dropped, because this call brings the pane up to date
    // itself.
    m_syncSoon.cancel();
    const bool hasMedia = !m_viewModel.media().mediaFiles().isEmpty();
    if (hasMedia && m_player == nullptr) {
        // The player takes the options held now; setPlayerOptions afterwards affects only players
        // made later.
        m_player = new InlinePreviewPlayer(m_viewModel, m_edits, m_playerOptions, this);
        m_player->setGeometry(rect());
        m_player->show();
        // A newly created child stacks above its earlier siblings, so the notice is raised again
        // to stay visible over the video.
        m_soundNotice->raise();
        connect(m_player, &InlinePreviewPlayer::soundOutputMissing, this,
                &PreviewArea::showSoundNotice);
    } else if (!hasMedia && m_player != nullptr) {
        // The player and its mpv handle go with the media: nothing plays on.
        delete m_player;
        m_player = nullptr;
    }
    // The prompt shows exactly when the media list is empty.
    m_prompt->setVisible(!hasMedia);
}

} // namespace vellora
