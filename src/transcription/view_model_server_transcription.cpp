// Server ("precise") transcription operations of VelloraViewModel: the start with its join and
// upload, polling and the one-shot fetch of the result, and the presentation of their failures.
//
// A job belongs to the project whose audio it uploaded. Its result is applied only while that
// project is open, and the file mapping is saved together with that project's id, so a result
// never lands in another project's words; a result that arrives while another project is open is
// kept until its own project is opened again. The old words and cuts stay until a result is
// applied.

#include "cloud/account_key_store.h"
#include "cloud/cloud_client.h"
#include "cloud/service_addresses.h"
#include "model/edit_session.h"
#include "model/vellora_view_model.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "project/project_store.h"
#include "transcription/server_api_transcriber.h"
#include "transcription/server_result.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSet>
#include <QTimer>

namespace vellora {

namespace {

constexpr double kBytesPerMiB = 1'048'576.0;

// Project ids reach the server and the settings in one form: without braces and in upper case.
// savedFileMappingFor reads the stored form back with QUuid::fromString, which accepts it.
QString canonicalUuid(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// Used by both the poll and the fetch when the key store holds no key. Lower-cased, the text
// contains one of the phrases showTranscriptionError checks, so the card marks it as an auth
// error.
const QString kNoKeyText =
    QStringLiteral("No Vellora API key found. Please re-auth in Preferences.");

} // namespace

// The server road's state for this view model, made on first use by serverTranscription(). The
// timers and replies here are what stopPolling, cancelServerTranscription and the reply handlers
// check and clear.
struct VelloraViewModel::ServerTranscription
{
    // This runs when the last shared_ptr lets go. The handlers are cut from the owner before each
    // cancel, so a finished signal from a cancelled reply can no longer reach the owner's lambdas.
    ~ServerTranscription()
    {
        // Nothing may call back into the state object while it is being torn down.
        QObject::disconnect(cancelWatch);
        // An entry whose reply was already deleted reads as null through its QPointer and is
        // skipped.
        for (const QPointer<QNetworkReply> &reply : activeReplies()) {
            if (reply) {
                QObject::disconnect(reply, nullptr, owner, nullptr);
                cancelApiRequest(*reply);
            }
        }
    }

    // Collects every reply the road may still have open: the polls, then the upload and the fetch.
    // Any entry may be null.
    QList<QPointer<QNetworkReply>> activeReplies() const
    {
        QList<QPointer<QNetworkReply>> replies = pollReplies;
        replies.append(uploadReply);
        replies.append(fetchReply);
        return replies;
    }

