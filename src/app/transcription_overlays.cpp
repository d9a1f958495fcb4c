/*
 * Builds the two transcription cards and the layer that holds them over the main column. Each
 * card, and the layer, connects its refresh to the view model's transcription part (the layer also
 * to the project part) and rebuilds what it shows from that state. The card buttons only call into
 * the transcription or cloud service, so pages, texts and visibility change only when refresh
 * reads the new state. When ModalLayer goes up it grabs and blurs the column, disables it and
 * raises itself; when it goes down it drops the snapshot and re-enables the column. An event
 * filter on the column keeps the layer's geometry matched and re-takes the snapshot on resize.
 */
#include "app/transcription_overlays.h"

#include "app/control_widgets.h"
#include "cloud/account_key_store.h"
#include "cloud/cloud_service.h"
#include "platform/notification_bus.h"
#include "state/vellora_view_model.h"
#include "transcription/transcription_service.h"
#include "widgets/appearance.h"

#include <QEvent>
#include <QGraphicsBlurEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace vellora {

namespace {

// Index i here lines up with kStepTitles, the dots and the labels; reachedSteps compares the
// enum's integer values, so it needs ExtractingAudio < Uploading < Transcribing.
const std::array<TranscriptionStage, 3> kSteps = {TranscriptionStage::ExtractingAudio,
                                                  TranscriptionStage::Uploading,
                                                  TranscriptionStage::Transcribing};
const std::array<const char *, 3> kStepTitles = {"Extracting", "Uploading", "Transcribing"};

QColor white(double opacity)
{
    QColor color(Qt::white);
    color.setAlphaF(opacity);
    return color;
}

QLabel *cardText(const QString &text,
                 int pixelSize,
                 double opacity,
                 QWidget *parent,
                 QFont::Weight weight = QFont::Normal)
{
    QLabel *label = makeCaption(text, pixelSize, white(opacity), parent, weight);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// Only the top and left of `padding` are used, as the vertical and horizontal padding; the fill's
// alpha goes in as QColor's 0–255 integer, e.g. blue(0.8) gives about 204.
QAbstractButton *
cardButton(const QString &text, const QColor &fill, QMargins padding, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { color: white; border: none;"
                                         " border-radius: 5px; padding: %1px %2px;"
                                         " background: rgba(%3,%4,%5,%6); }")
                              .arg(padding.top())
                              .arg(padding.left())
                              .arg(fill.red())
                              .arg(fill.green())
                              .arg(fill.blue())
                              .arg(fill.alpha()));
    return button;
}

QColor gray(double opacity)
{
    QColor color(128, 128, 128);
    color.setAlphaF(opacity);
    return color;
}

QColor blue(double opacity)
{
    QColor color(10, 132, 255);
    color.setAlphaF(opacity);
    return color;
}

// Fills the whole widget rect with rounded black at `opacity` and no outline, so the blurred
// column shows through the card's background.
void paintCard(QWidget *card, double opacity, int radius)
{
    QPainter painter(card);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor fill(Qt::black);
    fill.setAlphaF(opacity);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(card->rect()), radius, radius);
}

// A fixed 12×12 filled circle; setColor repaints it at once.
class StepDot : public QWidget
{
public:
    explicit StepDot(QWidget *parent) : QWidget(parent) { setFixedSize(12, 12); }
    void setColor(const QColor &color)
    {
        m_color = color;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_color);
        painter.drawEllipse(rect());
    }

private:
    QColor m_color = white(0.3);
};

} // namespace

// Idle, and any value the switch does not list, falls through to the generic text after it.
StageTexts stageTexts(TranscriptionStage stage)
{
    switch (stage) {
    case TranscriptionStage::ExtractingAudio:
        return {QStringLiteral("Extracting Audio"), QStringLiteral("Preparing media for upload")};
    case TranscriptionStage::Uploading:
        return {QStringLiteral("Uploading Audio"),
                QStringLiteral("Sending audio to the Vellora server")};
    case TranscriptionStage::Transcribing:
        return {QStringLiteral("Transcribing Audio"),
                QStringLiteral("Waiting for results from the server")};
    case TranscriptionStage::Idle:
        break;
    }
    return {QStringLiteral("Processing Transcription"),
            QStringLiteral("This typically takes 5-15 minutes")};
}

