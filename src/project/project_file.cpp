#include "project/project_file.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace vellora {

namespace {

using OrderedJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// 2001-01-01 00:00:00 UTC in milliseconds since the Unix epoch.
constexpr qint64 kReferenceDateMsecs = 978307200000;
// Far beyond any real date, yet small enough that milliseconds fit a 64-bit integer.
constexpr double kMaxReferenceSeconds = 1e14;

// ---- Writing ----

// Upper-case 8-4-4-4-12 form, written straight from the fields: a project holds tens of
// thousands of ids.
std::string uuidText(const QUuid &id)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text(36, '-');
    size_t at = 0;
    const auto put = [&](quint64 value, int digits) {
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
            text[at++] = kHex[(value >> shift) & 0xF];
        ++at; // the hyphen
    };
    put(id.data1, 8);
    put(id.data2, 4);
    put(id.data3, 4);
    put((quint64(id.data4[0]) << 8) | id.data4[1], 4);
    quint64 node = 0;
    for (int i = 2; i < 8; ++i)
        node = (node << 8) | id.data4[i];
    put(node, 12);
    return text;
}

std::string utf8(const QString &text)
{
    return text.toStdString();
}

// An object whose members are appended in writing order; the keys are known to be distinct, so
// the lookup that operator[] does per key is skipped.
class ObjectWriter
{
public:
    explicit ObjectWriter(size_t members) : m_json(OrderedJson::value_t::object)
    {
        m_members = m_json.get_ptr<OrderedJson::object_t *>();
        m_members->reserve(members);
    }
    void add(const char *key, OrderedJson value) { m_members->emplace_back(key, std::move(value)); }
    OrderedJson take() { return std::move(m_json); }

private:
    OrderedJson m_json;
    OrderedJson::object_t *m_members = nullptr;
};

// Builds the tree and notes any number that JSON cannot carry.
class DocumentBuilder
{
public:
    OrderedJson number(double value)
    {
        if (!std::isfinite(value))
            m_nonFinite = true;
        return value;
    }

    OrderedJson date(const QDateTime &value) { return number(secondsSinceReferenceDate(value)); }

    OrderedJson media(const MediaFileData &m)
    {
        ObjectWriter o(6);
        o.add("id", uuidText(m.id));
        o.add("url", utf8(m.url.toString(QUrl::FullyEncoded)));
        o.add("name", utf8(m.name));
        o.add("duration", number(m.duration));
        o.add("isVideo", m.isVideo);
        o.add("creationDate", date(m.creationDate));
        return o.take();
    }

    OrderedJson silence(const SilenceRegionData &s)
    {
        ObjectWriter o(3);
        o.add("id", uuidText(s.id));
        o.add("startTime", number(s.startTime));
        o.add("endTime", number(s.endTime));
        return o.take();
    }

    OrderedJson region(const RepetitionRegionData &r)
    {
        ObjectWriter o(5);
        o.add("id", uuidText(r.id));
        o.add("startTime", number(r.startTime));
        o.add("endTime", number(r.endTime));
        o.add("reason", utf8(r.reason));
        o.add("confidence", number(r.confidence));
        return o.take();
    }

    OrderedJson word(const WordTimestampData &w)
    {
        ObjectWriter o(4);
        o.add("id", uuidText(w.id));
        o.add("word", utf8(w.word));
        o.add("startTime", number(w.startTime));
        o.add("endTime", number(w.endTime));
        return o.take();
    }

    // A map keyed by UUID: one flat array alternating key and value.
    template <typename Record, typename Convert>
    OrderedJson pairArray(const QList<std::pair<QUuid, QList<Record>>> &map, Convert convert)
    {
        OrderedJson array = OrderedJson::array();
        for (const auto &[key, records] : map) {
            array.push_back(uuidText(key));
            OrderedJson values = OrderedJson::array();
            values.get_ptr<OrderedJson::array_t *>()->reserve(static_cast<size_t>(records.size()));
            for (const Record &record : records)
                values.push_back(convert(record));
            array.push_back(std::move(values));
        }
        return array;
    }

