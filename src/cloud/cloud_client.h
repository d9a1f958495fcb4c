#pragma once

// The one client of the maker's API server, used by the server transcription road and the cloud
// operations alike. Main thread.
//
// Every request to that server carries the account's key, so each one leaves exactly once and
// only for the address it names:
// - The key headers are built here and nowhere else.
// - Redirects are not followed: a 3xx answer is the answer, and the key headers never reach
//   another host.
// - Qt's HTTP layer sends a request again by itself when the server drops the connection before
//   answering. The body handed to it here cannot be rewound, which turns that second attempt into
//   a failure of this request: a dropped upload must not start a second job on the server. A GET
//   carries an empty body of the same kind for the same reason.
// - The time-out counts from the moment the request leaves, not from the call: Qt queues requests
//   beyond six to one host, and a request waiting behind hung ones must not run out of time
//   before it was ever sent. Besides the time-out, which measures idle time, the answer has an
//   overall deadline once the request has been sent in full, so a server that sends a byte now
//   and then cannot hold a request for ever. While a large body drains from the socket's buffers,
//   Qt reports nothing: it goes on a connection of its own, whose bytes the kernel still holds
//   count as data moving, and the deadline starts once they have gone.
// - An answer is read up to kMaxAnswerBytes; a longer one ends the request as a failure.
// - The key the request carried is removed from the answer before anyone reads it, so no text
//   of the server that quotes it reaches the log or the window.

#include <QByteArray>
#include <QByteArrayList>
#include <QIODevice>
#include <QJsonValue>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPair>
#include <QPointer>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class QNetworkReply;