    // The state object; its handlers of the replies are cut off first.
    QObject *owner = nullptr;
    // Set by setAccountKeyStore.
    std::unique_ptr<AccountKeyStore> keys;
    // The wait for the first poll, then the repeating poll timer (transcriptionTimer).
    QTimer firstPollTimer;
    // A repeating timer. Only the first-poll timer's handler starts it, once the first poll has
    // gone out.
    QTimer transcriptionTimer;
    // Each Start makes a new job; a cancel or a newer Start retires it, and late completions of
    // a retired job only clean up.
    quint64 jobId = 0;
    // Set from the start of the join until its completion runs. The cancel watch and
    // cancelServerTranscription count it as work under way.
    bool joinRunning = false;
    // The project whose audio the running job uploads.
    std::optional<QUuid> jobProjectId;
    // Holds the upload's reply until the upload's completion or a cancel clears it. The QPointer
    // reads null once the reply is deleted.
    QPointer<QNetworkReply> uploadReply;
    // The single fetch of checkServerForTranscriptions. A newer fetch replaces it in
    // sendResultRequest.
    QPointer<QNetworkReply> fetchReply;
    // Polls still waiting for an answer. pollForTranscription sends none while this list is
    // non-empty, so it holds at most one poll at a time.
    QList<QPointer<QNetworkReply>> pollReplies;
    // The link to the transcription part's changed signal. The destructor cuts it first.
    QMetaObject::Connection cancelWatch;
    // Set while this road resets isTranscribing itself, which is no cancel.
    int ownFlagChanges = 0;
};

// Every call after the first returns the same object, so the timers and the cancel watch below are
// wired exactly once.
VelloraViewModel::ServerTranscription &VelloraViewModel::serverTranscription()
{
    if (!m_serverTranscription) {
        m_serverTranscription = std::make_shared<ServerTranscription>();
        ServerTranscription &s = *m_serverTranscription;
        s.owner = this;
        // The first poll fires once, and its handler then starts the repeating timer. With 15000
        // and 8000 ms, polls go out at 15 s, 23 s, 31 s and so on after the upload.
        s.firstPollTimer.setSingleShot(true);
        s.firstPollTimer.setInterval(m_timings.firstPollDelay);
        s.transcriptionTimer.setInterval(m_timings.pollInterval);
        // Coarse timers may fire up to 5 % early; the schedule is 15 s, then every 8 s.
        s.firstPollTimer.setTimerType(Qt::PreciseTimer);
        s.transcriptionTimer.setTimerType(Qt::PreciseTimer);
        // The first tick both polls and hands over to the repeating timer. A poll that failed at
        // once has already stopped both timers through showTranscriptionError.
        QObject::connect(&s.firstPollTimer, &QTimer::timeout, this, [this] {
            pollForTranscription();
            // pollForTranscription may have ended polling already.
            if (m_serverTranscription && !m_serverTranscription->firstPollTimer.isActive())
                m_serverTranscription->transcriptionTimer.start();
        });
        QObject::connect(&s.transcriptionTimer, &QTimer::timeout, this,
                         [this] { pollForTranscription(); });
        // When code outside this road clears isTranscribing while a join, upload or fetch runs,
        // this watch treats it as the user's cancel. The road's own resets raise ownFlagChanges
        // around setIsTranscribing so they do not trip it.
        s.cancelWatch = connect(&m_transcription, &StatePart::changed, this, [this] {
            const ServerTranscription &st = *m_serverTranscription;
            // Polling alone does not count here. A cleared flag with only timers running leaves
            // them running.
            if (!m_transcription.isTranscribing() && st.ownFlagChanges == 0 &&
                (st.joinRunning || st.uploadReply || st.fetchReply))
                cancelServerTranscription();
        });
    }
    return *m_serverTranscription;
}

// Switches to the application's shared network and key store. The browser sign-in is reset so it
// is made again against the new store.
void VelloraViewModel::useSharedServices(QNetworkAccessManager &network, AccountKeyStore &keys)
{
    m_sharedNetwork = &network;
    m_sharedKeys = &keys;
    m_browserSignIn.reset();
}

QNetworkAccessManager &VelloraViewModel::network()
{
    // A shared manager wins. Without one, a manager of this object's own is made on first call and
    // reused after.
    if (m_sharedNetwork)
        return *m_sharedNetwork;
    if (!m_ownNetwork)
        m_ownNetwork = std::make_unique<QNetworkAccessManager>();
    return *m_ownNetwork;
}

// Picks the store in this order: one set by setAccountKeyStore, then the shared one, then one made
// here from the settings on first need. Calling this also creates the server-road state.
AccountKeyStore &VelloraViewModel::accountKeyStore()
{
    ServerTranscription &s = serverTranscription();
    if (!s.keys && m_sharedKeys)
        return *m_sharedKeys;
    if (!s.keys)
        s.keys = std::make_unique<AccountKeyStore>(m_settings);
    return *s.keys;
}

void VelloraViewModel::setAccountKeyStore(std::unique_ptr<AccountKeyStore> store)
{
    // The sign-in reads and writes the store it was made with.
    m_browserSignIn.reset();
    // The store is kept in the server-road state, where accountKeyStore looks first.
    serverTranscription().keys = std::move(store);
}

// Polling counts from the start of the first-poll wait, not only once the repeating ticks run.
bool VelloraViewModel::isPollingForTranscription() const
{
    return m_serverTranscription && (m_serverTranscription->firstPollTimer.isActive() ||
                                     m_serverTranscription->transcriptionTimer.isActive());
}

double VelloraViewModel::estimatedUploadSizeMB() const
{
    // Assumed bytes per second of audio. Example: 600 s of media at 8000 B/s gives 4,800,000 B ≈
    // 4.58 MiB; with low bandwidth at 3000 B/s it gives 1,800,000 B ≈ 1.72 MiB.
    const double bytesPerSecond = m_transcription.lowBandwidthMode() ? 3000.0 : 8000.0;
    return bytesPerSecond * m_media.totalDuration() / kBytesPerMiB;
}

// ---- Start ----

void VelloraViewModel::transcribeAllWithWhisperX()
{
    qCDebug(Log::transcription, "Precise transcribe button clicked");
    // With no media the card is not opened at all.
    if (m_media.mediaFiles().isEmpty()) {
        qCCritical(Log::transcription, "No media files to transcribe");
        return;
    }
    // The card is tied to the project open now. The upload later takes its project again from
    // currentProjectId when the join completes.
    setTranscriptionProjectId(m_project.currentProjectId());
    setShowTranscriptionErrorModal(false);
    setTranscriptionErrorMessage(QString());
    setShowTranscriptionModal(true);
    setTranscriptionConfirmed(false);
    // The card always opens fresh: unconfirmed, at the idle stage, with an earlier error cleared.
    setTranscriptionStage(TranscriptionStage::Idle);
}

void VelloraViewModel::startTranscriptionWithConfirmation()
{
    AnnouncementBatch batch(*this);
    qCInfo(Log::transcription, "Starting WhisperX transcription for %ld files",
           static_cast<long>(m_media.mediaFiles().size()));
    ServerTranscription &s = serverTranscription();
    // A newer Start retires whatever an earlier one still has under way, and a result kept for
    // this project from an earlier run.
    if (s.uploadReply)
        cancelApiRequest(*s.uploadReply);
    // Any earlier polling ends here, and its polls still in flight are cancelled.
    stopPolling();
    // A result kept for this project from an earlier run would otherwise land over the new one
    // when the project is reopened.
    if (const std::optional<QUuid> projectId = m_project.currentProjectId())
        forgetKeptServerResult(m_settings, *projectId);
    // Starts a new job id. Each completion of an earlier job compares its captured id, finds a
    // mismatch and only cleans up.
    const quint64 jobId = ++s.jobId;

    setShowTranscriptionErrorModal(false);
    setTranscriptionErrorMessage(QString());
    setTranscriptionConfirmed(true);
    // Raising the flag never trips the cancel watch, which acts only when the flag is down.
    setIsTranscribing(true);
    setTranscriptionStage(TranscriptionStage::ExtractingAudio);
    // The transcript and the cuts are replaced only when a result is applied, so a failed or
    // cancelled run leaves the edit as it was.
    qCDebug(Log::transcription,
            "Using single file approach: combining all files into one compressed audio file");
    processAllFilesAsSingleCompressedFile(jobId);
}

void VelloraViewModel::processAllFilesAsSingleCompressedFile(quint64 jobId)
{
    qCDebug(Log::transcription, "Creating single compressed audio file from %ld files",
            static_cast<long>(m_media.mediaFiles().size()));
    // Set before the join starts, and cleared on every path of its completion.
    serverTranscription().joinRunning = true;
    // The completion captures a QPointer and the job id, not a reference. When it runs, a
    // destroyed view model or a retired job is detected instead of being used.
    createSingleCompressedAudioFile([self = QPointer(this),
                                     jobId](std::optional<QUrl> fileUrl,
                                            QList<FileMappingEntry> fileMapping,
                                            std::optional<QString> errorMessage) {
        // Empty when the join produced no file.
        const QString audioPath = fileUrl ? fileUrl->toLocalFile() : QString();
        // A retired job's completion only removes its file and clears the join flag.
        if (!self || self->serverTranscription().jobId != jobId) {
            // Cancelled or superseded while joining: the file goes unused.
            if (fileUrl)
                QFile::remove(audioPath);
            // Checks the member directly, so a view model whose road state is gone is not given a
            // new one just to clear a flag.
            if (self && self->m_serverTranscription)
                self->m_serverTranscription->joinRunning = false;
            return;
        }
        ServerTranscription &s = self->serverTranscription();
        s.joinRunning = false;
        // A failed join ends the run through the error card on a later turn.
        // showTranscriptionError lowers isTranscribing and resets the stage there.
        if (!fileUrl) {
            const QString message =
                errorMessage.value_or(QStringLiteral("Combined audio export failed."));
            qCCritical(Log::transcription, "Precise transcription aborted: %s",
                       qUtf8Printable(message));
            self->showTranscriptionErrorLater(message);
            return;
        }
        qCDebug(Log::transcription, "Created combined audio file");

        // The mapping is kept with the project it describes.
        const std::optional<QUuid> projectId = self->project().currentProjectId();
        // Settings keep only the latest upload's mapping, tagged with its project. With no project
        // open the tag is removed, so savedFileMappingFor later matches no project at all.
        self->m_settings.setData(QLatin1String(settings_key::kLastFileMappingData),
                                 encodeFileMapping(fileMapping));
        if (projectId)
            self->m_settings.setString(QLatin1String(settings_key::kLastFileMappingProjectId),
                                       canonicalUuid(*projectId));
        else
            self->m_settings.remove(QLatin1String(settings_key::kLastFileMappingProjectId));
        // The mapping and its tag are flushed before the upload begins.
        self->m_settings.sync();
        qCDebug(Log::transcription, "Saved file mapping to UserDefaults");

        // The transcriber is made for this one upload, with the request timeout from the timings.
        // Only the reply it returns is kept.
        ServerAPITranscriber transcriber(self->network(), self->accountKeyStore(), self->m_settings,
                                         self->m_timings.serverRequestTimeout);
        qCDebug(Log::transcription, "Calling ServerAPITranscriber.transcribeAudio, audio file: %s",
                qUtf8Printable(audioPath));
        if (!projectId)
            qCCritical(Log::transcription, "No project ID available (currentProjectId is nil)");
        // Records the uploaded project, so that polling after the upload asks for it even if
        // another project is open by then.
        s.jobProjectId = projectId;
        self->setTranscriptionStage(TranscriptionStage::Uploading);
        // The upload's reply is kept so a cancel, a newer Start or the destructor can abort it.
        s.uploadReply = transcriber.transcribeAudio(
            audioPath, projectId, [self, jobId, audioPath](Result<WhisperXResult> outcome) {
                qCDebug(Log::transcription, "ServerAPITranscriber completion callback fired");
                // Always a later turn of the main loop, also when the upload failed at once.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [self, jobId, audioPath, outcome = std::move(outcome)] {
                        // The joined audio is deleted first, on every path, including for a
                        // retired job or a destroyed view model.
                        QFile::remove(audioPath);
                        if (!self)
                            return;
                        ServerTranscription &st = self->serverTranscription();
                        // Returns when a cancel or newer Start retired this job during the upload.
                        if (st.jobId != jobId)
                            return;
                        // Cleared before any outcome is handled, so the cancel watch and a later
                        // Start no longer see an upload under way.
                        st.uploadReply = nullptr;
                        if (!outcome) {
                            qCCritical(Log::transcription, "WhisperX failed: %s",
                                       qUtf8Printable(outcome.error()));
                            // A failed upload ends the run and shows the error card.
                            self->showTranscriptionError(outcome.error());
                            return;
                        }
                        qCInfo(Log::transcription, "Transcription uploaded successfully");
                        self->setTranscriptionStage(TranscriptionStage::Transcribing);
                        // Poll for the project whose audio went up, whichever is open now.
                        self->setTranscriptionProjectId(st.jobProjectId);
                        // Any earlier polling stops, and the first-poll wait begins.
                        self->startPollingForTranscription();
                        // Uploading is over, so the run's flag goes down. ownFlagChanges keeps the
                        // cancel watch from reading this as a cancel.
                        ++st.ownFlagChanges;
                        self->setIsTranscribing(false);
                        --st.ownFlagChanges;
                    },
                    Qt::QueuedConnection);
            });
    });
}

