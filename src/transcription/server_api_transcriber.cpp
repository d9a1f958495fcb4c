/*
 * Uploads an audio file to the transcription server as a multipart form, streaming it from disk
 * instead of loading it into memory. openMultipartBody builds the form text before and after the
 * audio and wraps it with the opened file in a MultipartBody device. transcribeAudio sends that
 * device through the client with the key headers and timeout. When the reply finishes, it turns
 * the transport error or the status and JSON into a transcription id or a failure the user reads.
 * writeMultipartBody writes the same bytes to any device in 1 MiB chunks. Each call to
 * transcribeAudio calls its completion once. It does so at once when there is no key or the file
 * cannot be opened, and otherwise when the reply finishes.
 */
#include "transcription/server_api_transcriber.h"

#include "cloud/service_addresses.h"
#include "platform/log.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QSysInfo>

#include <algorithm>
#include <cstring>
#include <memory>

namespace vellora {

namespace {

// 2^20 bytes: the copy chunk in writeMultipartBody and the unit of the upload log, where integer
// division shows 5,500,000 bytes as 5MB.
constexpr qint64 kMiB = 1'048'576;

// Brace-less uppercase form, 36 characters with hyphens. It is used both for the project id field
// and for the multipart boundary.
QString canonicalUuid(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// A file name inside a quoted header value: quotes and line breaks would end the value or the
// header, so they are escaped the way browsers escape them in form uploads.
QByteArray quotedFileName(const QString &name)
{
    QByteArray bytes = name.toUtf8();
    // Example: a name a"b.wav is sent as a%22b.wav; other bytes, including non-ASCII UTF-8, pass
    // unchanged.
    bytes.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
    return bytes;
}

// The decode fails on any invalid UTF-8 sequence. Stateless means a truncated sequence at the end
// counts as an error instead of being held for more input. The result only chooses the log note.
std::optional<QString> strictUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

Failure uploadFailure(const QString &message)
{
    return TranscriptionError::modalExecutionError(message).toFailure();
}

// Turns the server's answer into the transcription id or the failure the user reads.
Result<QString>
interpretAnswer(int status, bool hasBody, const QByteArray &body, const QString &websiteAddress)
{
    // Checked before the body, so a rejected key gives this message whatever the server sent.
    if (status == 401 || status == 403) {
        // The body may echo what the request carried; only its length goes to the log.
        qCCritical(Log::transcription, "Auth rejected by server (%d), body of %lld bytes", status,
                   static_cast<long long>(body.size()));
        return uploadFailure(QStringLiteral("Authentication required: the Vellora server rejected "
                                            "your API key (HTTP %1). Re-login in Preferences, or "
                                            "check your account at %2 for billing/quota issues.")
                                 .arg(status)
                                 .arg(websiteAddress));
    }
    if (!hasBody) {
        qCCritical(Log::transcription, "No data received from server");
        return uploadFailure(QStringLiteral("Failed to upload audio to server"));
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    // Valid JSON whose top level is an array or a scalar is refused here too.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        qCCritical(Log::transcription, "Failed to parse JSON response of %lld bytes%s",
                   static_cast<long long>(body.size()),
                   strictUtf8(body) ? "" : " (Unable to decode response)");
        return uploadFailure(QStringLiteral("Couldn't read the server's response — likely a "
                                            "network or CDN hiccup. Check your connection and "
                                            "try again."));
    }
    const QJsonObject answer = document.object();
    const QJsonValue success = answer.value(QLatin1String("success"));
    // A missing field or a non-boolean "success" such as the string "true" counts as unexpected.
    if (!success.isBool()) {
        qCCritical(Log::transcription, "Missing 'success' field in response");
        return uploadFailure(QStringLiteral("Unexpected server response."));
    }
    if (success.toBool()) {
        const QJsonValue idValue = answer.value(QLatin1String("transcription_id"));
        const std::optional<QString> id = serverIdentifier(idValue);
        if (!id) {
            // Only the character count of an unusable id is logged, counted in code points through
            // toUcs4, not its text.
            if (idValue.isString())
                qCCritical(Log::transcription,
                           "Unusable 'transcription_id' in response (%lld characters)",
                           static_cast<long long>(idValue.toString().toUcs4().size()));
            else
                qCCritical(Log::transcription, "Missing 'transcription_id' field in response");
            return uploadFailure(QStringLiteral("Failed to upload audio to server"));
        }
        qCInfo(Log::transcription, "Upload successful. Transcription ID: %s", qUtf8Printable(*id));
        return *id;
    }
    const QJsonValue error = answer.value(QLatin1String("error"));
    // The server's message is passed through limitedServerText before the user sees it. A missing
    // or non-string error gets the generic text.
    const QString message = error.isString() ? limitedServerText(error.toString())
                                             : QStringLiteral("Upload failed on server");
    qCCritical(Log::transcription, "Server returned success=false: %s", qUtf8Printable(message));
    return uploadFailure(message);
}

// The multipart body read in order from its three pieces: the form parts before the audio, the
// audio file itself and the closing delimiter. Random access within it is what Qt needs to
// stream it; its size is fixed when it is opened.
class MultipartBody : public QIODevice
{
public:
    // The audio size is taken once, from the already-opened file, so size() stays fixed even if
    // the file changes. The device opens itself read-only.
    MultipartBody(QByteArray head, std::unique_ptr<QFile> audio, QByteArray tail)
        : m_head(std::move(head)), m_audio(std::move(audio)), m_audioSize(m_audio->size()),
          m_tail(std::move(tail))
    {
        open(QIODevice::ReadOnly);
    }
    // close() closes the audio file as well, so destroying the body releases it.
    ~MultipartBody() override { close(); }

