// The cloud operations: publishing the transcript, the edit versions with their sync, fetching
// the assistant's results, and the account's sign-in and sign-out.

#include "cloud/cloud_service.h"

#include "cloud/account_key_store.h"
#include "cloud/browser_sign_in.h"
#include "cloud/cloud_client.h"
#include "cloud/cloud_state.h"
#include "cloud/edit_versions.h"
#include "model/edit_document.h"
#include "model/media_state.h"
#include "model/transcript_state.h"
#include "platform/desktop_services.h"
#include "platform/log.h"
#include "platform/notification_bus.h"
#include "platform/settings.h"
#include "project/project_session.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QTimer>

#include <algorithm>

namespace vellora {

namespace {

// Gives the project's UUID without braces and in upper case, so the settings key and the
// "project_uuid" query value name the same project in one form, whatever form the QUuid came from.
QString canonicalUuid(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// One settings key per project: a processing id saved for one project is never restored for
// another. The lookup writes it once a completed run is found, the manual fetch reads it when none
// is held in memory, and a failed status removes it.
QString processingIdSettingsKey(const QUuid &projectId)
{
    return QStringLiteral("lastAIProcessingId_") + canonicalUuid(projectId);
}

// The current time in whole seconds. It is sent as a "ts" query value next to the no-cache flag,
// so two result requests made in different seconds carry different addresses.
QString nowSeconds()
{
    return QString::number(QDateTime::currentSecsSinceEpoch());
}

// The single button of every alert in this file.
const QStringList kOk{QStringLiteral("OK")};

// Shared by the history lookup that finds no completed run and by the poll that meets a failed run
// a second time, so both end with the same message.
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
// the open one (`session`, which moves when a project is left, has not moved); an answer for a
// project left since is dropped, and `what` names it in the log.
template <typename Handle>
void onAnswerForOpenProject(const quint64 &session,
                            QObject *context,
                            QNetworkReply *reply,
                            const char *what,
                            const QLoggingCategory &(*category)(),
                            Handle handle)
{
    // `asked` is a copy taken now; `session` is read by reference when the answer comes. The
    // reference must outlive the connection. `context` disconnects the lambda when it is
    // destroyed, so the service passes itself.
    const quint64 asked = session;
    QObject::connect(reply, &QNetworkReply::finished, context,
                     [&session, asked, reply, what, category, handle = std::move(handle)] {
                         // Deletion waits for the event loop, so the reply can still be read
                         // below. It is also freed on the early return.
                         reply->deleteLater();
                         // The answer is read, with its key removed, before the session check, so
                         // a dropped answer is still drained the same way.
                         const CloudAnswer answer = readCloudAnswer(*reply);
                         if (session != asked) {
                             qCInfo(category, "%s answer dropped: its project is no longer open",
                                    what);
                             return;
                         }
                         handle(answer);
                     });
}

} // namespace

// Built lazily by cloudOperations() on first use. Holds the client, whose live replies the
// destructor cuts off, the periodic edit-history timer, and the flag that limits the history
// fallback.
struct CloudService::CloudOperations
{
    CloudOperations(const Settings &settings, QNetworkAccessManager &network)
        : client(settings, network)
    {}
    // QNetworkReply::abort() emits finished, so each reply is first disconnected from the service.
    // Otherwise its handler would run on a service being destroyed. Only connections whose
    // receiver is `owner` are removed.
    ~CloudOperations()
    {
        // No answer may reach the service while it is being torn down.
        for (QNetworkReply *reply : client.liveReplies()) {
            QObject::disconnect(reply, nullptr, owner, nullptr);
            reply->abort();
        }
    }