void VelloraViewModel::cancelServerTranscription()
{
    AnnouncementBatch batch(*this);
    ServerTranscription &s = serverTranscription();
    // Measured before anything is stopped: only when something was under way does the progress
    // card close. A Cancel with nothing running leaves the card as it is.
    const bool jobRunning = s.joinRunning || s.uploadReply || isPollingForTranscription();
    qCInfo(Log::transcription, "Server transcription cancelled");
    // Retires the job, so any join or upload completion still on its way finds a mismatched id.
    ++s.jobId;
    s.joinRunning = false;
    // std::exchange clears the member before the cancel, so the reply's own finished handler sees
    // it as no longer current.
    if (QPointer<QNetworkReply> upload = std::exchange(s.uploadReply, nullptr))
        cancelApiRequest(*upload);
    if (QPointer<QNetworkReply> fetch = std::exchange(s.fetchReply, nullptr))
        cancelApiRequest(*fetch);
    stopPolling();
    // Raised over the resets so the cancel watch does not call this method again.
    ++s.ownFlagChanges;
    setIsTranscribing(false);
    setTranscriptionStage(TranscriptionStage::Idle);
    if (jobRunning) {
        setTranscriptionConfirmed(false);
        setShowTranscriptionModal(false);
    }
    --s.ownFlagChanges;
}

