#pragma once

// The on-device recogniser of the free transcription road: PocketSphinx on every core, its
// result in the shape both roads deliver. Created and called on the main thread; the work runs
// on the thread pool and the completion comes back on the main thread.

#include "platform/result.h"
#include "speech/speech_recognizer.h"
#include "transcription/transcription_records.h"

#include <QFuture>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace vellora {

namespace settings_key {
// The folder that holds the speech model variants.
inline constexpr char kSpeechModelFolder[] = "vellora_speech_model_folder";
// How many recognition threads run; absent or 0 means one per core.
inline constexpr char kSpeechWorkers[] = "vellora_speech_workers";
} // namespace settings_key

// Where Debian's pocketsphinx-en-us package installs the US-English model.
inline constexpr char kDefaultSpeechModelFolder[] = "/usr/share/pocketsphinx/model/en-us";

// One recognised phrase as the engine gives it, times in seconds from the start of the audio.
struct EngineSegment
{
    double start = 0;
    double end = 0;
    QString text;
    // Absent when the engine could not align the words.
    std::optional<QList<RecognizedWord>> words;
};

// The result of a run: one word per aligned word, or words with times estimated from their
// length for a phrase without alignment (confidence 0.3), one segment per phrase, language
// "en", and the last phrase's end as total duration.
WhisperXResult whisperXResultFromSegments(const QString &fileName,
                                          const QList<EngineSegment> &segments);

struct OnDeviceTranscriberOptions
{
    QString modelFolder = QLatin1String(kDefaultSpeechModelFolder);
    // Recognition threads; 0 means one per core. No more run than the memory has room for.
    int workers = 0;
};

class OnDeviceTranscriber
{
public:
    using Completion = std::function<void(Result<WhisperXResult>)>;

    explicit OnDeviceTranscriber(OnDeviceTranscriberOptions options = {});
    // Asks a transcription under way to stop and returns at once, so that a Cancel never holds
    // the window; the work holds what it uses, and its completion still comes, with a failure.
    // Whoever must see the work end (the owner going at quit) waits for the future that
    // transcribeAudio() returned.
    ~OnDeviceTranscriber();
    OnDeviceTranscriber(const OnDeviceTranscriber &) = delete;
    OnDeviceTranscriber &operator=(const OnDeviceTranscriber &) = delete;

    // The installed model variant the engine is made for.
    const QString modelName = QStringLiteral("en-us");

    // Returns at once; `completion` runs exactly once, later, on the main thread. The future
    // ends when the work has returned. `seconds` is the length the audio was written with (see
    // transcribeFile).
    QFuture<void> transcribeAudio(const QUrl &fileUrl, double seconds, Completion completion);
    // Asks a transcription under way to stop as soon as it can.
    void stop();

    // The whole run, blocking: decodes `path` to 16 kHz mono and recognises it. No more than
    // `seconds` of it are read (when positive): the recogniser holds every sample, 32,000 bytes
    // a second of that length, and a file changed since it was written holds no more.
    static Result<WhisperXResult> transcribeFile(const QString &path,
                                                 double seconds,
                                                 const SpeechModelPaths &model,
                                                 int workers,
                                                 std::stop_token stop = {});

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    std::stop_source m_stop;
};

} // namespace vellora