    qint64 audioSize() const { return m_audioSize; }
    // Reporting non-sequential lets QIODevice track pos() and seek, which readData depends on to
    // find its piece.
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_head.size() + m_audioSize + m_tail.size(); }
    void close() override
    {
        m_audio->close();
        QIODevice::close();
    }

protected:
    // Copies from whichever piece holds the position and moves on across piece borders in one
    // call. Example: with a 200-byte head, 1,000 bytes of audio and a 40-byte tail, a 100-byte
    // read at position 150 takes 50 bytes of head, then the first 50 bytes of audio. It returns 0
    // at the end.
    qint64 readData(char *data, qint64 maxSize) override
    {
        qint64 position = pos();
        qint64 done = 0;
        while (done < maxSize && position < size()) {
            qint64 n = 0;
            if (position < m_head.size()) {
                n = std::min(maxSize - done, m_head.size() - position);
                std::memcpy(data + done, m_head.constData() + position, size_t(n));
            } else if (position < m_head.size() + m_audioSize) {
                const qint64 inAudio = position - m_head.size();
                // The file is sought only when its position differs from where the body expects,
                // as after a seek on the body, such as a resend.
                if (m_audio->pos() != inAudio && !m_audio->seek(inAudio))
                    return fail();
                // A short read is accepted; the loop asks again from the new position.
                n = m_audio->read(data + done, std::min(maxSize - done, m_audioSize - inAudio));
                // The file shrank or cannot be read: the body no longer matches its length.
                if (n <= 0)
                    return fail();
            } else {
                const qint64 inTail = position - m_head.size() - m_audioSize;
                n = std::min(maxSize - done, m_tail.size() - inTail);
                std::memcpy(data + done, m_tail.constData() + inTail, size_t(n));
            }
            done += n;
            position += n;
        }
        return done;
    }
    // Read-only: every write is refused.
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    // Returns -1 for readData with the file's error text, which is what a reader sees through
    // errorString().
    qint64 fail()
    {
        setErrorString(m_audio->errorString());
        return -1;
    }

    QByteArray m_head;
    std::unique_ptr<QFile> m_audio;
    qint64 m_audioSize = 0;
    QByteArray m_tail;
};

} // namespace

namespace {

// What a successful upload completes with: no words or segments, file name "uploaded" and language
// "en". The transcription id is not put in it.
WhisperXResult placeholderResult()
{
    WhisperXResult result;
    result.filename = QStringLiteral("uploaded");
    result.language = QStringLiteral("en");
    return result;
}

} // namespace

QString uploadClientId()
{
    // "linux_app_" followed by the machine's host name, sent as the client_id field.
    return QStringLiteral("linux_app_") + QSysInfo::machineHostName();
}

Result<std::unique_ptr<QIODevice>> openMultipartBody(const UploadBodyParts &parts)
{
    // The boundary is placed on each part line after "--". The tail then starts with CRLF to end
    // the audio data and closes with "--" after the boundary.
    const QByteArray delimiter = "--" + parts.boundary.toUtf8() + "\r\n";
    QByteArray head;
    head += delimiter;
    head += "Content-Disposition: form-data; name=\"client_id\"\r\n\r\n";
    head += parts.clientId.toUtf8() + "\r\n";
    // The project_id part is left out entirely when there is no project, rather than sent empty.
    if (parts.projectId) {
        head += delimiter;
        head += "Content-Disposition: form-data; name=\"project_id\"\r\n\r\n";
        head += canonicalUuid(*parts.projectId).toUtf8() + "\r\n";
    }
    head += delimiter;
    head += "Content-Disposition: form-data; name=\"audio\"; filename=\"" +
            quotedFileName(QFileInfo(parts.audioPath).fileName()) + "\"\r\n";
    head += "Content-Type: audio/mp4\r\n\r\n";
    const QByteArray tail = "\r\n--" + parts.boundary.toUtf8() + "--\r\n";

    auto audio = std::make_unique<QFile>(parts.audioPath);
    // The file is opened before the body exists, so a missing or unreadable file fails here with
    // the file's error text and no request is made.
    if (!audio->open(QIODevice::ReadOnly))
        return fail(audio->errorString());
    return std::unique_ptr<QIODevice>(
        std::make_unique<MultipartBody>(std::move(head), std::move(audio), tail));
}