// ---- Polling and fetch ----

void VelloraViewModel::stopPolling()
{
    // Before the road's first use there is nothing to stop, and checking the member avoids
    // creating it.
    if (!m_serverTranscription)
        return;
    ServerTranscription &s = *m_serverTranscription;
    s.firstPollTimer.stop();
    s.transcriptionTimer.stop();
    // Answers to polls still under way are of no use any more.
    for (const QPointer<QNetworkReply> &reply : std::exchange(s.pollReplies, {})) {
        if (reply)
            cancelApiRequest(*reply);
    }
}

void VelloraViewModel::startPollingForTranscription()
{
    qCInfo(Log::transcription, "Starting polling for transcription results");
    // Restarting means a second upload's polling never runs alongside the first's.
    stopPolling();
    serverTranscription().firstPollTimer.start();
}

void VelloraViewModel::pollForTranscription()
{
    // A poll the server has not answered yet holds a connection; polls piling up behind it would
    // take every connection to the server and hold back the user's own requests.
    if (m_serverTranscription && !m_serverTranscription->pollReplies.isEmpty()) {
        qCDebug(Log::transcription, "The previous poll is still waiting; this tick sends none");
        return;
    }
    // Polls ask for the card's project, which after an upload is the job's project, not
    // necessarily the open one.
    const std::optional<QUuid> projectId = m_transcription.transcriptionProjectId();
    if (!projectId) {
        qCCritical(Log::transcription, "No transcription project ID");
        // Queued to a later turn. showTranscriptionError then stops polling, so a missing id ends
        // polling instead of failing on every tick.
        showTranscriptionErrorLater(
            QStringLiteral("No project ID found for transcription results."));
        return;
    }
    // A missing key ends polling the same way, through the error card.
    if (!accountKeyStore().apiKey()) {
        qCCritical(Log::transcription, "No API key configured");
        showTranscriptionErrorLater(kNoKeyText);
        return;
    }
    qCDebug(Log::transcription, "Polling for transcription results, project ID: %s",
            qUtf8Printable(canonicalUuid(*projectId)));
    sendResultRequest(*projectId, true);
}