    OrderedJson document(const ProjectData &d)
    {
        OrderedJson o = OrderedJson::object();
        o["id"] = uuidText(d.id);
        o["version"] = utf8(d.version);
        o["createdDate"] = date(d.createdDate);
        o["modifiedDate"] = date(d.modifiedDate);
        OrderedJson media = OrderedJson::array();
        for (const MediaFileData &m : d.mediaFiles)
            media.push_back(this->media(m));
        o["mediaFiles"] = std::move(media);
        o["silenceRegionsPerFile"] = pairArray(
            d.silenceRegionsPerFile, [this](const SilenceRegionData &s) { return silence(s); });
        OrderedJson regions = OrderedJson::array();
        for (const RepetitionRegionData &r : d.aiEditRegions)
            regions.push_back(region(r));
        o["aiEditRegions"] = std::move(regions);
        o["transcriptions"] =
            pairArray(d.transcriptions, [this](const WordTimestampData &w) { return word(w); });
        if (d.transcriptionId)
            o["transcriptionId"] = utf8(*d.transcriptionId);
        if (d.publishedTranscriptionId)
            o["publishedTranscriptionId"] = utf8(*d.publishedTranscriptionId);
        o["isAutoSkipEnabled"] = d.isAutoSkipEnabled;
        o["silenceThreshold"] = number(d.silenceThreshold);
        o["minSilenceDuration"] = number(d.minSilenceDuration);
        o["cutBufferFramesBefore"] = static_cast<std::int64_t>(d.cutBufferFramesBefore);
        o["cutBufferFramesAfter"] = static_cast<std::int64_t>(d.cutBufferFramesAfter);
        return o;
    }

    bool sawNonFinite() const { return m_nonFinite; }

private:
    bool m_nonFinite = false;
};

// ---- Reading ----

const Json *member(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

QString qtString(const Json &value)
{
    const auto &s = value.get_ref<const std::string &>();
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::optional<QString> stringAt(const Json &object, const char *key)
{
    const Json *v = member(object, key);
    if (!v || !v->is_string())
        return std::nullopt;
    return qtString(*v);
}

// The canonical 8-4-4-4-12 form, either case; QUuid alone would also take braces.
std::optional<QUuid> uuidFrom(const Json *value)
{
    if (!value || !value->is_string())
        return std::nullopt;
    const auto &s = value->get_ref<const std::string &>();
    if (s.size() != 36)
        return std::nullopt;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (hyphenPlace ? c != '-' : !hex)
            return std::nullopt;
    }
    return QUuid::fromString(QLatin1StringView(s.data(), static_cast<qsizetype>(s.size())));
}

// Any JSON number; a value too large for a double comes back infinite and is refused.
std::optional<double> numberAt(const Json &object, const char *key)
{
    const Json *v = member(object, key);
    if (!v || !v->is_number())
        return std::nullopt;
    const double d = v->get<double>();
    if (!std::isfinite(d))
        return std::nullopt;
    return d;
}

// Only a number with an exact integer value that fits 64 bits.
std::optional<qint64> exactIntegerAt(const Json &object, const char *key)
{
    const Json *v = member(object, key);
    if (!v)
        return std::nullopt;
    if (v->is_number_integer() && !v->is_number_unsigned())
        return static_cast<qint64>(v->get<std::int64_t>());
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return static_cast<qint64>(u);
    }
    if (v->is_number_float()) {
        const double d = v->get<double>();
        // 2^63 is exactly representable; every double below it in magnitude converts safely.
        constexpr double kLimit = 9223372036854775808.0;
        if (!std::isfinite(d) || std::trunc(d) != d || d >= kLimit || d < -kLimit)
            return std::nullopt;
        return static_cast<qint64>(d);
    }
    return std::nullopt;
}

bool isArrayOfObjects(const Json *value)
{
    return value && value->is_array() &&
           std::all_of(value->begin(), value->end(), [](const Json &e) { return e.is_object(); });
}

// Media must lie on this computer: a project names files that the media layer opens at once.
// The host "localhost" names this computer too (RFC 8089); it is dropped, so the path reads as
// a local file.
std::optional<QUrl> localFileUrlFrom(const QString &text)
{
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("file"))
        return std::nullopt;
    if (url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        url.setHost(QString());
    if (!url.host().isEmpty())
        return std::nullopt;
    if (!url.path().startsWith(QLatin1Char('/')) || url.hasQuery() || url.hasFragment())
        return std::nullopt;
    return url;
}