namespace vellora {

class Settings;

// Percent-encodes every byte of `value`'s UTF-8 form outside RFC 3986's unreserved set
// (letters, digits, "-", ".", "_", "~"), so no value can add or split a query parameter.
QByteArray percentEncodeQueryValue(const QString &value);

// Which account headers a request carries.
enum class KeyHeaders {
    // "X-API-Key" only (transcript publishing).
    ApiKeyOnly,
    // "Authorization: Bearer" and "X-API-Key" (edit versions).
    BearerAndApiKey,
    // "Authorization: Bearer", "X-Vellora-API-Key" and "X-API-Key" (AI edit results, the upload
    // and the transcription result).
    BearerVelloraAndApiKey,
};

// An HTTP answer as every request to the API server reads it.
struct CloudAnswer
{
    // Set when the exchange failed without a usable HTTP answer (network, time-out, abort, an
    // answer too large): the text the user reads.
    std::optional<QString> transportError;
    // With transportError: the time-out or the deadline ran out.
    bool timedOut = false;
    // The HTTP status, or -1 without one.
    int status = -1;
    // The body with the request's key removed; empty with transportError.
    QByteArray body;
};

// `body` with every appearance of `key` replaced by "[key removed]": written plainly or with any
// of JSON's escapes for any of its characters ("\u0041", "\/", a surrogate pair), so that no
// text decoded from the answer holds the key.
QByteArray withoutKey(const QByteArray &body, const QByteArray &key);

// Reads what `reply`, sent by a CloudClient, brought once it has finished: the one rule that
// tells a failed exchange from an answer (transportFailure()), and the body without the key.
// The same as finishCloudAnswer(takeCloudAnswer(reply)).
CloudAnswer readCloudAnswer(QNetworkReply &reply);

// What a finished reply holds, taken from it on its thread: its status and failure, its bytes in
// the pieces they were read in, and the key the request was sent with.
struct TakenCloudAnswer
{
    CloudAnswer answer;
    QByteArrayList pieces;
    QByteArray key;
};
// The part of readCloudAnswer() that needs the reply: its status, its failure and its bytes, with
// no pass over them; `readSoFar` holds what was read from it as it came (readAnswerSlice()). The
// thread of the reply.
TakenCloudAnswer takeCloudAnswer(QNetworkReply &reply, QByteArrayList readSoFar = {});
// Moves up to kAnswerSliceBytes of what `reply` holds now to the end of `readSoFar`, short of a
// byte past kMaxAnswerBytes; true when more waits to be read. Read a slice per turn of the event
// loop and kept in pieces, a large answer is never copied in one go on the reply's thread: each MB
// copied into new memory costs a thread several ms of page faults.
bool readAnswerSlice(QNetworkReply &reply, QByteArrayList &readSoFar);
inline constexpr qint64 kAnswerSliceBytes = 256 * 1024;
// The rest, which is proportional to the answer (its length checked and the key removed): any
// thread, so that a large answer is not scanned on the main thread.
CloudAnswer finishCloudAnswer(TakenCloudAnswer taken);
// A 204 or 304 answer carries no body by definition; any other answer has one, maybe empty.
bool answerHasBody(int status);

// The most of an answer that is read: the transcript of a day of speech is a few tens of MB.
inline constexpr qint64 kMaxAnswerBytes = qint64(64) * 1024 * 1024;
// What the user reads when an answer was longer than kMaxAnswerBytes.
inline constexpr char kAnswerTooLargeText[] = "The server's answer was too large to read.";
// The most of a server's text that is shown or logged.
inline constexpr qsizetype kMaxServerTextLength = 300;
// `text` cut to kMaxServerTextLength characters, marked with an ellipsis when cut.
QString limitedServerText(const QString &text);

// The longest id or status of the server's that is taken as one; real ones are a few dozen
// characters, and a longer one would only fill the log, the settings and the project file.
inline constexpr qsizetype kMaxServerIdLength = 200;
// `value` as an id or a status the server gave: a string of 1 to kMaxServerIdLength characters
// without control characters, and without a key taken out of it; none otherwise.
std::optional<QString> serverIdentifier(const QJsonValue &value);

// What the user reads when the server did not answer within the time-out.
inline constexpr char kServerTimeoutText[] =
    "The server did not answer in time. Check your connection and try again.";
// What the user reads when the server closed the connection without answering.
inline constexpr char kServerClosedText[] =
    "The server closed the connection before answering. Check your connection and try again.";

// The time-out of a request to the API server: how long the exchange may go without any data
// moving either way once it has left.
inline constexpr std::chrono::milliseconds kApiRequestTimeout{60'000};
// The deadline of an answer, counted from the moment its request was sent in full, is this many
// time-outs.
inline constexpr int kAnswerDeadlineTimeouts = 5;

// Cancels a request on the user's behalf; its failure then reads as a cancellation, not as a
// time-out.
void cancelApiRequest(QNetworkReply &reply);

// How an exchange failed in itself (network, protocol, time-out, cancellation) rather than by an
// answer with an HTTP status.
struct TransportFailure
{
    // The text the user reads.
    QString text;
    // The time-out ran out: the server did not answer in time.
    bool timedOut = false;
};
std::optional<TransportFailure> transportFailure(const QNetworkReply &reply, int httpStatus);

class CloudClient
{
public:
    // `settings` and `network` outlive the client.
    CloudClient(const Settings &settings, QNetworkAccessManager &network);

    // The API server's base address (the service address setting).
    QString apiBaseUrl() const;

    // Sends `request` (its address and any content type already set) with `verb` and `body`
    // (none: empty), adding the key headers, as described above. The reply owns the body.
    // `timeout` is the idle time-out; the answer's deadline is kAnswerDeadlineTimeouts of it.
    QNetworkReply *send(QNetworkRequest request,
                        const QByteArray &verb,
                        const QString &apiKey,
                        KeyHeaders headers,
                        std::chrono::milliseconds timeout,
                        std::unique_ptr<QIODevice> body = nullptr);
    // GET of the API server's `path` with `query` (names as written, values percent-encoded).
    QNetworkReply *get(const QString &path,
                       const QList<QPair<QString, QString>> &query,
                       const QString &apiKey,
                       KeyHeaders headers,
                       std::chrono::milliseconds timeout,
                       bool noCache = false);
    // POST of a JSON body to the API server's `path`.
    QNetworkReply *postJson(const QString &path,
                            const QByteArray &body,
                            const QString &apiKey,
                            KeyHeaders headers,
                            std::chrono::milliseconds timeout);

    QNetworkAccessManager &network() { return m_network; }
    // The replies this client sent that still exist; the network may carry others' replies.
    QList<QNetworkReply *> liveReplies() const;

private:
    const Settings &m_settings;
    QNetworkAccessManager &m_network;
    QList<QPointer<QNetworkReply>> m_sent;
};

} // namespace vellora