// Once confirmed but still Idle, the stage counts as ExtractingAudio so the first dot lights at
// once: confirmed+Idle gives {true,false,false}, Uploading gives {true,true,false}, unconfirmed
// Idle gives all false. Idle is excluded by the explicit check, whatever its integer value.
std::array<bool, 3> reachedSteps(bool confirmed, TranscriptionStage stage)
{
    const TranscriptionStage effective = confirmed && stage == TranscriptionStage::Idle
                                             ? TranscriptionStage::ExtractingAudio
                                             : stage;
    std::array<bool, 3> reached{};
    for (size_t i = 0; i < kSteps.size(); ++i)
        reached[i] = effective != TranscriptionStage::Idle &&
                     static_cast<int>(effective) >= static_cast<int>(kSteps[i]);
    return reached;
}

// A transcription tied to no project shows in any project. With project A running and no project
// open, the optional comparison is false and the card stays hidden.
bool transcriptionOverlayShown(bool requested,
                               const std::optional<QUuid> &transcriptionProject,
                               const std::optional<QUuid> &currentProject)
{
    return requested && (!transcriptionProject || transcriptionProject == currentProject);
}

// --- TranscriptionCard ---

TranscriptionCard::TranscriptionCard(VelloraViewModel &viewModel,
                                     TranscriptionService &transcription,
                                     QWidget *parent)
    : QWidget(parent), m_viewModel(viewModel), m_transcription(transcription)
{
    setObjectName(QStringLiteral("transcriptionCard"));
    setMinimumWidth(400);
    // The confirmation page is added first, the progress page second; refresh picks between them
    // by transcriptionConfirmed, not by index.
    m_pages = new QStackedLayout(this);

    m_confirmation = new QWidget(this);
    auto *confirm = new QVBoxLayout(m_confirmation);
    confirm->setContentsMargins(40, 40, 40, 40);
    confirm->setSpacing(20);
    confirm->addWidget(cardText(QStringLiteral("Precise Transcription"), 20, 1.0, m_confirmation,
                                QFont::DemiBold));
    QLabel *about = cardText(QStringLiteral("Processing time depends on video length, your "
                                            "computer, and your internet speed, but usually takes "
                                            "a few minutes."),
                             13, 0.8, m_confirmation);
    about->setWordWrap(true);
    confirm->addWidget(about);
    confirm->addWidget(
        cardText(QStringLiteral("You can switch projects, just don't close Vellora. Continue?"), 13,
                 0.9, m_confirmation));
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(20);
    buttons->addStretch(1);
    m_cancel =
        cardButton(QStringLiteral("Cancel"), gray(0.3), QMargins(30, 10, 30, 10), m_confirmation);
    m_start =
        cardButton(QStringLiteral("Start"), blue(0.8), QMargins(30, 10, 30, 10), m_confirmation);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_start);
    buttons->addStretch(1);
    confirm->addLayout(buttons);
    // Neither button switches pages itself; the page follows only from refresh reading the state
    // afterwards.
    connect(m_cancel, &QAbstractButton::clicked, this,
            [this] { m_transcription.closeTranscriptionModal(); });
    connect(m_start, &QAbstractButton::clicked, this,
            [this] { m_transcription.startTranscriptionWithConfirmation(); });

    m_progress = new QWidget(this);
    auto *progress = new QVBoxLayout(m_progress);
    progress->setContentsMargins(40, 40, 40, 40);
    progress->setSpacing(20);
    progress->addWidget(new BusyIndicator(Qt::white, 40, m_progress), 0, Qt::AlignHCenter);
    m_title = cardText(QString(), 20, 1.0, m_progress, QFont::DemiBold);
    m_subtitle = cardText(QString(), 13, 0.8, m_progress);
    progress->addWidget(m_title);
    progress->addWidget(m_subtitle);
    auto *steps = new QHBoxLayout;
    steps->setSpacing(24);
    steps->addStretch(1);
    for (size_t i = 0; i < kSteps.size(); ++i) {
        auto *step = new QVBoxLayout;
        step->setSpacing(6);
        auto *dot = new StepDot(m_progress);
        // Kept as QWidget*, so refresh casts back to StepDot; that cast holds because only
        // StepDots are stored here.
        m_stepDots[i] = dot;
        step->addWidget(dot, 0, Qt::AlignHCenter);
        m_stepLabels[i] = cardText(QString::fromLatin1(kStepTitles[i]), 11, 0.5, m_progress);
        step->addWidget(m_stepLabels[i]);
        steps->addLayout(step);
    }
    steps->addStretch(1);
    progress->addLayout(steps);
    progress->addWidget(cardText(QStringLiteral("You can switch to another project while waiting"),
                                 11, 0.6, m_progress));

    m_pages->addWidget(m_confirmation);
    m_pages->addWidget(m_progress);
    // The initial refresh makes the page and texts match the state before any change arrives.
    connectToParts({&m_viewModel.transcription()}, this, &TranscriptionCard::refresh);
    refresh();
}

