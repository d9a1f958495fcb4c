/*
 * Reads the server's WhisperX transcription JSON into typed words, segments and results and writes
 * them back, and encodes and decodes the file mapping. Each reader builds an ObjectReader over one
 * JSON object and asks for its fields in turn. The first failure sticks and later calls return
 * defaults, so the caller checks ok() once at the end to turn that first message into a failed
 * Result. readArray applies a per-element reader to an array field, stopping at the first bad
 * element. The toJson functions write the same keys the readers ask for and leave out absent
 * optional numbers, so a result written and read again gives the same fields.
 */
#include "transcription/transcription_records.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace vellora {

namespace {

// Reads fields of one JSON object; the first failure sticks and names the key.
class ObjectReader
{
public:
    // A value that is not an object sets the error at once, so every later field read returns a
    // default without looking.
    ObjectReader(const QJsonValue &value, const char *what) : m_what(what)
    {
        if (!value.isObject())
            m_error = QStringLiteral("%1 is not a JSON object").arg(QLatin1String(what));
        else
            m_object = value.toObject();
    }

    bool ok() const { return m_error.isEmpty(); }
    const QString &error() const { return m_error; }

    QJsonValue required(const char *key, QJsonValue::Type type)
    {
        if (!ok())
            return {};
        const QJsonValue value = m_object.value(QLatin1String(key));
        if (value.isUndefined() || value.isNull()) {
            setError(key, "is missing");
            return {};
        }
        if (value.type() != type) {
            setError(key, "has the wrong type");
            return {};
        }
        return value;
    }

    // Unlike required, an absent or null value is no error here but simply none. A present value
    // of another type still fails the reader.
    std::optional<double> optionalNumber(const char *key)
    {
        if (!ok())
            return std::nullopt;
        const QJsonValue value = m_object.value(QLatin1String(key));
        if (value.isUndefined() || value.isNull())
            return std::nullopt;
        if (!value.isDouble()) {
            setError(key, "has the wrong type");
            return std::nullopt;
        }
        return value.toDouble();
    }

    QString string(const char *key) { return required(key, QJsonValue::String).toString(); }
    double number(const char *key) { return required(key, QJsonValue::Double).toDouble(); }
    QJsonArray array(const char *key) { return required(key, QJsonValue::Array).toArray(); }

    // Public so that readArray can pass up an element's own error. A second error never replaces
    // the first.
    void setError(QString error)
    {
        if (ok())
            m_error = std::move(error);
    }

private:
    // Builds messages such as: segment: "end" is missing.
    void setError(const char *key, const char *problem)
    {
        setError(QStringLiteral("%1: \"%2\" %3")
                     .arg(QLatin1String(m_what), QLatin1String(key), QLatin1String(problem)));
    }

    const char *m_what;
    QJsonObject m_object;
    QString m_error;
};

// If the key is missing or is not an array, the reader already holds the error and the array is
// empty, so the loop never runs. The first element whose reader fails stops the loop, and its
// message becomes the reader's error without the element's index. Elements before it stay in the
// returned list, which the caller drops when it checks ok().
template <typename T, typename ReadOne>
QList<T> readArray(ObjectReader &reader, const char *key, ReadOne readOne)
{
    QList<T> list;
    const QJsonArray array = reader.array(key);
    list.reserve(array.size());
    for (const QJsonValue &element : array) {
        if (!reader.ok())
            break;
        Result<T> item = readOne(element);
        if (!item) {
            reader.setError(item.error());
            break;
        }
        list.append(std::move(*item));
    }
    return list;
}

// Absent optional numbers are left out rather than written as null; the reader reads both as none
// anyway.
void insertOptional(QJsonObject &object, const char *key, const std::optional<double> &value)
{
    if (value)
        object.insert(QLatin1String(key), *value);
}

} // namespace

Result<WhisperXWord> whisperXWordFromJson(const QJsonValue &value)
{
    ObjectReader reader(value, "word");
    WhisperXWord word;
    word.word = reader.string("word");
    // Only the "word" text is required; start, end and confidence may each be absent or null.
    word.start = reader.optionalNumber("start");
    word.end = reader.optionalNumber("end");
    word.confidence = reader.optionalNumber("confidence");
    if (!reader.ok())
        return fail(reader.error());
    return word;
}

Result<WhisperXSegment> whisperXSegmentFromJson(const QJsonValue &value)
{
    ObjectReader reader(value, "segment");
    WhisperXSegment segment;
    segment.text = reader.string("text");
    segment.start = reader.number("start");
    segment.end = reader.number("end");
    if (!reader.ok())
        return fail(reader.error());
    return segment;
}

