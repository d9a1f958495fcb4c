#pragma once

// The two modal cards over the main column: the server transcription's card (the confirmation,
// then the progress by stage) and the transcription-error card with its recovery buttons. While
// either is up, the column is shown as a blurred snapshot and takes no input: the preview is an
// OpenGL widget that graphics effects cannot reach, so the column is grabbed into a pixmap and
// blurred. Every text that comes from the server or from files is shown as plain text. Main
// thread.

#include "model/records.h"

#include <QPixmap>
#include <QWidget>

#include <array>
#include <optional>

class QAbstractButton;
class QLabel;
class QStackedLayout;

namespace vellora {

class BusyIndicator;
class CloudService;
class TranscriptionService;
class VelloraViewModel;

struct StageTexts
{
    QString title;
    QString subtitle;
};

// The progress card's title and subtitle for `stage`.
StageTexts stageTexts(TranscriptionStage stage);
// Which of "Extracting", "Uploading", "Transcribing" are reached.
std::array<bool, 3> reachedSteps(bool confirmed, TranscriptionStage stage);
// The show rule of the transcription card: requested, and its project is the open one (or it
// belongs to none).
bool transcriptionOverlayShown(bool requested,
                               const std::optional<QUuid> &transcriptionProject,
                               const std::optional<QUuid> &currentProject);

class TranscriptionCard : public QWidget
{
    Q_OBJECT

public:
    TranscriptionCard(VelloraViewModel &viewModel,
                      TranscriptionService &transcription,
                      QWidget *parent = nullptr);

    bool showsConfirmation() const;
    QAbstractButton *cancelButton() const { return m_cancel; }
    QAbstractButton *startButton() const { return m_start; }
    QLabel *titleLabel() const { return m_title; }
    QLabel *subtitleLabel() const { return m_subtitle; }
    // The step labels and whether each is drawn reached.
    const std::array<QLabel *, 3> &stepLabels() const { return m_stepLabels; }
    std::array<bool, 3> stepsShownReached() const { return m_reached; }
    void refresh();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    VelloraViewModel &m_viewModel;
    TranscriptionService &m_transcription;
    QStackedLayout *m_pages = nullptr;
    QWidget *m_confirmation = nullptr;
    QWidget *m_progress = nullptr;
    QAbstractButton *m_cancel = nullptr;
    QAbstractButton *m_start = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_subtitle = nullptr;
    std::array<QWidget *, 3> m_stepDots{};
    std::array<QLabel *, 3> m_stepLabels{};
    std::array<bool, 3> m_reached{};
};

class TranscriptionErrorCard : public QWidget
{
    Q_OBJECT

public:
    TranscriptionErrorCard(VelloraViewModel &viewModel,
                           TranscriptionService &transcription,
                           CloudService &cloud,
                           QWidget *parent = nullptr);

    QLabel *messageLabel() const { return m_message; }
    QAbstractButton *leftButton() const { return m_left; }
    QAbstractButton *rightButton() const { return m_right; }
    void refresh();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void close();

    VelloraViewModel &m_viewModel;
    TranscriptionService &m_transcription;
    CloudService &m_cloud;
    QLabel *m_message = nullptr;
    QAbstractButton *m_left = nullptr;
    QAbstractButton *m_right = nullptr;
};

// Lies over the main column: while a card is up it shows the blurred snapshot of the column,
// takes every click and holds the cards in its centre.
class ModalLayer : public QWidget
{
    Q_OBJECT

public:
    ModalLayer(VelloraViewModel &viewModel,
               TranscriptionService &transcription,
               CloudService &cloud,
               QWidget *column,
               QWidget *parent);

    bool isModalUp() const { return m_up; }
    TranscriptionCard *transcriptionCard() const { return m_card; }
    TranscriptionErrorCard *errorCard() const { return m_errorCard; }
    const QPixmap &blurredColumn() const { return m_blurred; }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refresh();
    void snapshot();

    VelloraViewModel &m_viewModel;
    QWidget *m_column;
    bool m_up = false;
    QPixmap m_blurred;
    TranscriptionCard *m_card = nullptr;
    TranscriptionErrorCard *m_errorCard = nullptr;
};

// `source` blurred by `radius` logical pixels.
QPixmap blurredPixmap(const QPixmap &source, qreal radius);

} // namespace vellora