bool TranscriptionCard::showsConfirmation() const
{
    return m_pages->currentWidget() == m_confirmation;
}

void TranscriptionCard::refresh()
{
    const TranscriptionState &state = m_viewModel.transcription();
    m_pages->setCurrentWidget(state.transcriptionConfirmed() ? m_progress : m_confirmation);
    const StageTexts texts = stageTexts(state.transcriptionStage());
    m_title->setText(texts.title);
    m_subtitle->setText(texts.subtitle);
    // Stored so stepsShownReached reports exactly what was drawn.
    m_reached = reachedSteps(state.transcriptionConfirmed(), state.transcriptionStage());
    for (size_t i = 0; i < kSteps.size(); ++i) {
        // Reached steps get a solid blue dot and full-white label; the rest stay faint white and
        // half-white.
        static_cast<StepDot *>(m_stepDots[i])->setColor(m_reached[i] ? blue(1.0) : white(0.3));
        QPalette palette = m_stepLabels[i]->palette();
        palette.setColor(QPalette::WindowText, m_reached[i] ? white(1.0) : white(0.5));
        m_stepLabels[i]->setPalette(palette);
    }
}

void TranscriptionCard::paintEvent(QPaintEvent *)
{
    paintCard(this, 0.85, 5);
}

// --- TranscriptionErrorCard ---

TranscriptionErrorCard::TranscriptionErrorCard(VelloraViewModel &viewModel,
                                               TranscriptionService &transcription,
                                               CloudService &cloud,
                                               QWidget *parent)
    : QWidget(parent), m_viewModel(viewModel), m_transcription(transcription), m_cloud(cloud)
{
    setObjectName(QStringLiteral("transcriptionErrorCard"));
    setMinimumWidth(420);
    setMaximumWidth(560);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(16);
    column->addWidget(
        cardText(QStringLiteral("Transcription Error"), 20, 1.0, this, QFont::DemiBold));
    // The message comes from the server or from files: plain text, never markup.
    m_message = cardText(QString(), 13, 0.85, this);
    m_message->setWordWrap(true);
    column->addWidget(m_message);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(16);
    buttons->addStretch(1);
    // Both button texts start empty; refresh fills them according to whether the error is an auth
    // error.
    m_left = cardButton(QString(), gray(0.3), QMargins(24, 10, 24, 10), this);
    m_right = cardButton(QString(), blue(0.85), QMargins(24, 10, 24, 10), this);
    buttons->addWidget(m_left);
    buttons->addWidget(m_right);
    buttons->addStretch(1);
    column->addLayout(buttons);

    // This is the card's own close, which hides QWidget::close: it asks the service to dismiss the
    // error instead of hiding the widget, and ModalLayer hides the card when the state changes.
    connect(m_left, &QAbstractButton::clicked, this, &TranscriptionErrorCard::close);
    connect(m_right, &QAbstractButton::clicked, this, [this] {
        // For an auth error the right button signs out and dismisses; otherwise it retries and
        // leaves clearing the error to the service.
        if (m_viewModel.transcription().transcriptionErrorIsAuthError()) {
            m_cloud.signOut();
            close();
        } else {
            m_transcription.retryAfterTranscriptionError();
        }
    });
    connectToParts({&m_viewModel.transcription()}, this, &TranscriptionErrorCard::refresh);
    refresh();
}

void TranscriptionErrorCard::close()
{
    m_transcription.dismissTranscriptionError();
}

void TranscriptionErrorCard::refresh()
{
    const TranscriptionState &state = m_viewModel.transcription();
    if (m_message->text() != state.transcriptionErrorMessage())
        m_message->setText(state.transcriptionErrorMessage());
    const bool auth = state.transcriptionErrorIsAuthError();
    m_left->setText(auth ? QStringLiteral("Cancel") : QStringLiteral("Dismiss"));
    m_right->setText(auth ? QStringLiteral("Login to Vellora again") : QStringLiteral("Try Again"));
}

void TranscriptionErrorCard::paintEvent(QPaintEvent *)
{
    paintCard(this, 0.9, 6);
}

// --- ModalLayer ---

