// Cloud operations of VelloraViewModel: publishing the transcript, the edit versions with their
// sync, and fetching the assistant's results.
//
// Every answer belongs to the project that was open when its request left; an answer that
// arrives after another project was opened or a new one started is dropped, so one project's
// cuts or ids never land in another.

#include "cloud/account_key_store.h"
#include "cloud/browser_sign_in.h"
#include "cloud/cloud_client.h"
#include "cloud/edit_versions.h"
#include "model/edit_session.h"
#include "model/vellora_view_model.h"
#include "platform/desktop_services.h"
#include "platform/log.h"
#include "platform/notification_bus.h"
#include "platform/settings.h"
#include "project/project_store.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>

#include <algorithm>

namespace vellora {

namespace {

// Both the "project_uuid" query sent to the history endpoint and the per-project settings key use
// this form: Qt's hyphenated text without braces, upper-cased. The id written at 587 and the one
// read at 521 therefore match. Transcription ids made at 369 stay lower-case instead.
QString canonicalUuid(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// One settings entry per project holds its last AI processing id. It is written after a history
// lookup (587), read by a manual fetch when memory holds none (521), and removed when the server
// reports that run failed (679).
QString processingIdSettingsKey(const QUuid &projectId)
{
    return QStringLiteral("lastAIProcessingId_") + canonicalUuid(projectId);
}

// Read anew on each call, so two result requests made at different seconds carry different "ts"
// values.
QString nowSeconds()
{
    return QString::number(QDateTime::currentSecsSinceEpoch());
}

// The single "OK" button shared by every alert in this file.
const QStringList kOk{QStringLiteral("OK")};

// Shown in two cases: when the history holds no completed run, and when a failed run comes back
// after the one allowed history fallback has been spent.
void alertNoCompletedAIEdit(DesktopServices &desktop)
{
    desktop.presentAlert(
        QStringLiteral("No Completed AI Edit"),
        QStringLiteral("There's no completed AI Smart Edit for this project on the "
                       "server. The most recent attempt may not have finished — "
                       "try running AI Smart Edit again."),
        AlertStyle::Informational, kOk);
}

// Hands the answer of `reply` to `handle` when it has come, while the project that asked is still
// the open one; an answer for a project left since is dropped, and `what` names it in the log.
template <typename Handle>
void onAnswerForOpenProject(VelloraViewModel &model,
                            QNetworkReply *reply,
                            const char *what,
                            const QLoggingCategory &(*category)(),
                            Handle handle)
{
    // The project is captured when the request leaves, not when the answer comes. The check at 294
    // compares optionals, so an answer sent with no project open is still handled if none is open
    // when it arrives.
    const std::optional<QUuid> project = model.project().currentProjectId();
    // The model is the connection's context object. Qt drops the connection when the model is
    // destroyed, so the captured reference is never used after that.
    QObject::connect(reply, &QNetworkReply::finished, &model,
                     [&model, reply, project, what, category, handle = std::move(handle)] {
                         // Deletion only happens once control is back in the event loop, so
                         // reading the reply on the next line is still valid. The reply is freed
                         // on the dropped path too.
                         reply->deleteLater();
                         const CloudAnswer answer = readCloudAnswer(*reply);
                         if (model.project().currentProjectId() != project) {
                             qCInfo(category, "%s answer dropped: its project is no longer open",
                                    what);
                             return;
                         }
                         // The handler runs only for answers whose project is still open, and at
                         // most once per reply, because a reply finishes once.
                         handle(answer);
                     });
}

} // namespace

// Created lazily by cloudOperations() and held through m_cloudOps. It bundles the HTTP client, the
// version-sync timer and the fallback flag.
struct VelloraViewModel::CloudOperations
{
    CloudOperations(const Settings &settings, QNetworkAccessManager &network)
        : client(settings, network)
    {}
    // Aborting a reply makes it finish at once. If the owner's connections were still attached,
    // the finished lambdas would run against the model while it is being torn down. The disconnect
    // must therefore come before the abort.
    ~CloudOperations()
    {
        // No answer may reach the state object while it is being torn down.
        for (QNetworkReply *reply : client.liveReplies()) {
            QObject::disconnect(reply, nullptr, owner, nullptr);
            reply->abort();
        }
    }