void VelloraViewModel::checkServerForTranscriptions()
{
    qCInfo(Log::transcription, "Checking server for any completed transcriptions");
    // Unlike a poll, a fetch always asks for the project open now.
    const std::optional<QUuid> projectId = m_project.currentProjectId();
    if (!projectId) {
        qCCritical(Log::transcription, "No project loaded. Please load a project first.");
        showTranscriptionErrorLater(
            QStringLiteral("No project loaded. Please open a project and try again."));
        return;
    }
    if (!accountKeyStore().apiKey()) {
        qCCritical(Log::transcription, "No API key configured");
        showTranscriptionErrorLater(kNoKeyText);
        return;
    }
    qCDebug(Log::transcription, "Checking project ID: %s",
            qUtf8Printable(canonicalUuid(*projectId)));
    // A fetch shows progress while it waits. The reply handler lowers the flag again on every path
    // that ends the fetch.
    setIsTranscribing(true);
    setTranscriptionStage(TranscriptionStage::Transcribing);
    sendResultRequest(*projectId, false);
}

void VelloraViewModel::sendResultRequest(const QUuid &projectId, bool isPoll)
{
    ServerTranscription &s = serverTranscription();
    // An empty string when no key is stored; both callers checked for a key first.
    const QString key = accountKeyStore().apiKey().value_or(QString());
    QNetworkReply *reply = cloudClient().get(
        QStringLiteral("/api/result"), {{QStringLiteral("id"), canonicalUuid(projectId)}}, key,
        KeyHeaders::BearerVelloraAndApiKey, m_timings.serverRequestTimeout);
    if (isPoll) {
        s.pollReplies.append(reply);
    } else {
        // A second fetch replaces the first; only the newer answer counts.
        if (s.fetchReply) {
            QObject::disconnect(s.fetchReply, nullptr, this, nullptr);
            cancelApiRequest(*s.fetchReply);
            s.fetchReply->deleteLater();
        }
        s.fetchReply = reply;
        qCDebug(Log::transcription, "Fetch request URL: %s",
                qUtf8Printable(reply->url().toString()));
    }

    // The reply is scheduled for deletion first, so every return below frees it.
    connect(reply, &QNetworkReply::finished, this, [this, reply, projectId, isPoll] {
        reply->deleteLater();
        ServerTranscription &st = serverTranscription();
        if (isPoll) {
            // removeOne fails when stopPolling already emptied the list.
            if (!st.pollReplies.removeOne(reply))
                return; // polling ended meanwhile
        } else {
            if (st.fetchReply != reply)
                return; // cancelled
            st.fetchReply = nullptr;
        }
        const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // 0 when the reply carries no HTTP status, as when the connection failed.
        const int status = statusAttribute.isValid() ? statusAttribute.toInt() : 0;
        const char *road = isPoll ? "Poll" : "Fetch";
        const std::optional<TransportFailure> failure = transportFailure(*reply, status);
        if (!failure)
            qCDebug(Log::transcription, "%s response status code: %d", road, status);
        // A timed-out poll is only logged, and the next tick asks again. A timed-out fetch goes on
        // to the classifier and ends with an error.
        if (failure && failure->timedOut && isPoll) {
            // One failed poll: the next tick asks again.
            qCCritical(Log::transcription, "Poll error: %s", qUtf8Printable(failure->text));
            return;
        }
        // The third argument says whether a body is expected. Status 204 and 304 carry none.
        const ResultAnswer answer =
            classifyResultAnswer(failure ? std::optional(failure->text) : std::nullopt, status,
                                 status != 204 && status != 304, reply->readAll());

        auto reset = [this] {
            ++serverTranscription().ownFlagChanges;
            setIsTranscribing(false);
            setTranscriptionStage(TranscriptionStage::Idle);
            --serverTranscription().ownFlagChanges;
        };
        // Fetch: reset, then show `text` when there is one. Poll: show `text`, or keep polling.
        auto conclude = [&](const std::optional<QString> &fetchText,
                            const std::optional<QString> &pollText) {
            if (isPoll) {
                if (pollText)
                    showTranscriptionErrorLater(*pollText);
                return;
            }
            reset();
            if (fetchText)
                showTranscriptionErrorLater(*fetchText);
        };
        // Ready is the only kind that falls through to the result handling below. Every other kind
        // concludes and returns.
        switch (answer.kind) {
        case ResultAnswerKind::TransportError:
            qCCritical(Log::transcription, "%s error: %s", road, qUtf8Printable(answer.text));
            conclude(answer.text, answer.text);
            return;
        case ResultAnswerKind::AuthRejected: {
            const QString text =
                QStringLiteral("Authentication required. Please re-auth in Preferences.");
            conclude(text, text);
            return;
        }
        case ResultAnswerKind::NoBody:
            qCCritical(Log::transcription, "No data received");
            conclude(QStringLiteral("No data received from the server."), std::nullopt);
            return;
        case ResultAnswerKind::NotJsonObject:
            qCCritical(Log::transcription, "Failed to parse JSON");
            conclude(QStringLiteral("Couldn't read the server's response — likely a network or "
                                    "CDN hiccup. Check your connection and try again."),
                     std::nullopt);
            return;
        case ResultAnswerKind::MissingSuccess: {
            qCCritical(Log::transcription, "Missing 'success' field in response");
            const QString text = QStringLiteral("Unexpected server response. Please try again.");
            conclude(text, text);
            return;
        }
        case ResultAnswerKind::SuccessWithoutTranscription:
            qCDebug(Log::transcription, "Transcription data not available yet");
            conclude(QStringLiteral("Transcription data was not available. Please try again."),
                     std::nullopt);
            return;
        case ResultAnswerKind::ServerError:
            qCCritical(Log::transcription, "Server error: %s", qUtf8Printable(answer.text));
            conclude(answer.text, answer.text);
            return;
        case ResultAnswerKind::NotReady:
            qCDebug(Log::transcription, "Transcription not ready yet (success=false)");
            conclude(std::nullopt, std::nullopt);
            return;
        case ResultAnswerKind::Ready:
            break;
        }

        // A poll's answer goes to applyPolledResult, which stops polling and parses the JSON
        // itself.
        if (isPoll) {
            qCInfo(Log::transcription, "Transcription ready, processing results");
            if (answer.transcriptionId)
                qCDebug(Log::transcription, "Found transcription ID: %s",
                        qUtf8Printable(*answer.transcriptionId));
            else
                qCCritical(Log::transcription, "No transcription_id in response");
            applyPolledResult(projectId, answer.transcriptionId, answer.transcription);
            return;
        }
        // A fetch parses here. A result that fails to parse resets the run without an error card.
        const Result<WhisperXResult> result =
            whisperXResultFromJson(QJsonValue(answer.transcription));
        if (!result) {
            qCCritical(Log::transcription, "Failed to parse result: %s",
                       qUtf8Printable(result.error()));
            reset();
            return;
        }
        qCInfo(Log::transcription, "Retrieved transcription with %ld words",
               static_cast<long>(result->words.size()));
        applyFetchedResult(projectId, *result);
    });
}