QPixmap blurredPixmap(const QPixmap &source, qreal radius)
{
    // A null grab stays null, and the layer's paintEvent then falls back to the window colour.
    if (source.isNull())
        return source;
    // Blurs by drawing a scene with one blurred pixmap item into an image of the same pixel size.
    // The radius is scaled by the device pixel ratio because the pixmap is in device pixels:
    // radius 3 at ratio 2 blurs by 6. The scene is local and deletes the item, which owns the
    // effect.
    QGraphicsScene scene;
    auto *item = new QGraphicsPixmapItem(source);
    auto *blur = new QGraphicsBlurEffect;
    blur->setBlurRadius(radius * source.devicePixelRatio());
    blur->setBlurHints(QGraphicsBlurEffect::QualityHint);
    item->setGraphicsEffect(blur);
    scene.addItem(item);
    // Filled transparent first so the faded edges of the blur do not show uninitialised pixels.
    QImage image(source.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        // The painter is scoped so it has finished with the image before fromImage reads it.
        scene.render(&painter, QRectF(image.rect()), QRectF(source.rect()));
    }
    QPixmap result = QPixmap::fromImage(image);
    // Restoring the ratio makes the result the same logical size as the grab.
    result.setDevicePixelRatio(source.devicePixelRatio());
    return result;
}

ModalLayer::ModalLayer(VelloraViewModel &viewModel,
                       TranscriptionService &transcription,
                       CloudService &cloud,
                       QWidget *column,
                       QWidget *parent)
    : QWidget(parent), m_viewModel(viewModel), m_column(column)
{
    setObjectName(QStringLiteral("modalLayer"));
    auto *centre = new QVBoxLayout(this);
    centre->addStretch(1);
    // Both cards sit in one centred column between stretches; refresh keeps at most one of them
    // visible.
    m_card = new TranscriptionCard(m_viewModel, transcription, this);
    m_errorCard = new TranscriptionErrorCard(m_viewModel, transcription, cloud, this);
    centre->addWidget(m_card, 0, Qt::AlignHCenter);
    centre->addWidget(m_errorCard, 0, Qt::AlignHCenter);
    centre->addStretch(1);
    // The layer starts hidden with m_up false, so the first refresh does the full going-up work if
    // a card is already due.
    column->installEventFilter(this);
    hide();
    // The project part matters because switching projects can hide or reveal the transcription
    // card.
    connectToParts({&m_viewModel.transcription(), &m_viewModel.project()}, this,
                   &ModalLayer::refresh);
    refresh();
}

void ModalLayer::snapshot()
{
    m_blurred = blurredPixmap(m_column->grab(), 3);
    update();
}

void ModalLayer::refresh()
{
    const TranscriptionState &state = m_viewModel.transcription();
    const bool cardShown =
        transcriptionOverlayShown(state.showTranscriptionModal(), state.transcriptionProjectId(),
                                  m_viewModel.project().currentProjectId());
    const bool errorShown = state.showTranscriptionErrorModal();
    // The error card lies above: when both are up, only the error card is drawn.
    m_card->setVisible(cardShown && !errorShown);
    m_errorCard->setVisible(errorShown);
    const bool up = cardShown || errorShown;
    // Only a change between up and down grabs, disables or re-enables; swapping which card shows
    // while up keeps the existing snapshot.
    if (up == m_up)
        return;
    m_up = up;
    if (up) {
        setGeometry(m_column->geometry());
        // The grab happens before the column is disabled, so the snapshot shows its normal enabled
        // look.
        snapshot();
        m_column->setEnabled(false);
        show();
        raise();
    } else {
        hide();
        // Freed here; the next time the layer goes up it takes a fresh grab.
        m_blurred = QPixmap();
        m_column->setEnabled(true);
    }
}

bool ModalLayer::eventFilter(QObject *watched, QEvent *event)
{
    // A move only repositions the layer. A resize also re-grabs, since paintEvent stretches the
    // pixmap to the layer's rect and an old snapshot would show distorted.
    if (watched == m_column && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) {
        setGeometry(m_column->geometry());
        if (m_up && event->type() == QEvent::Resize) {
            // Grab the column as it is now, live, then blur it again.
            m_column->setEnabled(true);
            snapshot();
            m_column->setEnabled(false);
        }
    }
    // Never consumes the event, so the column still gets its own resize and move.
    return QWidget::eventFilter(watched, event);
}

void ModalLayer::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Without a snapshot the layer is painted opaque in the window colour, so the column stays
    // covered either way.
    if (!m_blurred.isNull())
        painter.drawPixmap(rect(), m_blurred);
    else
        painter.fillRect(rect(), palette().window());
}

} // namespace vellora