std::optional<MediaFile> mediaFrom(const Json &o)
{
    const auto id = uuidFrom(member(o, "id"));
    const auto urlText = stringAt(o, "url");
    const auto name = stringAt(o, "name");
    const auto duration = numberAt(o, "duration");
    const Json *isVideo = member(o, "isVideo");
    const auto created = numberAt(o, "creationDate");
    if (!id || !urlText || !name || !duration || !isVideo || !isVideo->is_boolean() || !created)
        return std::nullopt;
    const auto url = localFileUrlFrom(*urlText);
    if (!url || std::abs(*created) > kMaxReferenceSeconds)
        return std::nullopt;
    return MediaFile{
        *id, *url, *name, *duration, isVideo->get<bool>(), dateFromReferenceSeconds(*created)};
}

std::optional<WordTimestamp> wordFrom(const Json &o)
{
    const Json *text = member(o, "word");
    const auto start = numberAt(o, "startTime");
    const auto end = numberAt(o, "endTime");
    if (!text || !text->is_string() || !start || !end)
        return std::nullopt;
    const QUuid id = uuidFrom(member(o, "id")).value_or(QUuid::createUuid());
    return WordTimestamp{id, qtString(*text), *start, *end};
}

std::optional<RepetitionRegion> regionFrom(const Json &o)
{
    const auto id = uuidFrom(member(o, "id"));
    const auto start = numberAt(o, "startTime");
    const auto end = numberAt(o, "endTime");
    const auto reason = stringAt(o, "reason");
    const auto confidence = numberAt(o, "confidence");
    if (!id || !start || !end || !reason || !confidence)
        return std::nullopt;
    return RepetitionRegion{*id, *start, *end, *reason, *confidence};
}

QHash<QUuid, QList<WordTimestamp>> transcriptionsFrom(const Json &array)
{
    QHash<QUuid, QList<WordTimestamp>> map;
    for (size_t i = 0; i + 1 < array.size(); i += 2) {
        const auto fileId = uuidFrom(&array[i]);
        const Json &words = array[i + 1];
        if (!fileId || !isArrayOfObjects(&words))
            continue;
        QList<WordTimestamp> list;
        list.reserve(static_cast<qsizetype>(words.size()));
        for (const Json &w : words) {
            if (auto word = wordFrom(w))
                list.append(std::move(*word));
        }
        map.insert(*fileId, std::move(list));
    }
    return map;
}

ProjectState stateFrom(const Json &doc)
{
    ProjectState state;

    const Json *id = member(doc, "id");
    if (!id || !id->is_string())
        state.id = QUuid::createUuid();
    else
        state.id = uuidFrom(id);

    const Json *media = member(doc, "mediaFiles");
    if (isArrayOfObjects(media)) {
        for (const Json &m : *media) {
            if (auto file = mediaFrom(m))
                state.mediaFiles.append(std::move(*file));
        }
    }

    const Json *transcriptions = member(doc, "transcriptions");
    if (transcriptions && transcriptions->is_array())
        state.transcriptions = transcriptionsFrom(*transcriptions);

    const Json *autoSkip = member(doc, "isAutoSkipEnabled");
    state.isAutoSkipEnabled = autoSkip && autoSkip->is_boolean() ? autoSkip->get<bool>() : true;
    state.cutBufferFramesBefore = exactIntegerAt(doc, "cutBufferFramesBefore").value_or(0);
    state.cutBufferFramesAfter = exactIntegerAt(doc, "cutBufferFramesAfter").value_or(0);

    const Json *regions = member(doc, "aiEditRegions");
    if (isArrayOfObjects(regions)) {
        QList<RepetitionRegion> list;
        list.reserve(static_cast<qsizetype>(regions->size()));
        for (const Json &r : *regions) {
            if (auto region = regionFrom(r))
                list.append(std::move(*region));
        }
        state.aiEditRegions = std::move(list);
    }

    state.transcriptionId = stringAt(doc, "transcriptionId");
    state.publishedTranscriptionId = stringAt(doc, "publishedTranscriptionId");
    return state;
}

} // namespace

double secondsSinceReferenceDate(const QDateTime &date)
{
    if (!date.isValid())
        return 0;
    return static_cast<double>(date.toMSecsSinceEpoch() - kReferenceDateMsecs) / 1000.0;
}