void VelloraViewModel::applyPolledResult(const QUuid &projectId,
                                         const std::optional<QString> &transcriptionId,
                                         const QJsonObject &transcription)
{
    AnnouncementBatch batch(*this);
    // Compared before any state changes, so it decides both where the transcript id goes and
    // whether the result lands or is kept.
    const bool projectOpen = m_project.currentProjectId() == projectId;
    // Polling ends for any ready answer, including one whose JSON then fails to parse.
    stopPolling();
    setShowTranscriptionModal(false);
    setTranscriptionConfirmed(false);
    setTranscriptionStage(TranscriptionStage::Idle);
    // The transcript id belongs to the open project's state.
    if (transcriptionId && projectOpen)
        setCurrentTranscriptionId(*transcriptionId);
    const Result<WhisperXResult> result = whisperXResultFromJson(QJsonValue(transcription));
    if (!result) {
        qCCritical(Log::transcription, "Failed to parse transcription: %s",
                   qUtf8Printable(result.error()));
        return;
    }
    qCInfo(Log::transcription, "Got transcription with %ld words",
           static_cast<long>(result->words.size()));
    // For a closed project, the raw JSON is stored with its transcript id and its mapping. The
    // mapping is present only when the last upload was that project's.
    if (!projectOpen) {
        keepServerResult(m_settings, projectId,
                         {transcription, transcriptionId, savedFileMappingFor(projectId)});
        qCInfo(Log::transcription,
               "Transcription for project %s is kept until that project is opened",
               qUtf8Printable(canonicalUuid(projectId)));
        return;
    }
    // An older kept result for this project is dropped before the new one lands.
    forgetKeptServerResult(m_settings, projectId);
    replaceTranscriptWithServerResult(*result,
                                      fileMappingForOpenProject(savedFileMappingFor(projectId)));
}