// Fields are read in order and the first failure wins. A result lacking both "filename" and
// "words" reports only: transcription: "filename" is missing.
Result<WhisperXResult> whisperXResultFromJson(const QJsonValue &value)
{
    ObjectReader reader(value, "transcription");
    WhisperXResult result;
    result.filename = reader.string("filename");
    result.language = reader.string("language");
    result.words = readArray<WhisperXWord>(
        reader, "words", [](const QJsonValue &v) { return whisperXWordFromJson(v); });
    result.segments = readArray<WhisperXSegment>(
        reader, "segments", [](const QJsonValue &v) { return whisperXSegmentFromJson(v); });
    result.totalDuration = reader.number("total_duration");
    if (!reader.ok())
        return fail(reader.error());
    return result;
}

// A parse error and a non-object document are told apart. The second gives the same message the
// object reader gives for a non-object value.
Result<WhisperXResult> whisperXResultFromJson(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        return fail(QStringLiteral("Malformed JSON: %1").arg(error.errorString()));
    if (!document.isObject())
        return fail(QStringLiteral("transcription is not a JSON object"));
    return whisperXResultFromJson(QJsonValue(document.object()));
}

QJsonObject toJson(const WhisperXWord &word)
{
    QJsonObject object{{QStringLiteral("word"), word.word}};
    insertOptional(object, "start", word.start);
    insertOptional(object, "end", word.end);
    insertOptional(object, "confidence", word.confidence);
    return object;
}

QJsonObject toJson(const WhisperXSegment &segment)
{
    return QJsonObject{{QStringLiteral("text"), segment.text},
                       {QStringLiteral("start"), segment.start},
                       {QStringLiteral("end"), segment.end}};
}

QJsonObject toJson(const WhisperXResult &result)
{
    QJsonArray words;
    for (const WhisperXWord &word : result.words)
        words.append(toJson(word));
    QJsonArray segments;
    for (const WhisperXSegment &segment : result.segments)
        segments.append(toJson(segment));
    return QJsonObject{{QStringLiteral("filename"), result.filename},
                       {QStringLiteral("language"), result.language},
                       {QStringLiteral("words"), words},
                       {QStringLiteral("segments"), segments},
                       {QStringLiteral("total_duration"), result.totalDuration}};
}

// Ids are written in upper case without braces, a form QUuid::fromString reads back.
QByteArray encodeFileMapping(const QList<FileMappingEntry> &mapping)
{
    QJsonArray array;
    for (const FileMappingEntry &entry : mapping) {
        array.append(QJsonObject{
            {QStringLiteral("fileID"), entry.fileID.toString(QUuid::WithoutBraces).toUpper()},
            {QStringLiteral("startTime"), entry.startTime},
            {QStringLiteral("endTime"), entry.endTime}});
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// Strict, unlike readFileMappingArray in server_result.cpp: any bad entry fails the whole mapping
// with a message naming it. An empty array gives an empty list.
Result<QList<FileMappingEntry>> decodeFileMapping(const QByteArray &data)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError)
        return fail(QStringLiteral("Malformed file mapping: %1").arg(error.errorString()));
    if (!document.isArray())
        return fail(QStringLiteral("The file mapping is not a JSON array"));
    QList<FileMappingEntry> mapping;
    for (const QJsonValue &element : document.array()) {
        ObjectReader reader(element, "file mapping entry");
        const QString id = reader.string("fileID");
        FileMappingEntry entry;
        entry.startTime = reader.number("startTime");
        entry.endTime = reader.number("endTime");
        if (!reader.ok())
            return fail(reader.error());
        // A string that is not a UUID parses to the null UUID, which marks it bad here. A missing
        // or non-string fileID has already failed through reader.ok() above.
        entry.fileID = QUuid::fromString(id);
        if (entry.fileID.isNull())
            return fail(QStringLiteral("file mapping entry: \"%1\" is not a file id").arg(id));
        mapping.append(entry);
    }
    return mapping;
}

// Each Kind returns inside the switch. OutputParsingError's text leaves out m_message.
QString TranscriptionError::errorDescription() const
{
    switch (m_kind) {
    case Kind::ModalExecutionError:
        return QStringLiteral("Modal execution error: ") + m_message;
    case Kind::OutputParsingError:
        return QStringLiteral("Failed to parse Modal output");
    }
    Q_UNREACHABLE();
}

} // namespace vellora