Result<qint64> writeMultipartBody(QIODevice &body, const UploadBodyParts &parts)
{
    Result<std::unique_ptr<QIODevice>> opened = openMultipartBody(parts);
    if (!opened)
        return fail(opened.error());
    QIODevice &source = **opened;
    // An empty chunk ends the copy cleanly only at the end of the body; before that it is a read
    // error, such as a file that shrank.
    for (;;) {
        const QByteArray chunk = source.read(kMiB);
        if (chunk.isEmpty()) {
            if (source.atEnd())
                break;
            return fail(source.errorString());
        }
        if (body.write(chunk) != chunk.size())
            return fail(body.errorString());
    }
    // The cast holds because openMultipartBody only ever returns a MultipartBody. The count is the
    // audio bytes alone, not the whole body.
    return static_cast<MultipartBody &>(source).audioSize();
}

ServerAPITranscriber::ServerAPITranscriber(QNetworkAccessManager &network,
                                           const Settings &settings,
                                           std::chrono::milliseconds timeout)
    : m_client(settings, network), m_apiBaseURL(m_client.apiBaseUrl() + QStringLiteral("/api")),
      m_websiteAddress(dashboardBaseUrl(settings)), m_timeout(timeout)
{}

QPointer<QNetworkReply> ServerAPITranscriber::transcribeAudio(const QString &audioPath,
                                                              std::optional<QUuid> projectId,
                                                              const std::optional<QString> &key,
                                                              Completion completion)
{
    qCInfo(Log::transcription, "transcribeAudio called");
    // Without a key the completion runs at once, before this returns, and the caller gets a null
    // reply.
    if (!key) {
        qCCritical(Log::transcription,
                   "No API key configured. Please set up your Vellora API key in preferences.");
        completion(uploadFailure(
            QStringLiteral("No Vellora API key found. Please re-auth in Preferences.")));
        return nullptr;
    }
    qCDebug(Log::transcription, "Uploading to %s/upload, audio file: %s",
            qUtf8Printable(m_apiBaseURL), qUtf8Printable(audioPath));

    // A fresh random boundary for each upload, so the delimiter line is unlikely to appear inside
    // the audio bytes.
    const QString boundary = canonicalUuid(QUuid::createUuid());
    QNetworkRequest request(QUrl(m_apiBaseURL + QStringLiteral("/upload")));
    request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + boundary.toUtf8());

    if (!projectId)
        qCCritical(Log::transcription, "No project ID provided - projectId parameter is nil");
    // The body reads the audio file while it is sent, so the window never waits for a copy of it.
    Result<std::unique_ptr<QIODevice>> body =
        openMultipartBody({boundary, uploadClientId(), projectId, audioPath});
    if (!body) {
        qCCritical(Log::transcription, "Failed to prepare upload body: %s",
                   qUtf8Printable(body.error()));
        completion(fail(body.error()));
        return nullptr;
    }
    // The same cast as in writeMultipartBody: the device came from openMultipartBody.
    const qint64 audioBytes = static_cast<MultipartBody &>(**body).audioSize();
    qCInfo(Log::transcription, "Uploading %lldMB file", audioBytes / kMiB);
    qCDebug(Log::transcription, "Upload started, body size: %lld bytes", (*body)->size());
    QElapsedTimer started;
    started.start();

    // Ownership of the body moves into the send call, and the caller keeps only the returned reply
    // pointer.
    QNetworkReply *reply = m_client.send(request, "POST", *key, KeyHeaders::BearerVelloraAndApiKey,
                                         m_timeout, std::move(*body));
    QObject::connect(
        reply, &QNetworkReply::finished, reply,
        [reply, started, website = m_websiteAddress, completion = std::move(completion)]() {
            // The reply is deleted only after this slot returns, so reading it below is still
            // valid.
            reply->deleteLater();
            qCDebug(Log::transcription, "Upload finished in %.2fs",
                    double(started.elapsed()) / 1000.0);
            const CloudAnswer answer = readCloudAnswer(*reply);
            // Both branches below overwrite this starting value.
            Result<QString> outcome = QString();
            if (answer.transportError) {
                qCCritical(Log::transcription, "Upload error: %s (domain: %s, code: %d)",
                           qUtf8Printable(*answer.transportError), "QNetworkReply::NetworkError",
                           int(reply->error()));
                outcome = fail(*answer.transportError);
            } else {
                qCDebug(Log::transcription, "HTTP status code: %d", answer.status);
                // Whether the status carries a body is decided by answerHasBody, not by the bytes
                // received. With no body, a non-auth status ends in the upload failure message.
                outcome = interpretAnswer(answer.status, answerHasBody(answer.status), answer.body,
                                          website);
            }
            // The caller deletes the audio file once it hears the outcome; let go of it first.
            if (auto *sent = reply->findChild<QIODevice *>(QString(), Qt::FindDirectChildrenOnly))
                sent->close();
            // On success the id is dropped and only the placeholder is delivered; on failure the
            // error text goes on as it is.
            if (outcome)
                completion(placeholderResult());
            else
                completion(fail(outcome.error()));
        });
    return reply;
}

} // namespace vellora