// Order matters: clear the words, clear their cuts, land the new words per file, mark the project
// unsaved, then recompute the edited duration from the new words.
void VelloraViewModel::replaceTranscriptWithServerResult(const WhisperXResult &result,
                                                         const QList<FileMappingEntry> &mapping)
{
    AnnouncementBatch batch(*this);
    // The new transcript replaces the old one and the cuts made on it, now and not before.
    editSession().setTranscriptions({});
    clearCutsForNewTranscript();
    distributeSingleFileTranscription(result.words, result.segments, mapping);
    projectStore().setHasUnsavedChanges(true);
    editSession().calculateEditedDuration();
}

void VelloraViewModel::applyFetchedResult(const QUuid &projectId, const WhisperXResult &result)
{
    AnnouncementBatch batch(*this);
    auto reset = [this] {
        ++serverTranscription().ownFlagChanges;
        setIsTranscribing(false);
        setTranscriptionStage(TranscriptionStage::Idle);
        --serverTranscription().ownFlagChanges;
    };
    // A fetch answer for a project no longer open is dropped, not kept, and the run's flag goes
    // down.
    if (m_project.currentProjectId() != projectId) {
        qCInfo(Log::transcription,
               "Fetched transcription for project %s arrived after another project was opened; "
               "not applied",
               qUtf8Printable(canonicalUuid(projectId)));
        reset();
        return;
    }
    // Takes the saved mapping when the last upload was this project's, filtered to its current
    // files.
    const QList<FileMappingEntry> mapping =
        fileMappingForOpenProject(savedFileMappingFor(projectId));
    editSession().setTranscriptions({});
    qCDebug(Log::transcription, "Cleared existing transcriptions");
    distributeSingleFileTranscription(result.words, result.segments, mapping);
    projectStore().setHasUnsavedChanges(true);
    qCInfo(Log::transcription, "Loaded %ld words into transcript",
           static_cast<long>(result.words.size()));
    // The run ends only after the words have landed.
    reset();
}

std::optional<QList<FileMappingEntry>>
VelloraViewModel::savedFileMappingFor(const QUuid &projectId) const
{
    const std::optional<QString> savedProject =
        m_settings.stringValue(QLatin1String(settings_key::kLastFileMappingProjectId));
    // Example: the last upload was tagged with project A. Asking for B, or asking with no tag
    // stored, gives no mapping.
    if (!savedProject || QUuid::fromString(*savedProject) != projectId)
        return std::nullopt;
    return readSavedFileMapping(m_settings);
}

QList<FileMappingEntry> VelloraViewModel::fileMappingForOpenProject(
    const std::optional<QList<FileMappingEntry>> &saved) const
{
    // Example: the saved mapping names files X and Y, and the open project has Y and Z, so the
    // mapping is [Y]. If none match, or nothing was saved, it is built from the current media
    // durations.
    if (saved) {
        // Only entries that name media files of the open project count.
        QSet<QUuid> openFiles;
        for (const MediaFile &file : m_media.mediaFiles())
            openFiles.insert(file.id);
        QList<FileMappingEntry> mapping;
        for (const FileMappingEntry &entry : *saved) {
            if (openFiles.contains(entry.fileID))
                mapping.append(entry);
        }
        qCDebug(Log::transcription, "Retrieved saved file mapping with %ld files",
                static_cast<long>(mapping.size()));
        if (!mapping.isEmpty())
            return mapping;
    }
    qCCritical(Log::transcription, "No saved file mapping found, creating from current files");
    return createFileMappingFromCurrentFiles();
}

// ---- Results kept for a project that was not open ----

