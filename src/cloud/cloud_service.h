#pragma once

// The maker's online service: the account, the published transcript and the assistant's edit
// versions. A service of the state object, owned by VelloraViewModel; the only writer of the
// cloud part. Main thread.
//
// Every request waits for the account's key without blocking (the key store reads it once and
// keeps it in memory) and belongs to the project that was open when it was asked for; an answer
// that arrives after that project was left (another opened, a new one started) is dropped, so one
// project's cuts or ids never land in another.

#include "model/records.h"

#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace vellora {

class AccountKeyStore;
class Announcements;
class BrowserSignIn;
class CloudClient;
class CloudState;
class DesktopServices;
class EditDocument;
class MediaState;
class NotificationBus;
class ProjectSession;
class Settings;
class TranscriptState;

class CloudService : public QObject
{
    Q_OBJECT

public:
    // What the cloud operations work with, handed in by the façade that owns the service; all of
    // it outlives the service.
    struct Dependencies
    {
        // The part this service writes.
        CloudState &cloud;
        const MediaState &media;
        const TranscriptState &transcripts;
        // The project's transcription id at the maker's service, if it has one; the
        // transcription service keeps it.
        std::function<std::optional<QString>()> currentTranscriptionId;
        const ProjectSession &project;
        // The edit the assistant's cuts land in.
        EditDocument &document;
        Announcements &announcements;
        Settings &settings;
        NotificationBus &notificationBus;
        DesktopServices &desktopServices;
        // The network access and the account's key store, looked up on each use: the
        // application may hand in shared ones after the service was made.
        std::function<QNetworkAccessManager &()> network;
        std::function<AccountKeyStore &()> accountKeyStore;
        std::chrono::milliseconds versionSyncInterval{45000};
        std::chrono::milliseconds cloudRequestTimeout{60000};
        std::chrono::milliseconds publishTimeout{30000};
    };

    explicit CloudService(Dependencies uses, QObject *parent = nullptr);
    ~CloudService() override;

    // ---- The cloud part ----
    void setAiEditProcessingId(std::optional<QString> value);
    void setEditVersions(QList<AIEditVersion> value);
    void setActiveVersionProcessingId(std::optional<QString> value);
    void setNewVersionAvailable(bool value);
    void setPublishedTranscriptionId(std::optional<QString> value);

    // ---- Operations ----

    void publishLocalTranscriptIfNeeded(bool force);
    void startVersionSync();
    bool isVersionSyncRunning() const;
    void refreshEditVersions();
    // Fetches the version's cuts and applies them; alerts "Couldn't Load Version" on failure.
    void applyEditVersion(const AIEditVersion &version);
    // "Fetch Results": polls the remembered run, else looks up the latest completed one. A run
    // the server reports failed falls back to the history at most once per call.
    void fetchAIEditResultsNow();
    void pollForAIEditResults();
    // Replaces every cut region with `regions` plus the silences between words; one undo step.
    void processAIEditResults(const QList<RepetitionRegion> &regions);
    // "Logout", "Switch Account" and the error overlay's sign-out: removes the account from the
    // credential store and tells every view.
    void signOut();

    // The network access of the cloud operations; made on first use.
    CloudClient &cloudClient();
    // The account's browser sign-in; made on first use. It lives as long as this service, so a
    // sign-in waiting for the browser outlives the panel that started it.
    BrowserSignIn &browserSignIn();
    // The state object's key store was replaced: the sign-in made over the old one goes.
    void forgetSignIn();
    // The project is being left: its version sync ends, and answers to its requests are dropped.
    void onProjectClosing();

signals:
    // A transcript published from here was accepted while the project had no transcription id:
    // `id` names its transcription from now on.
    void transcriptPublished(const QString &id);

private:
    struct CloudOperations;
    CloudOperations &cloudOperations();
    void lookupLatestCompletedAIEdit();
    // The operations' requests, once the key store has answered.
    void publishWithKey(const std::optional<QString> &key, bool force);
    void applyEditVersionWithKey(const AIEditVersion &version, const QString &key);
    void lookupLatestCompletedAIEditWithKey(const std::optional<QString> &key);
    void pollForAIEditResultsWithKey(const std::optional<QString> &key);
    // Runs `work` with the account's key once the key store has it, unless the project open now
    // was left by then (logged as `what`).
    template <typename Work> void withKeyForOpenProject(const char *what, Work work);

    Dependencies m_uses;
    // Moves each time a project is left; a request remembers it, and an answer that finds it
    // moved belongs to a project no longer open.
    quint64 m_projectSession = 0;
    // The network access, the sync timer and the fall-back budget of "Fetch Results".
    std::shared_ptr<CloudOperations> m_cloudOps;
    // Goes before the key store it uses.
    std::shared_ptr<BrowserSignIn> m_browserSignIn;
};

} // namespace vellora