    // Set by cloudOperations() right after construction. It is the receiver whose connections the
    // destructor removes.
    QObject *owner = nullptr;
    CloudClient client;
    // Its interval comes from the dependencies. Its timeout runs refreshEditVersions();
    // startVersionSync() starts it and onProjectClosing() stops it.
    QTimer versionSyncTimer;
    // "Fetch Results" may fall back to the history once after a failed run; a history that
    // keeps naming a failing run would otherwise alternate lookup and poll without end.
    bool fallbackLookupAllowed = false;
};

CloudService::CloudService(Dependencies uses, QObject *parent)
    : QObject(parent), m_uses(std::move(uses))
{}

CloudService::~CloudService() = default;

// The timer connection uses the service as its context, so it ends with the service. Callers that
// only need to know whether anything exists read m_cloudOps directly, so they do not create it.
CloudService::CloudOperations &CloudService::cloudOperations()
{
    if (!m_cloudOps) {
        m_cloudOps = std::make_shared<CloudOperations>(m_uses.settings, m_uses.network());
        m_cloudOps->owner = this;
        m_cloudOps->versionSyncTimer.setInterval(m_uses.versionSyncInterval);
        connect(&m_cloudOps->versionSyncTimer, &QTimer::timeout, this,
                [this] { refreshEditVersions(); });
    }
    return *m_cloudOps;
}

CloudClient &CloudService::cloudClient()
{
    return cloudOperations().client;
}

// Created on first use and again after forgetSignIn() drops it. The bus connection has the sign-in
// object as its receiver, so it ends with that object and each new one connects itself again.
BrowserSignIn &CloudService::browserSignIn()
{
    if (!m_browserSignIn) {
        m_browserSignIn = std::make_shared<BrowserSignIn>(m_uses.accountKeyStore(),
                                                          m_uses.desktopServices, m_uses.settings);
        // Whoever else announces a sign-out: the sign-in forgets its status line.
        connect(&m_uses.notificationBus, &NotificationBus::apiKeyCleared, m_browserSignIn.get(),
                &BrowserSignIn::onApiKeyCleared);
    }
    return *m_browserSignIn;
}

// The next browserSignIn() call builds a fresh object.
void CloudService::forgetSignIn()
{
    m_browserSignIn.reset();
}

// Creates the sign-in if it does not exist, then announces the cleared key on the bus. The sign-in
// is connected to that signal above, so it also receives onApiKeyCleared.
void CloudService::signOut()
{
    browserSignIn().signOut();
    m_uses.notificationBus.postApiKeyCleared();
}

// The key store may answer later. The session is taken when the key is requested, and `work` runs
// only if no project was closed in between, so a request is never sent for a project the user has
// left.
template <typename Work> void CloudService::withKeyForOpenProject(const char *what, Work work)
{
    const quint64 session = m_projectSession;
    m_uses.accountKeyStore().withApiKey(
        this, [this, session, what, work = std::move(work)](std::optional<QString> key) mutable {
            if (m_projectSession != session) {
                qCInfo(Log::ai, "%s not sent: its project was left while the key was read", what);
                return;
            }
            work(std::move(key));
        });
}

void CloudService::onProjectClosing()
{
    // Moving the session makes every pending key read and every answer connected through the
    // session checks drop its result.
    ++m_projectSession;
    // Only stops a timer that already exists, so closing a project does not build the operations.
    if (m_cloudOps)
        m_cloudOps->versionSyncTimer.stop();
}

// ---- The cloud part ----

void CloudService::setAiEditProcessingId(std::optional<QString> value)
{
    // Goes through the announcements, unlike the published transcription id below, so views that
    // watch the cloud state learn of the change.
    m_uses.announcements.store(m_uses.cloud, m_uses.cloud.m_aiEditProcessingId, std::move(value));
}

void CloudService::setEditVersions(QList<AIEditVersion> value)
{
    m_uses.announcements.store(m_uses.cloud, m_uses.cloud.m_editVersions, std::move(value));
}

void CloudService::setActiveVersionProcessingId(std::optional<QString> value)
{
    m_uses.announcements.store(m_uses.cloud, m_uses.cloud.m_activeVersionProcessingId,
                               std::move(value));
}

void CloudService::setNewVersionAvailable(bool value)
{
    m_uses.announcements.store(m_uses.cloud, m_uses.cloud.m_newVersionAvailable, value);
}

void CloudService::setPublishedTranscriptionId(std::optional<QString> value)
{
    // Kept with the project; no view shows it.
    m_uses.cloud.m_publishedTranscriptionId = std::move(value);
}

// ---- Publishing ----

void CloudService::publishLocalTranscriptIfNeeded(bool force)
{
    withKeyForOpenProject("Publish", [this, force](const std::optional<QString> &key) {
        publishWithKey(key, force);
    });
}

void CloudService::publishWithKey(const std::optional<QString> &key, bool force)
{
    // Needs a non-empty key and at least one transcription; otherwise nothing is sent and nothing
    // is stored.
    if (!key || key->isEmpty() || m_uses.transcripts.transcriptions().isEmpty())
        return;
    // Without `force`, a transcript that already has a published id, or whose transcription
    // already has a current id, is not published again.
    if (!force && (m_uses.cloud.m_publishedTranscriptionId || m_uses.currentTranscriptionId()))
        return;

    // With `force` and an existing id, the same id is sent again. Otherwise a new lowercase UUID
    // is made and kept with the project before any request leaves.
    QString id;
    if (m_uses.cloud.m_publishedTranscriptionId) {
        id = *m_uses.cloud.m_publishedTranscriptionId;
    } else {
        id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
        setPublishedTranscriptionId(id);
        // The id is kept with the project, so the document is marked changed outside its edit
        // history.
        m_uses.document.markChangedOutsideHistory();
    }
    const std::optional<PublishPayload> payload =
        buildPublishPayload(id, m_uses.media.mediaFiles(), m_uses.transcripts.transcriptions(),
                            m_uses.project.currentProjectId());
    // The new id set above stays stored even when no payload is built. A later call without
    // `force` then returns at the id check.
    if (!payload)
        return;

    qCInfo(Log::transcription, "Publishing local transcript (%ld words) as %s",
           static_cast<long>(payload->wordCount), qUtf8Printable(id));
    QNetworkReply *reply =
        cloudClient().postJson(QStringLiteral("/api/transcribe/publish"), payload->body, *key,
                               KeyHeaders::ApiKeyOnly, m_uses.publishTimeout);
    // Taken after sending: the answer below is checked against it.
    const quint64 session = m_projectSession;
    // The outcome is logged before the session check, so the log records it even for a project
    // left since. Only the state changes below are dropped.
    connect(reply, &QNetworkReply::finished, this, [this, reply, session, id] {
        reply->deleteLater();
        const CloudAnswer answer = readCloudAnswer(*reply);
        if (answer.transportError) {
            qCCritical(Log::transcription, "Transcript publish failed: %s",
                       qUtf8Printable(*answer.transportError));
            return;
        }
        if (answer.status >= 200 && answer.status <= 299) {
            qCInfo(Log::transcription, "Local transcript published");
        } else {
            // The body may quote what the request carried; its length is enough.
            qCCritical(Log::transcription, "Transcript publish HTTP %d, body of %lld bytes",
                       answer.status, static_cast<long long>(answer.body.size()));
        }
        if (m_projectSession != session) {
            qCInfo(Log::transcription, "Publish answer dropped: its project is no longer open");
            return;
        }
        // Emitted only if the project still has no current transcription id when the answer comes.
        if (answer.status >= 200 && answer.status <= 299) {
            if (!m_uses.currentTranscriptionId())
                emit transcriptPublished(id);
        } else if (answer.status == 403) {
            // A 403 forgets the id, so the next publish makes a new one.
            setPublishedTranscriptionId(std::nullopt);
        }
    });
}

// ---- Edit versions ----

void CloudService::startVersionSync()
{
    CloudOperations &cloud = cloudOperations();
    // Stops any running sync first, so calling this again restarts the interval from now.
    cloud.versionSyncTimer.stop();
    // Without a project the timer stays stopped.
    if (!m_uses.project.currentProjectId())
        return;
    // Refreshes once at once; the timer only fires after a full interval.
    refreshEditVersions();
    cloud.versionSyncTimer.start();
}

bool CloudService::isVersionSyncRunning() const
{
    // False when the operations were never built; reading them does not create them.
    return m_cloudOps && m_cloudOps->versionSyncTimer.isActive();
}

void CloudService::refreshEditVersions()
{
    if (!m_uses.project.currentProjectId())
        return;
    withKeyForOpenProject("Edit history", [this](const std::optional<QString> &key) {
        if (!key)
            return;
        const QUuid project = *m_uses.project.currentProjectId();
        QNetworkReply *reply =
            cloudClient().get(QStringLiteral("/api/ai/history"),
                              {{QStringLiteral("project_uuid"), canonicalUuid(project)}}, *key,
                              KeyHeaders::BearerAndApiKey, m_uses.cloudRequestTimeout);
        const quint64 session = m_projectSession;
        connect(reply, &QNetworkReply::finished, this, [this, reply, session] {
            reply->deleteLater();
            const CloudAnswer answer = readCloudAnswer(*reply);
            // A periodic refresh fails silently: a transport error, an empty body or a left
            // project keeps the versions already shown.
            if (m_projectSession != session || answer.transportError || answer.body.isEmpty())
                return;
            const std::optional<QList<AIEditVersion>> versions = parseEditHistory(answer.body);
            if (!versions)
                return;
            // Copied before storing, so announcesNewVersion() can compare the old list, the new
            // one and the active version.
            const QList<AIEditVersion> before = m_uses.cloud.m_editVersions;
            setEditVersions(*versions);
            // Only sets the flag. Applying a version or nothing else here clears it, so a refresh
            // that finds nothing new leaves a raised flag raised.
            if (announcesNewVersion(before, *versions, m_uses.cloud.m_activeVersionProcessingId))
                setNewVersionAvailable(true);
        });
    });
}

void CloudService::applyEditVersion(const AIEditVersion &version)
{
    withKeyForOpenProject("Edit version", [this, version](const std::optional<QString> &key) {
        if (key)
            applyEditVersionWithKey(version, *key);
    });
}

void CloudService::applyEditVersionWithKey(const AIEditVersion &version, const QString &key)
{
    qCInfo(Log::ai, "Applying edit version v%lld (%s)",
           static_cast<long long>(version.versionNumber), qUtf8Printable(version.processingId));
    // The trailing true is the no-cache flag. Together with "ts" it asks for a fresh result for
    // this version.
    QNetworkReply *reply = cloudClient().get(
        QStringLiteral("/api/ai/result"),
        {{QStringLiteral("id"), version.processingId}, {QStringLiteral("ts"), nowSeconds()}}, key,
        KeyHeaders::BearerAndApiKey, m_uses.cloudRequestTimeout, true);
    onAnswerForOpenProject(
        m_projectSession, this, reply, "Edit version", Log::ai,
        [this, version](const CloudAnswer &answer) {
            // The cuts and the version marks wake each view once.
            Announcements::Batch batch(m_uses.announcements);
            // Stays empty on a transport error, an empty body, a body that is not a JSON object,
            // or a "cuts" value that cutsArray() rejects. Every one of these ends in the same
            // alert.
            std::optional<QJsonArray> cuts;
            if (!answer.transportError && !answer.body.isEmpty()) {
                const QJsonDocument document = QJsonDocument::fromJson(answer.body);
                if (document.isObject())
                    cuts = cutsArray(document.object().value(QLatin1String("cuts")));
            }
            if (!cuts) {
                m_uses.desktopServices.presentAlert(
                    QStringLiteral("Couldn't Load Version"),
                    QStringLiteral("The server didn't return cuts for version %1.")
                        .arg(version.versionNumber),
                    AlertStyle::Warning, kOk);
                return;
            }
            // Cut positions are matched against the flat word list of all media files, so cuts
            // outside it are counted as out of bounds rather than applied.
            const ParsedCuts parsed =
                parseCutRegions(*cuts, flatWordList(m_uses.media.mediaFiles(),
                                                    m_uses.transcripts.transcriptions()));
            if (parsed.outOfBounds + parsed.malformed > 0)
                qCDebug(Log::ai, "Skipped cuts: %ld out-of-bounds, %ld malformed",
                        static_cast<long>(parsed.outOfBounds), static_cast<long>(parsed.malformed));
            // The version counts as active only once its cuts have been handed to the document,
            // and the new-version flag is cleared with it.
            processAIEditResults(parsed.regions);
            setActiveVersionProcessingId(version.processingId);
            setNewVersionAvailable(false);
        });
}

void CloudService::processAIEditResults(const QList<RepetitionRegion> &regions)
{
    Announcements::Batch batch(m_uses.announcements);
    // Silence regions are recomputed from the words and the total duration on each application and
    // are added to the server's cuts.
    const QList<RepetitionRegion> silences = silenceRegionsAroundWords(
        flatWordList(m_uses.media.mediaFiles(), m_uses.transcripts.transcriptions()),
        m_uses.media.totalDuration());
    QList<RepetitionRegion> all = regions + silences;
    // Stable, so regions with equal start times keep their input order. AI cuts come before
    // silences: an AI cut and a silence both starting at 2.0 s keep the cut first.
    std::stable_sort(all.begin(), all.end(),
                     [](const RepetitionRegion &a, const RepetitionRegion &b) {
                         return a.startTime < b.startTime;
                     });
    // The whole merged list goes to the document in one step named "Apply AI Edit".
    m_uses.document.replaceCutRegions(QStringLiteral("Apply AI Edit"), std::move(all));
    qCInfo(Log::ai, "AI Full Edit Analysis complete: Found %ld AI cuts + %ld silence regions",
           static_cast<long>(regions.size()), static_cast<long>(silences.size()));
}

// ---- AI edit results ----

void CloudService::fetchAIEditResultsNow()
{
    // Each manual fetch allows one fallback to the history after a failed run.
    cloudOperations().fallbackLookupAllowed = true;
    // A saved id is restored only when none is held in memory, so an id from this session wins
    // over the settings.
    if (!m_uses.cloud.m_aiEditProcessingId && m_uses.project.currentProjectId()) {
        if (const std::optional<QString> saved = m_uses.settings.stringValue(
                processingIdSettingsKey(*m_uses.project.currentProjectId()))) {
            qCDebug(Log::ai, "Restored saved AI processing ID from UserDefaults: %s",
                    qUtf8Printable(*saved));
            setAiEditProcessingId(*saved);
        }
    }
    // With no id either in memory or saved, the latest completed run is looked up in the history
    // instead.
    if (!m_uses.cloud.m_aiEditProcessingId) {
        lookupLatestCompletedAIEdit();
        return;
    }
    qCInfo(Log::ai, "Manual fetch requested for AI edit results");
    pollForAIEditResults();
}

void CloudService::lookupLatestCompletedAIEdit()
{
    // The check happens before the key is read, so the user learns at once that no project is
    // open.
    if (!m_uses.project.currentProjectId()) {
        qCCritical(Log::ai, "No project loaded; cannot look up latest AI edit");
        m_uses.desktopServices.presentAlert(
            QStringLiteral("No Project Loaded"),
            QStringLiteral("Open a project to fetch its latest AI edit results."),
            AlertStyle::Informational, kOk);
        return;
    }
    withKeyForOpenProject("AI history", [this](const std::optional<QString> &key) {
        lookupLatestCompletedAIEditWithKey(key);
    });
}

void CloudService::lookupLatestCompletedAIEditWithKey(const std::optional<QString> &key)
{
    if (!key) {
        qCCritical(Log::ai, "No API key configured; cannot query AI edit history");
        m_uses.desktopServices.presentAlert(
            QStringLiteral("Missing API Key"),
            QStringLiteral("Set your Vellora API key in Settings to fetch AI edit results."),
            AlertStyle::Warning, kOk);
        return;
    }
    const QUuid project = *m_uses.project.currentProjectId();
    const QString projectText = canonicalUuid(project);
    // Sends the Vellora key header as well, unlike the periodic refresh of the same history
    // address.
    QNetworkReply *reply = cloudClient().get(
        QStringLiteral("/api/ai/history"), {{QStringLiteral("project_uuid"), projectText}}, *key,
        KeyHeaders::BearerVelloraAndApiKey, m_uses.cloudRequestTimeout);
    qCDebug(Log::ai, "Fetching latest AI edits for project %s", qUtf8Printable(projectText));
    onAnswerForOpenProject(
        m_projectSession, this, reply, "AI history", Log::ai,
        [this, project, projectText](const CloudAnswer &answer) {
            // A transport failure gets an alert here; the periodic refresh stays silent on the
            // same failure.
            if (answer.transportError) {
                qCCritical(Log::ai, "History fetch error: %s",
                           qUtf8Printable(*answer.transportError));
                m_uses.desktopServices.presentAlert(
                    QStringLiteral("Couldn't Reach Server"),
                    QStringLiteral("Check your connection and try again."), AlertStyle::Warning,
                    kOk);
                return;
            }
            const LatestCompletedLookup found = findLatestCompletedEdit(answer.body, projectText);
            switch (found.outcome) {
            case LatestCompletedLookup::Outcome::InvalidAnswer:
                qCCritical(Log::ai, "Invalid AI history response");
                return;
            case LatestCompletedLookup::Outcome::NoneCompleted:
                qCInfo(Log::ai, "No completed AI edits found for this project");
                alertNoCompletedAIEdit(m_uses.desktopServices);
                return;
            case LatestCompletedLookup::Outcome::Found:
                break;
            }
            qCInfo(Log::ai, "Found latest completed AI processing UUID: %s",
                   qUtf8Printable(found.processingId));
            // Stored in memory and in this project's settings key, then polled, so a later fetch
            // can start from the saved id.
            setAiEditProcessingId(found.processingId);
            m_uses.settings.setString(processingIdSettingsKey(project), found.processingId);
            pollForAIEditResults();
        });
}

void CloudService::pollForAIEditResults()
{
    // Checked before reading the key, to avoid a key read with nothing to ask for.
    if (!m_uses.cloud.m_aiEditProcessingId) {
        qCCritical(Log::ai, "No AI edit processing ID");
        return;
    }
    withKeyForOpenProject("AI result", [this](const std::optional<QString> &key) {
        pollForAIEditResultsWithKey(key);
    });
}

void CloudService::pollForAIEditResultsWithKey(const std::optional<QString> &key)
{
    // Checked again: a failed poll answer can clear the id while the key is being read.
    if (!m_uses.cloud.m_aiEditProcessingId) {
        qCCritical(Log::ai, "No AI edit processing ID");
        return;
    }
    if (!key) {
        qCCritical(Log::ai, "No API key configured");
        return;
    }
    // The callback uses this copy, so the version marked active is the run that was asked for,
    // even if the field changes meanwhile.
    const QString id = *m_uses.cloud.m_aiEditProcessingId;
    qCDebug(Log::ai, "Polling for AI edit results with ID: %s", qUtf8Printable(id));
    QNetworkReply *reply =
        cloudClient().get(QStringLiteral("/api/ai/result"),
                          {{QStringLiteral("id"), id}, {QStringLiteral("ts"), nowSeconds()}}, *key,
                          KeyHeaders::BearerVelloraAndApiKey, m_uses.cloudRequestTimeout, true);
    onAnswerForOpenProject(
        m_projectSession, this, reply, "AI result", Log::ai, [this, id](const CloudAnswer &answer) {
            if (answer.transportError) {
                qCCritical(Log::ai, "Error polling AI edit results: %s",
                           qUtf8Printable(*answer.transportError));
                return;
            }
            qCDebug(Log::ai, "AI poll HTTP status code: %d", answer.status);
            // Only 401 is handled by status. Any other status goes on to read the body like a
            // success.
            if (answer.status == 401) {
                m_uses.desktopServices.presentAlert(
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
            // A body that parses but is not an object is dropped without a log line.
            if (!document.isObject())
                return;
            const QJsonObject root = document.object();

            // A "cuts" value that cutsArray() accepts means the run is complete, whatever "status"
            // says.
            if (const std::optional<QJsonArray> cuts =
                    cutsArray(root.value(QLatin1String("cuts")))) {
                qCInfo(Log::ai, "AI edit processing complete, got %ld cuts",
                       static_cast<long>(cuts->size()));
                const QList<FlatWord> words =
                    flatWordList(m_uses.media.mediaFiles(), m_uses.transcripts.transcriptions());
                qCDebug(Log::ai, "Total words in transcriptions: %ld, processing %ld cuts",
                        static_cast<long>(words.size()), static_cast<long>(cuts->size()));
                // Cuts without their own reason get kDefaultFillerReason here. Applying a stored
                // version passes no default.
                const ParsedCuts parsed =
                    parseCutRegions(*cuts, words, QString::fromLatin1(kDefaultFillerReason));
                if (parsed.outOfBounds > 0 || parsed.malformed > 0)
                    qCCritical(Log::ai, "Skipped cuts: %ld out-of-bounds, %ld malformed",
                               static_cast<long>(parsed.outOfBounds),
                               static_cast<long>(parsed.malformed));
                qCInfo(Log::ai, "Processed %ld valid cuts out of %ld total",
                       static_cast<long>(parsed.regions.size()), static_cast<long>(cuts->size()));
                processAIEditResults(parsed.regions);
                setActiveVersionProcessingId(id);
                // The history is fetched again so the finished run shows among the versions.
                refreshEditVersions();
                return;
            }
            const QJsonValue statusValue = root.value(QLatin1String("status"));
            if (statusValue.isString()) {
                const std::optional<QString> status = serverIdentifier(statusValue);
                if (!status) {
                    qCCritical(Log::ai, "Response holds an unusable status (%lld characters)",
                               static_cast<long long>(statusValue.toString().size()));
                    return;
                }
                qCDebug(Log::ai, "AI edit status: %s", qUtf8Printable(*status));
                // Any status other than "failed" or "error", such as one still in progress, ends
                // here without a message, and this callback schedules no further poll.
                if (*status != QLatin1String("failed") && *status != QLatin1String("error"))
                    return;
                QString detail = QStringLiteral("(no detail)");
                if (root.value(QLatin1String("message")).isString())
                    detail = root.value(QLatin1String("message")).toString();
                else if (root.value(QLatin1String("error")).isString())
                    detail = root.value(QLatin1String("error")).toString();
                qCCritical(Log::ai,
                           "Processing ID failed; clearing and falling back to history. Server "
                           "said: %s",
                           qUtf8Printable(limitedServerText(detail)));
                // The failed id is forgotten in memory and in this project's settings, so the next
                // fetch does not poll it again.
                setAiEditProcessingId(std::nullopt);
                if (m_uses.project.currentProjectId())
                    m_uses.settings.remove(
                        processingIdSettingsKey(*m_uses.project.currentProjectId()));
                CloudOperations &cloud = cloudOperations();
                // Trace: a fetch sets the flag, the poll fails, the flag is cleared and the
                // history is looked up. If the history names a failing run again, the next poll
                // finds the flag cleared and shows the alert instead of looking up again.
                if (cloud.fallbackLookupAllowed) {
                    cloud.fallbackLookupAllowed = false;
                    lookupLatestCompletedAIEdit();
                    return;
                }
                qCWarning(Log::ai, "The history names a failed run again; not looking it up again");
                alertNoCompletedAIEdit(m_uses.desktopServices);
                return;
            }
            // Reached only when "status" is not a string. The server's "error" text is shortened
            // before it is logged or shown.
            const QJsonValue serverError = root.value(QLatin1String("error"));
            if (serverError.isString()) {
                const QString text = limitedServerText(serverError.toString());
                qCCritical(Log::ai, "Server error: %s", qUtf8Printable(text));
                m_uses.desktopServices.presentAlert(QStringLiteral("AI Edit Error"), text,
                                                    AlertStyle::Warning, kOk);
                return;
            }
            // Neither shape was found; only the log learns of it.
            qCCritical(Log::ai, "Response doesn't contain 'cuts' or 'status' fields");
        });
}

} // namespace vellora