QDateTime dateFromReferenceSeconds(double seconds)
{
    if (!std::isfinite(seconds) || std::abs(seconds) > kMaxReferenceSeconds)
        return {};
    const qint64 msecs = std::llround(seconds * 1000.0) + kReferenceDateMsecs;
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}

ProjectData makeProjectData(const ProjectState &state, const QDateTime &now)
{
    Q_ASSERT(state.id.has_value());
    ProjectData d;
    d.id = state.id.value_or(QUuid());
    d.createdDate = now;
    d.modifiedDate = now;

    d.mediaFiles.reserve(state.mediaFiles.size());
    for (const MediaFile &m : state.mediaFiles)
        d.mediaFiles.append({m.id, m.url, m.name, m.duration, m.isVideo, m.creationDate});

    if (state.aiEditRegions) {
        d.aiEditRegions.reserve(state.aiEditRegions->size());
        for (const RepetitionRegion &r : *state.aiEditRegions)
            d.aiEditRegions.append({r.id, r.startTime, r.endTime, r.reason, r.confidence});
    }

    if (state.transcriptions) {
        const QHash<QUuid, QList<WordTimestamp>> &words = *state.transcriptions;
        auto addEntry = [&d](const QUuid &fileId, const QList<WordTimestamp> &list) {
            QList<WordTimestampData> data;
            data.reserve(list.size());
            for (const WordTimestamp &w : list)
                data.append({w.id, w.word, w.startTime, w.endTime});
            d.transcriptions.append({fileId, std::move(data)});
        };
        // A fixed order keeps the file stable from save to save.
        QSet<QUuid> written;
        for (const MediaFile &m : state.mediaFiles) {
            const auto it = words.constFind(m.id);
            if (it != words.cend() && !written.contains(m.id)) {
                addEntry(m.id, *it);
                written.insert(m.id);
            }
        }
        QList<QUuid> rest;
        for (auto it = words.cbegin(); it != words.cend(); ++it) {
            if (!written.contains(it.key()))
                rest.append(it.key());
        }
        std::sort(rest.begin(), rest.end(),
                  [](const QUuid &a, const QUuid &b) { return a.toByteArray() < b.toByteArray(); });
        for (const QUuid &fileId : rest)
            addEntry(fileId, words.value(fileId));
    }

    d.transcriptionId = state.transcriptionId;
    d.publishedTranscriptionId = state.publishedTranscriptionId;
    d.isAutoSkipEnabled = state.isAutoSkipEnabled;
    d.cutBufferFramesBefore = state.cutBufferFramesBefore;
    d.cutBufferFramesAfter = state.cutBufferFramesAfter;
    return d;
}

Result<QByteArray> serializeProject(const ProjectData &data)
{
    try {
        DocumentBuilder builder;
        const OrderedJson doc = builder.document(data);
        if (builder.sawNonFinite())
            return fail(QStringLiteral("The project holds a number that cannot be written."));
        const std::string text =
            doc.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + '\n';
        return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
    } catch (const std::exception &e) {
        return fail(QString::fromUtf8(e.what()));
    }
}

Result<void> writeProjectFile(const QString &path, const QByteArray &bytes)
{
    const auto failure = [&path](const QString &reason) {
        return fail(
            QStringLiteral("Could not write %1: %2").arg(QDir::toNativeSeparators(path), reason));
    };
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return failure(file.errorString());
    if (file.write(bytes) != bytes.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return failure(reason);
    }
    if (!file.commit())
        return failure(file.errorString());
    return {};
}

Result<ProjectState> parseProject(const QByteArray &bytes)
{
    try {
        const Json doc = Json::parse(bytes.cbegin(), bytes.cend(), nullptr, false);
        if (doc.is_discarded() || !doc.is_object())
            return fail(QString::fromLatin1(kInvalidProjectFileFormat));
        return stateFrom(doc);
    } catch (const std::exception &) {
        return fail(QString::fromLatin1(kInvalidProjectFileFormat));
    }
}

Result<ProjectState> readProjectFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return fail(QStringLiteral("Could not read %1: %2")
                        .arg(QDir::toNativeSeparators(path), file.errorString()));
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        return fail(QStringLiteral("Could not read %1: %2")
                        .arg(QDir::toNativeSeparators(path), file.errorString()));
    }
    return parseProject(bytes);
}

} // namespace vellora