    // Null until cloudOperations() fills it right after construction. Only the destructor's
    // disconnect reads it.
    QObject *owner = nullptr;
    CloudClient client;
    // Its interval and its timeout handler (refreshEditVersions) are set when the operations are
    // first created. It is started and stopped only by startVersionSync.
    QTimer versionSyncTimer;
    // "Fetch Results" may fall back to the history once after a failed run; a history that
    // keeps naming a failing run would otherwise alternate lookup and poll without end.
    bool fallbackLookupAllowed = false;
};

// Every path to the client or the timer passes through here. The timer is therefore configured
// before anything can start it, and the owner is set before any reply exists.
VelloraViewModel::CloudOperations &VelloraViewModel::cloudOperations()
{
    if (!m_cloudOps) {
        m_cloudOps = std::make_shared<CloudOperations>(m_settings, network());
        m_cloudOps->owner = this;
        m_cloudOps->versionSyncTimer.setInterval(m_timings.versionSyncInterval);
        connect(&m_cloudOps->versionSyncTimer, &QTimer::timeout, this,
                [this] { refreshEditVersions(); });
    }
    return *m_cloudOps;
}

CloudClient &VelloraViewModel::cloudClient()
{
    return cloudOperations().client;
}

// Created on first use, like the cloud operations. Its connection uses the sign-in object as
// receiver, so the connection ends when that object goes.
BrowserSignIn &VelloraViewModel::browserSignIn()
{
    if (!m_browserSignIn) {
        m_browserSignIn = std::make_shared<BrowserSignIn>(accountKeyStore(), m_desktop, m_settings);
        // The error overlay signs out through the store and announces it; re-read the store.
        connect(&m_bus, &NotificationBus::apiKeyCleared, m_browserSignIn.get(),
                &BrowserSignIn::onApiKeyCleared);
    }
    return *m_browserSignIn;
}

// ---- Publishing ----

void VelloraViewModel::publishLocalTranscriptIfNeeded(bool force)
{
    // Nothing is published without a non-empty API key and at least one transcription.
    const std::optional<QString> key = accountKeyStore().apiKey();
    if (!key || key->isEmpty() || m_transcripts.m_transcriptions.isEmpty())
        return;
    // Without force, a transcript that is already published, or one that already has a server
    // transcription id, is not sent again. With force, it is re-sent under the existing published
    // id.
    if (!force && (m_cloud.m_publishedTranscriptionId || m_transcription.m_currentTranscriptionId))
        return;

    QString id;
    if (m_cloud.m_publishedTranscriptionId) {
        id = *m_cloud.m_publishedTranscriptionId;
    } else {
        // The new id is recorded before the request leaves, and the project is marked as changed.
        // If the payload then cannot be built (375), the id stays recorded and nothing is sent.
        id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
        setPublishedTranscriptionId(id);
        projectStore().setHasUnsavedChanges(true);
    }
    const std::optional<PublishPayload> payload = buildPublishPayload(
        id, m_media.m_mediaFiles, m_transcripts.m_transcriptions, m_project.m_currentProjectId);
    if (!payload)
        return;

    qCInfo(Log::transcription, "Publishing local transcript (%ld words) as %s",
           static_cast<long>(payload->wordCount), qUtf8Printable(id));
    QNetworkReply *reply =
        cloudClient().postJson(QStringLiteral("/api/transcribe/publish"), payload->body, *key,
                               KeyHeaders::ApiKeyOnly, m_timings.publishTimeout);
    // Unlike onAnswerForOpenProject, this handler logs the transport or HTTP outcome before
    // checking the project. A failed publish is therefore logged even when its project has since
    // been left.
    const std::optional<QUuid> project = m_project.m_currentProjectId;
    connect(reply, &QNetworkReply::finished, this, [this, reply, project, id] {
        reply->deleteLater();
        const CloudAnswer answer = readCloudAnswer(*reply);
        if (answer.transportError) {
            qCCritical(Log::transcription, "Transcript publish failed: %s",
                       qUtf8Printable(*answer.transportError));
            return;
        }
        // Any status from 200 to 299 counts as success.
        if (answer.status >= 200 && answer.status <= 299) {
            qCInfo(Log::transcription, "Local transcript published");
        } else {
            qCCritical(Log::transcription, "Transcript publish HTTP %d: %s", answer.status,
                       qUtf8Printable(QString::fromUtf8(answer.body)));
        }
        if (m_project.m_currentProjectId != project) {
            qCInfo(Log::transcription, "Publish answer dropped: its project is no longer open");
            return;
        }
        if (answer.status >= 200 && answer.status <= 299) {
            // The published id becomes the current transcription id only if none was set while the
            // request was out.
            if (!m_transcription.m_currentTranscriptionId)
                setCurrentTranscriptionId(id);
        } else if (answer.status == 403) {
            setPublishedTranscriptionId(std::nullopt);
        }
    });
}

// ---- Edit versions ----

void VelloraViewModel::startVersionSync()
{
    // Stopping first makes a second call restart the interval. With no project open, the timer
    // stays stopped. Otherwise one refresh is made at once and the timer takes over after that.
    CloudOperations &cloud = cloudOperations();
    cloud.versionSyncTimer.stop();
    if (!m_project.m_currentProjectId)
        return;
    refreshEditVersions();
    cloud.versionSyncTimer.start();
}

// Const and non-creating: before the operations exist this returns false rather than building
// them.
bool VelloraViewModel::isVersionSyncRunning() const
{
    return m_cloudOps && m_cloudOps->versionSyncTimer.isActive();
}

// Silent on every failure: no project, no key, a transport error, an empty body or an unparsable
// history leave the versions unchanged and raise no alert. A running timer simply tries again on
// its next tick.
void VelloraViewModel::refreshEditVersions()
{
    if (!m_project.m_currentProjectId)
        return;
    const std::optional<QString> key = accountKeyStore().apiKey();
    if (!key)
        return;
    const QUuid project = *m_project.m_currentProjectId;
    QNetworkReply *reply =
        cloudClient().get(QStringLiteral("/api/ai/history"),
                          {{QStringLiteral("project_uuid"), canonicalUuid(project)}}, *key,
                          KeyHeaders::BearerAndApiKey, m_timings.cloudRequestTimeout);
    connect(reply, &QNetworkReply::finished, this, [this, reply, project] {
        reply->deleteLater();
        const CloudAnswer answer = readCloudAnswer(*reply);
        // The project captured here is a plain QUuid; comparing it against the optional current id
        // also drops the answer when the project was closed.
        if (m_project.m_currentProjectId != project || answer.transportError ||
            answer.body.isEmpty())
            return;
        const std::optional<QList<AIEditVersion>> versions = parseEditHistory(answer.body);
        if (!versions)
            return;
        // The old list is copied before it is replaced, so announcesNewVersion can compare old and
        // new against the active processing id. The flag is only ever raised here and cleared when
        // a version is applied (491).
        const QList<AIEditVersion> before = m_cloud.m_editVersions;
        setEditVersions(*versions);
        if (announcesNewVersion(before, *versions, m_cloud.m_activeVersionProcessingId))
            setNewVersionAvailable(true);
    });
}

void VelloraViewModel::applyEditVersion(const AIEditVersion &version)
{
    // The batch ends when this method returns, which is before the answer arrives.
    // processAIEditResults opens its own batch for the changes the handler makes.
    AnnouncementBatch batch(*this);
    const std::optional<QString> key = accountKeyStore().apiKey();
    if (!key)
        return;
    qCInfo(Log::ai, "Applying edit version v%lld (%s)",
           static_cast<long long>(version.versionNumber), qUtf8Printable(version.processingId));
    QNetworkReply *reply = cloudClient().get(
        QStringLiteral("/api/ai/result"),
        {{QStringLiteral("id"), version.processingId}, {QStringLiteral("ts"), nowSeconds()}}, *key,
        KeyHeaders::BearerAndApiKey, m_timings.cloudRequestTimeout, true);
    onAnswerForOpenProject(
        *this, reply, "Edit version", Log::ai, [this, version](const CloudAnswer &answer) {
            // Cuts stay absent after a transport error, an empty body, a non-object document, or a
            // "cuts" value that cutsArray rejects. Each of these leads to the same alert,
            // including HTTP error answers whose body has no cuts.
            std::optional<QJsonArray> cuts;
            if (!answer.transportError && !answer.body.isEmpty()) {
                const QJsonDocument document = QJsonDocument::fromJson(answer.body);
                if (document.isObject())
                    cuts = cutsArray(document.object().value(QLatin1String("cuts")));
            }
            if (!cuts) {
                m_desktop.presentAlert(
                    QStringLiteral("Couldn't Load Version"),
                    QStringLiteral("The server didn't return cuts for version %1.")
                        .arg(version.versionNumber),
                    AlertStyle::Warning, kOk);
                return;
            }
            // Cut indices are resolved against the words of the media now loaded. Skipped cuts are
            // logged only at debug level here, while the poll path logs them as critical.
            const ParsedCuts parsed = parseCutRegions(
                *cuts, flatWordList(m_media.m_mediaFiles, m_transcripts.m_transcriptions));
            if (parsed.outOfBounds + parsed.malformed > 0)
                qCDebug(Log::ai, "Skipped cuts: %ld out-of-bounds, %ld malformed",
                        static_cast<long>(parsed.outOfBounds), static_cast<long>(parsed.malformed));
            // The version counts as active, and the new-version notice clears, only after its cuts
            // have been applied.
            processAIEditResults(parsed.regions);
            setActiveVersionProcessingId(version.processingId);
            setNewVersionAvailable(false);
        });
}

// Replaces the AI regions wholesale with the given cuts plus silence regions, after an undo
// snapshot.
void VelloraViewModel::processAIEditResults(const QList<RepetitionRegion> &regions)
{
    AnnouncementBatch batch(*this);
    // The snapshot comes before any change, so undoing "Apply AI Edit" restores the cuts as they
    // stood before this apply.
    editSession().snapshotCutsForUndo(QStringLiteral("Apply AI Edit"));
    const QList<RepetitionRegion> silences = silenceRegionsAroundWords(
        flatWordList(m_media.m_mediaFiles, m_transcripts.m_transcriptions),
        m_media.m_totalDuration);
    // AI regions come before silences in the concatenation, and the sort is stable. With ties on
    // start time the AI region stays first; for example, an AI cut and a silence both starting at
    // 3.0 keep that order.
    QList<RepetitionRegion> all = regions + silences;
    std::stable_sort(all.begin(), all.end(),
                     [](const RepetitionRegion &a, const RepetitionRegion &b) {
                         return a.startTime < b.startTime;
                     });
    editSession().setAiEditRegions(std::move(all));
    qCInfo(Log::ai, "AI Full Edit Analysis complete: Found %ld AI cuts + %ld silence regions",
           static_cast<long>(regions.size()), static_cast<long>(silences.size()));
    // The duration is recalculated from the new regions before the project is marked changed and
    // the cut change is posted.
    editSession().calculateEditedDuration();
    projectStore().setHasUnsavedChanges(true);
    m_bus.postTranscriptCutsChanged();
}

// ---- AI edit results ----

void VelloraViewModel::fetchAIEditResultsNow()
{
    // Each manual fetch grants exactly one fallback history lookup; the poll handler spends it at
    // 682.
    cloudOperations().fallbackLookupAllowed = true;
    // The saved id is restored only when memory holds none, so an id already in memory takes
    // precedence.
    if (!m_cloud.m_aiEditProcessingId && m_project.m_currentProjectId) {
        if (const std::optional<QString> saved =
                m_settings.stringValue(processingIdSettingsKey(*m_project.m_currentProjectId))) {
            qCDebug(Log::ai, "Restored saved AI processing ID from UserDefaults: %s",
                    qUtf8Printable(*saved));
            setAiEditProcessingId(*saved);
        }
    }
    // With no id from memory or settings, the history decides which run to fetch.
    if (!m_cloud.m_aiEditProcessingId) {
        lookupLatestCompletedAIEdit();
        return;
    }
    qCInfo(Log::ai, "Manual fetch requested for AI edit results");
    pollForAIEditResults();
}

// Unlike refreshEditVersions, this path is user-driven, so a missing project or key raises an
// alert.
void VelloraViewModel::lookupLatestCompletedAIEdit()
{
    if (!m_project.m_currentProjectId) {
        qCCritical(Log::ai, "No project loaded; cannot look up latest AI edit");
        m_desktop.presentAlert(
            QStringLiteral("No Project Loaded"),
            QStringLiteral("Open a project to fetch its latest AI edit results."),
            AlertStyle::Informational, kOk);
        return;
    }
    const std::optional<QString> key = accountKeyStore().apiKey();
    if (!key) {
        qCCritical(Log::ai, "No API key configured; cannot query AI edit history");
        m_desktop.presentAlert(
            QStringLiteral("Missing API Key"),
            QStringLiteral("Set your Vellora API key in Settings to fetch AI edit results."),
            AlertStyle::Warning, kOk);
        return;
    }
    const QUuid project = *m_project.m_currentProjectId;
    const QString projectText = canonicalUuid(project);
    QNetworkReply *reply = cloudClient().get(
        QStringLiteral("/api/ai/history"), {{QStringLiteral("project_uuid"), projectText}}, *key,
        KeyHeaders::BearerVelloraAndApiKey, m_timings.cloudRequestTimeout);
    qCDebug(Log::ai, "Fetching latest AI edits for project %s", qUtf8Printable(projectText));
    onAnswerForOpenProject(
        *this, reply, "AI history", Log::ai,
        [this, project, projectText](const CloudAnswer &answer) {
            // The HTTP status is not checked here; a non-success body is left to
            // findLatestCompletedEdit, which reports it as invalid or as none completed.
            if (answer.transportError) {
                qCCritical(Log::ai, "History fetch error: %s",
                           qUtf8Printable(*answer.transportError));
                m_desktop.presentAlert(QStringLiteral("Couldn't Reach Server"),
                                       QStringLiteral("Check your connection and try again."),
                                       AlertStyle::Warning, kOk);
                return;
            }
            const LatestCompletedLookup found = findLatestCompletedEdit(answer.body, projectText);
            switch (found.outcome) {
            // An invalid history answer is only logged; the user sees no alert.
            case LatestCompletedLookup::Outcome::InvalidAnswer:
                qCCritical(Log::ai, "Invalid AI history response");
                return;
            case LatestCompletedLookup::Outcome::NoneCompleted:
                qCInfo(Log::ai, "No completed AI edits found for this project");
                alertNoCompletedAIEdit(m_desktop);
                return;
            case LatestCompletedLookup::Outcome::Found:
                break;
            }
            qCInfo(Log::ai, "Found latest completed AI processing UUID: %s",
                   qUtf8Printable(found.processingId));
            // The id is set in memory and saved for this project before polling. A later fetch can
            // then skip the history and go straight to the result.
            setAiEditProcessingId(found.processingId);
            m_settings.setString(processingIdSettingsKey(project), found.processingId);
            pollForAIEditResults();
        });
}

// Sends one request per call. A status that is still pending only logs (665), and nothing here
// schedules another poll.
void VelloraViewModel::pollForAIEditResults()
{
    if (!m_cloud.m_aiEditProcessingId) {
        qCCritical(Log::ai, "No AI edit processing ID");
        return;
    }
    const std::optional<QString> key = accountKeyStore().apiKey();
    if (!key) {
        qCCritical(Log::ai, "No API key configured");
        return;
    }
    // The id is copied, so the handler marks as active the run it actually asked for, even if the
    // processing id changes before the answer arrives.
    const QString id = *m_cloud.m_aiEditProcessingId;
    qCDebug(Log::ai, "Polling for AI edit results with ID: %s", qUtf8Printable(id));
    QNetworkReply *reply =
        cloudClient().get(QStringLiteral("/api/ai/result"),
                          {{QStringLiteral("id"), id}, {QStringLiteral("ts"), nowSeconds()}}, *key,
                          KeyHeaders::BearerVelloraAndApiKey, m_timings.cloudRequestTimeout, true);
    onAnswerForOpenProject(
        *this, reply, "AI result", Log::ai, [this, id](const CloudAnswer &answer) {
            if (answer.transportError) {
                qCCritical(Log::ai, "Error polling AI edit results: %s",
                           qUtf8Printable(*answer.transportError));
                return;
            }
            qCDebug(Log::ai, "AI poll HTTP status code: %d", answer.status);
            // 401 is the only status handled by its code; every other status goes on to the body
            // checks.
            if (answer.status == 401) {
                m_desktop.presentAlert(
                    QStringLiteral("Invalid API Key"),
                    QStringLiteral("The Vellora API key is invalid for fetching AI "
                                   "edit results. Please open Settings and "
                                   "re-enter a valid key."),
                    AlertStyle::Warning, kOk);
                return;
            }
            if (answer.body.isEmpty()) {
                qCCritical(Log::ai, "No data received from AI edit poll");
                return;
            }
            QJsonParseError error{};
            const QJsonDocument document = QJsonDocument::fromJson(answer.body, &error);
            if (error.error != QJsonParseError::NoError) {
                qCCritical(Log::ai, "Error parsing AI edit response: %s",
                           qUtf8Printable(error.errorString()));
                return;
            }
            // A well-formed JSON document that is not an object is ignored without a log line.
            if (!document.isObject())
                return;
            const QJsonObject root = document.object();

            // A "cuts" array takes precedence over any "status" or "error" field in the same
            // answer.
            if (const std::optional<QJsonArray> cuts =
                    cutsArray(root.value(QLatin1String("cuts")))) {
                qCInfo(Log::ai, "AI edit processing complete, got %ld cuts",
                       static_cast<long>(cuts->size()));
                const QList<FlatWord> words =
                    flatWordList(m_media.m_mediaFiles, m_transcripts.m_transcriptions);
                qCDebug(Log::ai, "Total words in transcriptions: %ld, processing %ld cuts",
                        static_cast<long>(words.size()), static_cast<long>(cuts->size()));
                // Unlike applyEditVersion, cuts without a reason get the default filler reason
                // here.
                const ParsedCuts parsed =
                    parseCutRegions(*cuts, words, QString::fromLatin1(kDefaultFillerReason));
                if (parsed.outOfBounds > 0 || parsed.malformed > 0)
                    qCCritical(Log::ai, "Skipped cuts: %ld out-of-bounds, %ld malformed",
                               static_cast<long>(parsed.outOfBounds),
                               static_cast<long>(parsed.malformed));
                qCInfo(Log::ai, "Processed %ld valid cuts out of %ld total",
                       static_cast<long>(parsed.regions.size()), static_cast<long>(cuts->size()));
                processAIEditResults(parsed.regions);
                // Marking the run active and then refreshing the history lets announcesNewVersion
                // compare against this id once the list arrives.
                setActiveVersionProcessingId(id);
                refreshEditVersions();
                return;
            }
            const QJsonValue status = root.value(QLatin1String("status"));
            if (status.isString()) {
                qCDebug(Log::ai, "AI edit status: %s", qUtf8Printable(status.toString()));
                // Only "failed" and "error" end the run; any other status string, such as one
                // still in progress, just returns.
                if (status.toString() != QLatin1String("failed") &&
                    status.toString() != QLatin1String("error"))
                    return;
                // The server's "message" is preferred over its "error" field for the log.
                QString detail = QStringLiteral("(no detail)");
                if (root.value(QLatin1String("message")).isString())
                    detail = root.value(QLatin1String("message")).toString();
                else if (root.value(QLatin1String("error")).isString())
                    detail = root.value(QLatin1String("error")).toString();
                qCCritical(Log::ai,
                           "Processing ID failed; clearing and falling back to history. Server "
                           "said: %s",
                           qUtf8Printable(detail));
                // Clearing both the in-memory id and the saved one keeps the next manual fetch
                // from restoring the failing run.
                setAiEditProcessingId(std::nullopt);
                if (m_project.m_currentProjectId)
                    m_settings.remove(processingIdSettingsKey(*m_project.m_currentProjectId));
                CloudOperations &cloud = cloudOperations();
                // Trace: a fetch sets the flag, and the first failed run clears it and looks up
                // the history. If the history names the same failing run again, the poll reaches
                // here with the flag false and alerts instead of looping between lookup and poll.
                if (cloud.fallbackLookupAllowed) {
                    cloud.fallbackLookupAllowed = false;
                    lookupLatestCompletedAIEdit();
                    return;
                }
                qCWarning(Log::ai, "The history names a failed run again; not looking it up again");
                alertNoCompletedAIEdit(m_desktop);
                return;
            }
            // An "error" string without a "status" field is shown to the user as is.
            const QJsonValue serverError = root.value(QLatin1String("error"));
            if (serverError.isString()) {
                qCCritical(Log::ai, "Server error: %s", qUtf8Printable(serverError.toString()));
                m_desktop.presentAlert(QStringLiteral("AI Edit Error"), serverError.toString(),
                                       AlertStyle::Warning, kOk);
                return;
            }
            // Neither cuts, a status nor an error string: logged only.
            qCCritical(Log::ai, "Response doesn't contain 'cuts' or 'status' fields");
        });
}

} // namespace vellora