struct VelloraViewModel::KeptServerResultWatch
{
    // Cutting the connection on destruction is what makes the raw watch pointer captured below
    // usable for as long as the handler can run.
    ~KeptServerResultWatch() { QObject::disconnect(connection); }
    QMetaObject::Connection connection;
    // The open project as last seen, so that only an opening is acted on.
    std::optional<QUuid> seenProjectId;
};

// The caller owns the returned watch. Dropping it disconnects the handler, so the raw pointer `w`
// is never used after the watch is gone.
std::shared_ptr<VelloraViewModel::KeptServerResultWatch>
VelloraViewModel::watchForKeptServerResults()
{
    auto watch = std::make_shared<KeptServerResultWatch>();
    KeptServerResultWatch *w = watch.get();
    watch->connection = connect(&m_project, &StatePart::changed, this, [this, w] {
        // Any change of the project part reaches here, so only a change of the open project's id
        // goes on.
        if (m_project.m_currentProjectId == w->seenProjectId)
            return;
        w->seenProjectId = m_project.m_currentProjectId;
        // Nothing to do when no project is open or nothing is kept for it.
        if (!w->seenProjectId || !hasKeptServerResult(m_settings, *w->seenProjectId))
            return;
        // A project is opened by a run of assignments; the result goes in after the last one.
        QMetaObject::invokeMethod(
            this, [this, id = *w->seenProjectId] { applyKeptServerResult(id); },
            Qt::QueuedConnection);
    });
    return watch;
}

// Runs on the turn after the opening, so the project's media are in place before the mapping is
// built.
void VelloraViewModel::applyKeptServerResult(const QUuid &projectId)
{
    AnnouncementBatch batch(*this);
    // Left kept when another project was opened meanwhile, or this one has no media to take it.
    if (m_project.currentProjectId() != projectId || m_media.mediaFiles().isEmpty())
        return;
    const std::optional<KeptServerResult> kept = takeKeptServerResult(m_settings, projectId);
    // Nothing is kept for the project, so nothing goes in.
    if (!kept)
        return;
    qCInfo(Log::transcription, "Applying the transcription kept for project %s",
           qUtf8Printable(canonicalUuid(projectId)));
    if (kept->transcriptionId)
        setCurrentTranscriptionId(*kept->transcriptionId);
    // The kept JSON is parsed only now. A parse failure ends here, and nothing lands.
    const Result<WhisperXResult> result = whisperXResultFromJson(QJsonValue(kept->transcription));
    if (!result) {
        qCCritical(Log::transcription, "Failed to parse transcription: %s",
                   qUtf8Printable(result.error()));
        return;
    }
    // Uses the mapping stored with the kept result, filtered to the open project's files.
    replaceTranscriptWithServerResult(*result, fileMappingForOpenProject(kept->fileMapping));
}

// ---- Errors ----

void VelloraViewModel::showTranscriptionErrorLater(const QString &message)
{
    // Queued, so the card opens on a later turn, after the current handler and its state changes
    // are done.
    QMetaObject::invokeMethod(
        this, [this, message] { showTranscriptionError(message); }, Qt::QueuedConnection);
}

void VelloraViewModel::showTranscriptionError(const QString &message)
{
    AnnouncementBatch batch(*this);
    // Lower-case phrases matched as substrings of the lowered message. Example: "HTTP 401
    // Unauthorized" contains "unauthorized", so the card shows the re-login text in place of the
    // message.
    static const char *const kKeyFailures[] = {
        "invalid api key",
        "transcription not allowed",
        "authentication required",
        "no vellora api key",
        "no api key",
        "unauthorized",
    };
    const QString lower = message.toLower();
    bool isAuthError = false;
    for (const char *needle : kKeyFailures)
        isAuthError = isAuthError || lower.contains(QLatin1String(needle));
    const QString text =
        isAuthError
            ? QStringLiteral("Invalid or expired API key. Click here to Login to Vellora again.")
            : message;
    // Any failure shown here also ends polling.
    stopPolling();
    ServerTranscription &s = serverTranscription();
    // Raised over the resets so lowering isTranscribing does not reach cancelServerTranscription
    // through the cancel watch.
    ++s.ownFlagChanges;
    setIsTranscribing(false);
    setTranscriptionStage(TranscriptionStage::Idle);
    setTranscriptionConfirmed(false);
    setTranscriptionErrorMessage(text);
    setTranscriptionErrorIsAuthError(isAuthError);
    setShowTranscriptionModal(false);
    // The progress card has just closed, and only the error card shows.
    setShowTranscriptionErrorModal(true);
    --s.ownFlagChanges;
}

} // namespace vellora
