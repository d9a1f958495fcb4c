#include "project/project_file.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QSet>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vellora {

namespace {

using OrderedJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// 2001-01-01 00:00:00 UTC in milliseconds since the Unix epoch.
constexpr qint64 kReferenceDateMsecs = 978307200000;
// Far beyond any real date, yet small enough that milliseconds fit a 64-bit integer.
constexpr double kMaxReferenceSeconds = 1e14;

// ---- Numbers kept as written ----
//
// The general JSON parser turns an integer beyond 64 bits into the nearest double; it and the
// fast parser refuse the whole text at a number beyond a double's range, and the fast parser at
// an integer beyond 64 bits too. Such numbers are found before the text is read again, each put
// in the text as a stand-in and kept as written, so that a member nobody here reads is written
// back as it was read, and one number costs only its own value.

// A JSON number as written, where it stands in the text, and the ordinal of the null that stands
// for it among every null of the text when nulls are its stand-ins.
struct VerbatimNumber
{
    size_t at = 0;
    std::string_view text;
    qsizetype nullOrdinal = 0;
};

// Whether `token` follows JSON's grammar of numbers: a kept number is written back as it was
// read, so it must be one.
bool isJsonNumber(std::string_view token)
{
    size_t at = 0;
    const auto digits = [&token, &at] {
        const size_t from = at;
        while (at < token.size() && token[at] >= '0' && token[at] <= '9')
            ++at;
        return at > from;
    };
    if (at < token.size() && token[at] == '-')
        ++at;
    if (at < token.size() && token[at] == '0')
        ++at;
    else if (!digits())
        return false;
    if (at < token.size() && token[at] == '.') {
        ++at;
        if (!digits())
            return false;
    }
    if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
        ++at;
        if (at < token.size() && (token[at] == '+' || token[at] == '-'))
            ++at;
        if (!digits())
            return false;
    }
    return at == token.size();
}

// Whether a parser would change the number `token` or refuse it.
bool needsVerbatim(std::string_view token)
{
    bool exponent = false;
    bool point = false;
    for (const char c : token) {
        exponent |= c == 'e' || c == 'E';
        point |= c == '.';
    }
    // Most numbers are short: without an exponent, an integer of 18 characters fits 64 bits,
    // and a decimal overflows a double only beyond 308 digits.
    const bool integer = !exponent && !point;
    if (!exponent && token.size() <= (integer ? 18 : 300))
        return false;
    if (!isJsonNumber(token))
        return false;
    const char *first = token.data();
    const char *last = first + token.size();
    if (integer) {
        // Beyond 64 bits either way it becomes a double.
        if (token.front() == '-') {
            std::int64_t value = 0;
            return std::from_chars(first, last, value).ec == std::errc::result_out_of_range;
        }
        std::uint64_t value = 0;
        return std::from_chars(first, last, value).ec == std::errc::result_out_of_range;
    }
    double value = 0;
    if (std::from_chars(first, last, value).ec != std::errc::result_out_of_range)
        return false;
    // Out of a double's range: beyond it the parsers refuse the text; below it (underflow) they
    // read 0.
    long double wide = 0;
    if (std::from_chars(first, last, wide).ec == std::errc())
        return std::fabs(wide) > std::numeric_limits<double>::max();
    const size_t e = token.find_first_of("eE");
    return e == std::string_view::npos || e + 1 >= token.size() || token[e + 1] != '-';
}

// What the scan for numbers makes of each byte outside strings.
enum ByteKind : quint8 {
    kOtherByte = 0,
    kQuoteByte = 1,
    kNullByte = 2,
    kNumberStartByte = 4,
    kNumberByte = 8,
};

constexpr std::array<quint8, 256> kByteKinds = [] {
    std::array<quint8, 256> kinds{};
    kinds['"'] = kQuoteByte;
    kinds['n'] = kNullByte;
    for (const char c : std::string_view("0123456789-"))
        kinds[static_cast<uchar>(c)] = kNumberStartByte | kNumberByte;
    for (const char c : std::string_view("+.eE"))
        kinds[static_cast<uchar>(c)] = kNumberByte;
    return kinds;
}();

// Where the string whose first character is at `from` ends, after its closing quote.
size_t endOfString(std::string_view json, size_t from)
{
    for (size_t at = from; at < json.size();) {
        const void *found = std::memchr(json.data() + at, '"', json.size() - at);
        if (!found)
            break;
        const size_t quote = static_cast<size_t>(static_cast<const char *>(found) - json.data());
        // Escaped when an odd run of backslashes comes before it; each backslash is looked at
        // once, as the run ends at this quote.
        size_t slashes = 0;
        while (quote - slashes > from && json[quote - slashes - 1] == '\\')
            ++slashes;
        if (slashes % 2 == 0)
            return quote + 1;
        at = quote + 1;
    }
    return json.size();
}

// The numbers of `json` that need keeping as written, in the text's order. One pass over the
// bytes: strings are skipped whole.
std::vector<VerbatimNumber> verbatimNumbersIn(std::string_view json)
{
    std::vector<VerbatimNumber> numbers;
    qsizetype nulls = 0;
    size_t at = 0;
    while (at < json.size()) {
        const quint8 kind = kByteKinds[static_cast<uchar>(json[at])];
        if (kind == kOtherByte || kind == kNumberByte) {
            ++at;
        } else if (kind == kQuoteByte) {
            at = endOfString(json, at + 1);
        } else if (kind == kNullByte) {
            ++nulls;
            at += 4;
        } else {
            size_t end = at + 1;
            while (end < json.size() && (kByteKinds[static_cast<uchar>(json[end])] & kNumberByte))
                ++end;
            const std::string_view token = json.substr(at, end - at);
            if (needsVerbatim(token))
                numbers.push_back({at, token, nulls++});
            at = end;
        }
    }
    return numbers;
}

// Whether `number` is followed by a colon, as a member's name is.
bool standsAsName(std::string_view json, const VerbatimNumber &number)
{
    size_t at = number.at + number.text.size();
    while (at < json.size() &&
           (json[at] == ' ' || json[at] == '\t' || json[at] == '\n' || json[at] == '\r'))
        ++at;
    return at < json.size() && json[at] == ':';
}

// `json` with each of `numbers` replaced by `standIn(index)`.
template <typename StandIn>
QByteArray withNumbersReplaced(std::string_view json,
                               const std::vector<VerbatimNumber> &numbers,
                               StandIn standIn)
{
    // Room for the stand-ins and the fast parser's padding: the text is not moved again.
    QByteArray text;
    text.reserve(
        static_cast<qsizetype>(json.size() + 64 * numbers.size() + simdjson::SIMDJSON_PADDING));
    size_t copied = 0;
    for (size_t i = 0; i < numbers.size(); ++i) {
        text.append(json.data() + copied, static_cast<qsizetype>(numbers[i].at - copied));
        text.append(standIn(i));
        copied = numbers[i].at + numbers[i].text.size();
    }
    text.append(json.data() + copied, static_cast<qsizetype>(json.size() - copied));
    return text;
}

// `text` with each placeholder, a string of `stem` and an index into `texts`, replaced by that
// text, quotes and all. One pass, however many there are.
std::string withPlaceholdersReplaced(std::string_view text,
                                     std::string_view stem,
                                     const std::vector<std::string> &texts)
{
    const std::string opening = '"' + std::string(stem);
    const char *last = text.data() + text.size();
    std::string out;
    size_t copied = 0;
    for (size_t at = text.find(opening); at != std::string_view::npos;
         at = text.find(opening, at + 1)) {
        size_t index = 0;
        const auto [end, error] = std::from_chars(text.data() + at + opening.size(), last, index);
        if (error != std::errc() || end == last || *end != '"' || index >= texts.size())
            continue;
        out.append(text.substr(copied, at - copied));
        out += texts[index];
        copied = static_cast<size_t>(end + 1 - text.data());
    }
    out.append(text.substr(copied));
    return out;
}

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

// The start of every placeholder of one document: no text of the document can hold it, since it
// is made after the document was.
std::string placeholderStem()
{
    return "vellora-verbatim-" + uuidText(QUuid::createUuid()) + "-";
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
    OrderedJson &json() { return m_json; }

private:
    OrderedJson m_json;
    OrderedJson::object_t *m_members = nullptr;
};

// Builds the tree and notes any number that JSON cannot carry.
class DocumentBuilder
{
public:
    // Appends the members read but not known, as they were read, after those of `object`; a
    // name the writer has written already keeps the writer's value. Each name is looked up once:
    // an object may hold thousands of members.
    void addUnknownMembers(OrderedJson &object, const UnknownMembers &members)
    {
        if (members.isEmpty())
            return;
        OrderedJson::object_t &written = *object.get_ptr<OrderedJson::object_t *>();
        std::unordered_set<std::string> names;
        names.reserve(written.size() + static_cast<size_t>(members.size()));
        for (const auto &member : written)
            names.insert(member.first);
        for (const auto &[name, text] : members) {
            std::string key = utf8(name);
            if (!names.insert(key).second)
                continue;
            if (verbatimNumbersIn(
                    std::string_view(text.constData(), static_cast<size_t>(text.size())))
                    .empty()) {
                written.emplace_back(std::move(key),
                                     OrderedJson::parse(text.cbegin(), text.cend()));
                continue;
            }
            // A number the tree cannot hold as written: a placeholder goes in the tree, and the
            // member's text replaces it in the written document.
            if (m_placeholderStem.empty())
                m_placeholderStem = placeholderStem();
            written.emplace_back(std::move(key),
                                 m_placeholderStem + std::to_string(m_verbatim.size()));
            m_verbatim.push_back(text.toStdString());
        }
    }

    // `text`, written from the tree, with each placeholder replaced by the member it stands for.
    void putVerbatimMembers(std::string &text) const
    {
        if (!m_verbatim.empty())
            text = withPlaceholdersReplaced(text, m_placeholderStem, m_verbatim);
    }

    OrderedJson number(double value)
    {
        if (!std::isfinite(value))
            m_nonFinite = true;
        return value;
    }

    OrderedJson date(const QDateTime &value) { return number(secondsSinceReferenceDate(value)); }

    OrderedJson media(const MediaFileData &m)
    {
        ObjectWriter o(11 + static_cast<size_t>(m.unknownMembers.size()));
        o.add("id", uuidText(m.id));
        o.add("url", utf8(m.url.toString(QUrl::FullyEncoded)));
        o.add("name", utf8(m.name));
        o.add("duration", number(m.duration));
        o.add("isVideo", m.isVideo);
        o.add("creationDate", date(m.creationDate));
        if (const std::optional<RecordedMediaContent> &r = m.recorded) {
            o.add("byteCount", r->byteCount);
            o.add("sha1", r->sha1.toHex().toStdString());
            o.add("hasAudioTrack", r->hasAudioTrack);
            o.add("audioChannels", r->audioChannels);
            o.add("audioSampleRate", r->audioSampleRate);
            if (const std::optional<FileStamp> &stamp = r->stamp) {
                // Written as the signed numbers JSON readers take; read back bit for bit.
                o.add("fileDevice", static_cast<qint64>(stamp->device));
                o.add("fileInode", static_cast<qint64>(stamp->inode));
                o.add("fileModifiedNanoseconds", stamp->modifiedNanoseconds);
                o.add("fileChangedNanoseconds", stamp->changedNanoseconds);
            }
        }
        if (const std::optional<MediaFacts> &f = m.facts)
            o.add("facts", facts(*f));
        addUnknownMembers(o.json(), m.unknownMembers);
        return o.take();
    }

    OrderedJson facts(const MediaFacts &f)
    {
        ObjectWriter o(13);
        o.add("startTime", number(f.startTime));
        o.add("frameRate", number(f.frameRate));
        o.add("frameRateNumerator", f.frameRateNumerator);
        o.add("frameRateDenominator", f.frameRateDenominator);
        if (const std::optional<VideoTrackFacts> &v = f.videoTrack) {
            o.add("videoWidth", v->width);
            o.add("videoHeight", v->height);
            o.add("videoTransformA", number(v->transformA));
            o.add("videoTransformB", number(v->transformB));
        }
        o.add("hasAudioTrack", f.hasAudioTrack);
        o.add("audioChannels", f.audioChannels);
        o.add("audioSampleRate", f.audioSampleRate);
        if (f.startTimecode)
            o.add("startTimecode", utf8(*f.startTimecode));
        // Where the sound plays away from its timestamps: a file reopened unchanged is not probed
        // again, and its preview must still hear each second where the decoder puts it.
        if (!f.soundShifts.empty()) {
            OrderedJson shifts = OrderedJson::array();
            for (const SoundShift &shift : f.soundShifts)
                shifts.push_back(OrderedJson::array({number(shift.from), number(shift.earlier)}));
            o.add("soundShifts", std::move(shifts));
        }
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

    OrderedJson restored(const RestoredSpan &r)
    {
        ObjectWriter o(2);
        o.add("startTime", number(r.startTime));
        o.add("endTime", number(r.endTime));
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
        if (!d.restoredSpans.isEmpty()) {
            OrderedJson spans = OrderedJson::array();
            for (const RestoredSpan &r : d.restoredSpans)
                spans.push_back(restored(r));
            o["restoredSpans"] = std::move(spans);
        }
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
        o["removeBlipsDuration"] = number(d.removeBlipsDuration);
        o["minKeepDuration"] = number(d.minKeepDuration);
        addUnknownMembers(o, d.unknownMembers);
        return o;
    }

    bool sawNonFinite() const { return m_nonFinite; }

private:
    bool m_nonFinite = false;
    std::string m_placeholderStem;
    // The text of the member each placeholder stands for, by the number after the stem.
    std::vector<std::string> m_verbatim;
};

// ---- Reading ----
//
// Documents are parsed with simdjson, several times faster than building a tree of maps: a
// two-hour project holds tens of thousands of records. A number simdjson refuses is kept as
// written and stands in its text as a placeholder string. Text that simdjson refuses still
// (nesting deeper than its limit) goes to the general parser, which decided before simdjson was
// used, so such a document opens as it always did. The rules that take a document apart are
// written once, over a small view of a JSON value that each parser provides.

// A number kept as written: the nearest double, or infinite beyond a double's range.
double keptNumberValue(std::string_view text)
{
    double value = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc())
        return std::numeric_limits<double>::infinity();
    return value;
}

// A value of the general parser's tree. A number kept as written is held as a binary value of
// its text.
class TreeValue
{
public:
    explicit TreeValue(const Json &value) : m_value(&value) {}

    bool isString() const { return m_value->is_string(); }
    std::string_view string() const { return m_value->get_ref<const std::string &>(); }
    bool isBool() const { return m_value->is_boolean(); }
    bool boolean() const { return m_value->get<bool>(); }
    bool isNumber() const { return m_value->is_number() || m_value->is_binary(); }
    double number() const
    {
        if (!m_value->is_binary())
            return m_value->get<double>();
        const Json::binary_t &text = m_value->get_binary();
        return keptNumberValue(
            std::string_view(reinterpret_cast<const char *>(text.data()), text.size()));
    }
    bool isArray() const { return m_value->is_array(); }
    bool isObject() const { return m_value->is_object(); }
    bool isNull() const { return m_value->is_null(); }
    // The value as compact JSON text, numbers kept as written as they were; empty when it is
    // nested deeper than the fast parser takes. A loop over the levels, never recursion.
    QByteArray jsonText() const
    {
        std::string out;
        const auto scalar = [&out](const Json &value) {
            if (value.is_binary()) {
                const Json::binary_t &text = value.get_binary();
                out.append(text.cbegin(), text.cend());
            } else {
                out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
            }
        };
        const auto open = [&out](const Json &value) { out += value.is_object() ? '{' : '['; };
        if (!m_value->is_structured()) {
            scalar(*m_value);
            return QByteArray::fromStdString(out);
        }
        struct Level
        {
            const Json *value;
            Json::const_iterator next;
        };
        std::vector<Level> levels{{m_value, m_value->cbegin()}};
        open(*m_value);
        while (!levels.empty()) {
            Level &level = levels.back();
            if (level.next == level.value->cend()) {
                out += level.value->is_object() ? '}' : ']';
                levels.pop_back();
                continue;
            }
            if (level.next != level.value->cbegin())
                out += ',';
            const Json::const_iterator member = level.next++;
            if (level.value->is_object())
                out +=
                    Json(member.key()).dump(-1, ' ', false, Json::error_handler_t::replace) + ':';
            if (levels.size() + 1 > simdjson::DEFAULT_MAX_DEPTH)
                return {};
            if (member->is_structured()) {
                open(*member);
                levels.push_back({&*member, member->cbegin()});
            } else {
                scalar(*member);
            }
        }
        return QByteArray::fromStdString(out);
    }

    std::optional<TreeValue> member(const char *key) const
    {
        const auto it = m_value->find(key);
        if (it == m_value->end())
            return std::nullopt;
        return TreeValue(*it);
    }

    template <typename Visit> void forEach(Visit visit) const
    {
        for (const Json &element : *m_value)
            visit(TreeValue(element));
    }

    // Each member with its name, in the object's order.
    template <typename Visit> void forEachMember(Visit visit) const
    {
        for (auto it = m_value->begin(); it != m_value->end(); ++it)
            visit(std::string_view(it.key()), TreeValue(it.value()));
    }

    size_t size() const { return m_value->size(); }

    // Only a number with an exact integer value that fits 64 bits.
    std::optional<qint64> exactInteger() const
    {
        if (m_value->is_number_integer() && !m_value->is_number_unsigned())
            return static_cast<qint64>(m_value->get<std::int64_t>());
        if (m_value->is_number_unsigned())
            return fromUnsigned(m_value->get<std::uint64_t>());
        if (m_value->is_number_float())
            return fromDouble(m_value->get<double>());
        return std::nullopt;
    }

    static std::optional<qint64> fromUnsigned(std::uint64_t u)
    {
        if (u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return static_cast<qint64>(u);
    }

    static std::optional<qint64> fromDouble(double d)
    {
        // 2^63 is exactly representable; every double below it in magnitude converts safely.
        constexpr double kLimit = 9223372036854775808.0;
        if (!std::isfinite(d) || std::trunc(d) != d || d >= kLimit || d < -kLimit)
            return std::nullopt;
        return static_cast<qint64>(d);
    }

private:
    const Json *m_value;
};

// The numbers a tape holds as written: each stands in the text the tape was read from as a
// string of `stem` and its index.
struct TapeNumbers
{
    std::string stem;
    std::vector<std::string> texts;
};

// A value of a simdjson document; `numbers` are the document's numbers kept as written, if any.
class TapeValue
{
public:
    TapeValue(simdjson::dom::element value, const TapeNumbers *numbers)
        : m_value(value), m_numbers(numbers)
    {}

    bool isString() const { return m_value.is_string() && !keptNumber(); }
    std::string_view string() const { return m_value.get_string().value_unsafe(); }
    bool isBool() const { return m_value.is_bool(); }
    bool boolean() const { return m_value.get_bool().value_unsafe(); }
    bool isNumber() const { return m_value.is_number() || keptNumber(); }
    double number() const
    {
        if (const std::string *kept = keptNumber())
            return keptNumberValue(*kept);
        return m_value.get_double().value_unsafe();
    }
    bool isArray() const { return m_value.is_array(); }
    bool isObject() const { return m_value.is_object(); }
    bool isNull() const { return m_value.is_null(); }
    QByteArray jsonText() const
    {
        const std::string text = simdjson::minify(m_value);
        if (!m_numbers)
            return QByteArray::fromStdString(text);
        return QByteArray::fromStdString(
            withPlaceholdersReplaced(text, m_numbers->stem, m_numbers->texts));
    }

    // The last member of that name wins, as it does in the general parser's tree.
    std::optional<TapeValue> member(const char *key) const
    {
        std::optional<TapeValue> found;
        const std::string_view name(key);
        const simdjson::dom::object object = m_value.get_object().value_unsafe();
        for (const simdjson::dom::key_value_pair field : object) {
            if (field.key == name)
                found = TapeValue(field.value, m_numbers);
        }
        return found;
    }

    template <typename Visit> void forEach(Visit visit) const
    {
        const simdjson::dom::array array = m_value.get_array().value_unsafe();
        for (const simdjson::dom::element element : array)
            visit(TapeValue(element, m_numbers));
    }

    template <typename Visit> void forEachMember(Visit visit) const
    {
        const simdjson::dom::object object = m_value.get_object().value_unsafe();
        for (const simdjson::dom::key_value_pair field : object)
            visit(field.key, TapeValue(field.value, m_numbers));
    }

    size_t size() const
    {
        const simdjson::dom::array array = m_value.get_array().value_unsafe();
        return array.size();
    }

    // A number kept as written is never an exact integer: it is beyond 64 bits or a double.
    std::optional<qint64> exactInteger() const
    {
        switch (m_value.type()) {
        case simdjson::dom::element_type::INT64:
            return static_cast<qint64>(m_value.get_int64().value_unsafe());
        case simdjson::dom::element_type::UINT64:
            return TreeValue::fromUnsigned(m_value.get_uint64().value_unsafe());
        case simdjson::dom::element_type::DOUBLE:
            return TreeValue::fromDouble(m_value.get_double().value_unsafe());
        default:
            return std::nullopt;
        }
    }

private:
    // The number kept as written that this value stands for, or null.
    const std::string *keptNumber() const
    {
        if (!m_numbers || !m_value.is_string())
            return nullptr;
        const std::string_view text = m_value.get_string().value_unsafe();
        const std::string_view stem = m_numbers->stem;
        if (text.size() <= stem.size() || text.substr(0, stem.size()) != stem)
            return nullptr;
        const char *last = text.data() + text.size();
        size_t index = 0;
        const auto [end, error] = std::from_chars(text.data() + stem.size(), last, index);
        if (error != std::errc() || end != last || index >= m_numbers->texts.size())
            return nullptr;
        return &m_numbers->texts[index];
    }

    simdjson::dom::element m_value;
    const TapeNumbers *m_numbers = nullptr;
};

QString qtString(std::string_view s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The members named `keys` of a record, in one pass over its members: records are read by the
// tens of thousands. The last member of a name wins, as it does in the general parser's tree.
// `unknown`, when given, is set when the record holds a member of another name.
template <size_t N, typename Value>
std::array<std::optional<Value>, N>
membersOf(const Value &object, const char *const (&keys)[N], bool *unknown = nullptr)
{
    std::array<std::optional<Value>, N> found;
    object.forEachMember([&](std::string_view name, const Value &value) {
        for (size_t i = 0; i < N; ++i) {
            if (name == keys[i]) {
                found[i] = value;
                return;
            }
        }
        if (unknown)
            *unknown = true;
    });
    return found;
}

template <typename Value> std::optional<QString> stringFrom(const std::optional<Value> &v)
{
    if (!v || !v->isString())
        return std::nullopt;
    return qtString(v->string());
}

template <typename Value> std::optional<QString> stringAt(const Value &object, const char *key)
{
    return stringFrom(object.member(key));
}

// The value of each hex digit by character, -1 for any other: random digits defeat the branch
// predictor of a chain of range tests.
constexpr std::array<qint8, 256> kHexDigits = [] {
    std::array<qint8, 256> table{};
    for (int c = 0; c < 256; ++c) {
        if (c >= '0' && c <= '9')
            table[c] = static_cast<qint8>(c - '0');
        else if (c >= 'a' && c <= 'f')
            table[c] = static_cast<qint8>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            table[c] = static_cast<qint8>(c - 'A' + 10);
        else
            table[c] = -1;
    }
    return table;
}();

int hexDigit(char c)
{
    return kHexDigits[static_cast<uchar>(c)];
}

// The canonical 8-4-4-4-12 form, either case; QUuid alone would also take braces. Read straight
// into the fields, as the writer writes them: a project holds tens of thousands of ids.
std::optional<QUuid> uuidFromText(std::string_view s)
{
    if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')
        return std::nullopt;
    std::array<uchar, 16> bytes{};
    size_t at = 0;
    int invalid = 0;
    for (uchar &byte : bytes) {
        if (at == 8 || at == 13 || at == 18 || at == 23)
            ++at;
        const int high = hexDigit(s[at]);
        const int low = hexDigit(s[at + 1]);
        // Tested once at the end: a -1 anywhere sets the sign bit of the whole.
        invalid |= high | low;
        byte = static_cast<uchar>((high << 4) | low);
        at += 2;
    }
    if (invalid < 0)
        return std::nullopt;
    const auto word = [&bytes](size_t from, size_t count) {
        uint value = 0;
        for (size_t i = from; i < from + count; ++i)
            value = (value << 8) | bytes[i];
        return value;
    };
    return QUuid(word(0, 4), static_cast<ushort>(word(4, 2)), static_cast<ushort>(word(6, 2)),
                 bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14],
                 bytes[15]);
}

template <typename Value> std::optional<QUuid> uuidFrom(const std::optional<Value> &value)
{
    if (!value || !value->isString())
        return std::nullopt;
    return uuidFromText(value->string());
}

// Any JSON number; a value too large for a double comes back infinite and is refused.
template <typename Value> std::optional<double> numberFrom(const std::optional<Value> &v)
{
    if (!v || !v->isNumber())
        return std::nullopt;
    const double d = v->number();
    if (!std::isfinite(d))
        return std::nullopt;
    return d;
}

template <typename Value> std::optional<double> numberAt(const Value &object, const char *key)
{
    return numberFrom(object.member(key));
}

template <typename Value> std::optional<qint64> exactIntegerAt(const Value &object, const char *key)
{
    const auto v = object.member(key);
    return v ? v->exactInteger() : std::nullopt;
}

template <typename Value> bool isArrayOfObjects(const std::optional<Value> &value)
{
    if (!value || !value->isArray())
        return false;
    bool all = true;
    value->forEach([&all](const Value &e) { all = all && e.isObject(); });
    return all;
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

// The members of a media record this version knows.
constexpr const char *kMediaKeys[] = {"id",
                                      "url",
                                      "name",
                                      "duration",
                                      "isVideo",
                                      "creationDate",
                                      "byteCount",
                                      "sha1",
                                      "hasAudioTrack",
                                      "audioChannels",
                                      "audioSampleRate",
                                      "fileDevice",
                                      "fileInode",
                                      "fileModifiedNanoseconds",
                                      "fileChangedNanoseconds",
                                      "facts"};

// The members of the document this version knows, read or written.
constexpr const char *kDocumentKeys[] = {"id",
                                         "version",
                                         "createdDate",
                                         "modifiedDate",
                                         "mediaFiles",
                                         "silenceRegionsPerFile",
                                         "aiEditRegions",
                                         "restoredSpans",
                                         "transcriptions",
                                         "transcriptionId",
                                         "publishedTranscriptionId",
                                         "isAutoSkipEnabled",
                                         "silenceThreshold",
                                         "minSilenceDuration",
                                         "cutBufferFramesBefore",
                                         "cutBufferFramesAfter",
                                         "removeBlipsDuration",
                                         "minKeepDuration"};

// The members of `object` not named in `known`, in the object's order; of two members of one
// name the last counts, in its own place, as it does when reading. A member too deeply nested to
// be kept counts in `leftOut`. Each name is looked up once: an object may hold thousands.
template <size_t N, typename Value>
UnknownMembers
unknownMembersOf(const Value &object, const char *const (&known)[N], ProjectState::LeftOut &leftOut)
{
    // Every member not known, an empty text standing for one too deep to keep.
    UnknownMembers every;
    object.forEachMember([&](std::string_view name, const Value &value) {
        if (std::find(std::begin(known), std::end(known), name) != std::end(known))
            return;
        QByteArray text = value.jsonText();
        if (text.isEmpty())
            ++leftOut.other;
        every.append({qtString(name), std::move(text)});
    });
    // From the last member back, so that the first seen of a name is the one that counts.
    UnknownMembers unknown;
    QSet<QString> seen;
    for (auto it = every.rbegin(); it != every.rend(); ++it) {
        if (seen.contains(it->first))
            continue;
        seen.insert(it->first);
        if (!it->second.isEmpty())
            unknown.append(std::move(*it));
    }
    std::reverse(unknown.begin(), unknown.end());
    return unknown;
}

// The ranges of the controls that set each setting: a value outside its range was never set
// here, and the edit it would make (an edited length of 0 s) is not one the user could undo
// with the control.
template <typename T> struct SettingRange
{
    T lowest;
    T highest;
};
constexpr SettingRange<qint64> kPaddingFrames{0, 30};
constexpr SettingRange<double> kBlipsSeconds{0, 1.0};
constexpr SettingRange<double> kMinKeepSeconds{0, 5.0};
constexpr SettingRange<double> kThresholdDecibels{-60, 0};
constexpr SettingRange<double> kMinSilenceSeconds{0.1, 2.0};

// `value` held to `range`; one outside it counts as a value the reader cannot use.
template <typename T>
std::optional<T>
heldToRange(std::optional<T> value, SettingRange<T> range, ProjectState::LeftOut &leftOut)
{
    if (!value || (*value >= range.lowest && *value <= range.highest))
        return value;
    ++leftOut.fields;
    return std::clamp(*value, range.lowest, range.highest);
}

// A member given, not null, whose value the reader cannot use: the state takes a default in its
// place, and a document written from it would lose the value.
template <typename Value, typename Usable>
bool isUnusable(const std::optional<Value> &value, Usable usable)
{
    return value && !value->isNull() && !usable(*value);
}

// Whether `version` names a format newer than the one this program writes, comparing the
// numbers between its dots in turn; a part that is no number counts as 0.
bool isNewerFormat(std::string_view version)
{
    const QStringList theirs = qtString(version).split(QLatin1Char('.'));
    const QStringList ours = QString::fromLatin1(kProjectFormatVersion).split(QLatin1Char('.'));
    for (qsizetype i = 0; i < std::max(theirs.size(), ours.size()); ++i) {
        const int a = theirs.value(i).toInt();
        const int b = ours.value(i).toInt();
        if (a != b)
            return a > b;
    }
    return false;
}

// What a media record says of its file's bytes and sound track when it entered the project, if
// it says all of it.
template <typename Members>
std::optional<RecordedMediaContent> recordedContentFrom(const Members &m)
{
    // -1 for a member that is absent or no whole number.
    const auto whole = [](const auto &member) {
        return member ? member->exactInteger().value_or(-1) : qint64(-1);
    };
    const qint64 count = whole(m[6]);
    const auto sha1 = stringFrom(m[7]);
    const auto &hasAudio = m[8];
    const qint64 channels = whole(m[9]);
    const qint64 rate = whole(m[10]);
    constexpr qint64 kMostChannelsOrRate = 1 << 30;
    if (count < 0 || !sha1 || !hasAudio || !hasAudio->isBool() || channels < 0 ||
        channels > kMostChannelsOrRate || rate < 0 || rate > kMostChannelsOrRate)
        return std::nullopt;
    // An empty digest stands for bytes that changed before they were read whole.
    const QByteArray digest = QByteArray::fromHex(sha1->toLatin1());
    constexpr qsizetype kSha1Bytes = 20;
    if ((!sha1->isEmpty() && digest.size() != kSha1Bytes) ||
        digest.toHex() != sha1->toLatin1().toLower())
        return std::nullopt;
    RecordedMediaContent recorded{count, digest, hasAudio->boolean(), static_cast<int>(channels),
                                  static_cast<int>(rate)};
    // The stamp is whole or absent: a part of it would match no file, so it is left out.
    const auto device = m[11] ? m[11]->exactInteger() : std::nullopt;
    const auto inode = m[12] ? m[12]->exactInteger() : std::nullopt;
    const auto modified = m[13] ? m[13]->exactInteger() : std::nullopt;
    const auto changed = m[14] ? m[14]->exactInteger() : std::nullopt;
    if (device && inode && modified && changed && !digest.isEmpty()) {
        recorded.stamp = FileStamp{static_cast<quint64>(*device), static_cast<quint64>(*inode),
                                   count, *modified, *changed};
    }
    return recorded;
}

// The facts a media record kept of its file's probe, if it kept all of them.
template <typename Value> std::optional<MediaFacts> factsFrom(const std::optional<Value> &value)
{
    static constexpr const char *kKeys[] = {
        "startTime",     "frameRate",     "frameRateNumerator", "frameRateDenominator",
        "videoWidth",    "videoHeight",   "videoTransformA",    "videoTransformB",
        "hasAudioTrack", "audioChannels", "audioSampleRate",    "startTimecode",
        "soundShifts"};
    if (!value || !value->isObject())
        return std::nullopt;
    const auto m = membersOf(*value, kKeys);
    // -1 for a member that is absent, negative or no whole number of at most 2^30.
    const auto count = [](const auto &member) -> int {
        constexpr qint64 kMost = 1 << 30;
        const qint64 n = member ? member->exactInteger().value_or(-1) : -1;
        return n >= 0 && n <= kMost ? static_cast<int>(n) : -1;
    };
    const auto start = numberFrom(m[0]);
    const auto rate = numberFrom(m[1]);
    const int numerator = count(m[2]);
    const int denominator = count(m[3]);
    const auto &hasAudio = m[8];
    const int channels = count(m[9]);
    const int sampleRate = count(m[10]);
    if (!start || !rate || numerator < 0 || denominator < 0 || !hasAudio || !hasAudio->isBool() ||
        channels < 0 || sampleRate < 0)
        return std::nullopt;
    MediaFacts facts;
    facts.startTime = *start;
    facts.frameRate = *rate;
    facts.frameRateNumerator = numerator;
    facts.frameRateDenominator = denominator;
    facts.hasAudioTrack = hasAudio->boolean();
    facts.audioChannels = channels;
    facts.audioSampleRate = sampleRate;
    if (m[4] || m[5] || m[6] || m[7]) {
        const int width = count(m[4]);
        const int height = count(m[5]);
        const auto a = numberFrom(m[6]);
        const auto b = numberFrom(m[7]);
        if (width < 0 || height < 0 || !a || !b)
            return std::nullopt;
        facts.videoTrack = VideoTrackFacts{width, height, *a, *b};
    }
    if (m[11]) {
        const auto timecode = stringFrom(m[11]);
        if (!timecode)
            return std::nullopt;
        facts.startTimecode = *timecode;
    }
    // Each shift is a pair of numbers; facts with a damaged list are not the probe's, and the
    // file is probed again.
    if (m[12]) {
        if (!m[12]->isArray())
            return std::nullopt;
        bool whole = true;
        m[12]->forEach([&facts, &whole](const Value &pair) {
            if (!whole)
                return;
            std::optional<double> from;
            std::optional<double> earlier;
            if (pair.isArray() && pair.size() == 2) {
                int at = 0;
                pair.forEach([&](const Value &n) {
                    (at++ == 0 ? from : earlier) = numberFrom(std::optional<Value>(n));
                });
            }
            if (!from || !earlier) {
                whole = false;
                return;
            }
            facts.soundShifts.push_back(SoundShift{*from, *earlier});
        });
        if (!whole)
            return std::nullopt;
    }
    return facts;
}

template <typename Value> std::optional<MediaFile> mediaFrom(const Value &o)
{
    const auto m = membersOf(o, kMediaKeys);
    const auto id = uuidFrom(m[0]);
    const auto urlText = stringFrom(m[1]);
    const auto name = stringFrom(m[2]);
    const auto duration = numberFrom(m[3]);
    const auto &isVideo = m[4];
    const auto created = numberFrom(m[5]);
    if (!id || !urlText || !name || !duration || !isVideo || !isVideo->isBool() || !created)
        return std::nullopt;
    const auto url = localFileUrlFrom(*urlText);
    if (!url || std::abs(*created) > kMaxReferenceSeconds)
        return std::nullopt;
    return MediaFile{*id,
                     *url,
                     *name,
                     *duration,
                     isVideo->boolean(),
                     dateFromReferenceSeconds(*created),
                     factsFrom(m[15]),
                     recordedContentFrom(m)};
}

// The readers of word, cut and silence records: `unknown` counts a record read that holds
// members this version does not know.
template <typename Value> std::optional<WordTimestamp> wordFrom(const Value &o, int &unknown)
{
    static constexpr const char *kKeys[] = {"id", "word", "startTime", "endTime"};
    bool hasUnknown = false;
    const auto m = membersOf(o, kKeys, &hasUnknown);
    const auto &text = m[1];
    const auto start = numberFrom(m[2]);
    const auto end = numberFrom(m[3]);
    if (!text || !text->isString() || !start || !end)
        return std::nullopt;
    std::optional<QUuid> id = uuidFrom(m[0]);
    if (!id)
        id = QUuid::createUuid();
    unknown += hasUnknown;
    return WordTimestamp{*id, qtString(text->string()), *start, *end};
}

template <typename Value> std::optional<RepetitionRegion> regionFrom(const Value &o, int &unknown)
{
    static constexpr const char *kKeys[] = {"id", "startTime", "endTime", "reason", "confidence"};
    bool hasUnknown = false;
    const auto m = membersOf(o, kKeys, &hasUnknown);
    const auto id = uuidFrom(m[0]);
    const auto start = numberFrom(m[1]);
    const auto end = numberFrom(m[2]);
    const auto reason = stringFrom(m[3]);
    const auto confidence = numberFrom(m[4]);
    if (!id || !start || !end || !reason || !confidence)
        return std::nullopt;
    unknown += hasUnknown;
    return RepetitionRegion{*id, *start, *end, *reason, *confidence};
}

template <typename Value> std::optional<RestoredSpan> restoredFrom(const Value &o, int &unknown)
{
    static constexpr const char *kKeys[] = {"startTime", "endTime"};
    bool hasUnknown = false;
    const auto m = membersOf(o, kKeys, &hasUnknown);
    const auto start = numberFrom(m[0]);
    const auto end = numberFrom(m[1]);
    if (!start || !end)
        return std::nullopt;
    unknown += hasUnknown;
    return RestoredSpan{*start, *end};
}

template <typename Value> std::optional<SilenceRegion> silenceFrom(const Value &o, int &unknown)
{
    static constexpr const char *kKeys[] = {"id", "startTime", "endTime"};
    bool hasUnknown = false;
    const auto m = membersOf(o, kKeys, &hasUnknown);
    const auto id = uuidFrom(m[0]);
    const auto start = numberFrom(m[1]);
    const auto end = numberFrom(m[2]);
    if (!id || !start || !end)
        return std::nullopt;
    unknown += hasUnknown;
    return SilenceRegion{*id, *start, *end};
}

// A map keyed by UUID, stored as one flat array alternating key and value: `take(key, records)`
// gets each pair whose key is a UUID and whose value an array of objects; a trailing unpaired
// element is ignored.
// Returns how many pairs were skipped.
template <typename Value, typename Take> int forEachPair(const Value &array, Take take)
{
    std::optional<Value> key;
    int skipped = 0;
    array.forEach([&](const Value &element) {
        if (!key) {
            key = element;
            return;
        }
        const auto fileId = uuidFrom(key);
        key.reset();
        if (fileId && isArrayOfObjects(std::optional<Value>(element)))
            take(*fileId, element);
        else
            ++skipped;
    });
    return skipped;
}

template <typename Value>
QHash<QUuid, QList<WordTimestamp>> transcriptionsFrom(const Value &array,
                                                      ProjectState::LeftOut &leftOut)
{
    QHash<QUuid, QList<WordTimestamp>> map;
    leftOut.other += forEachPair(array, [&](const QUuid &fileId, const Value &words) {
        QList<WordTimestamp> list;
        list.reserve(static_cast<qsizetype>(words.size()));
        words.forEach([&](const Value &w) {
            if (auto word = wordFrom(w, leftOut.unknownInRecords))
                list.append(std::move(*word));
            else
                ++leftOut.words;
        });
        map.insert(fileId, std::move(list));
    });
    return map;
}

// The silences of the files in `media`, moved from file-relative to timeline seconds in media
// order; pairs of unknown files are skipped, and a later pair of a file replaces an earlier one.
template <typename Value>
std::optional<QList<SilenceRegion>>
silencesFrom(const Value &array, const QList<MediaFile> &media, ProjectState::LeftOut &leftOut)
{
    QHash<QUuid, QList<SilenceRegion>> perFile;
    leftOut.other += forEachPair(array, [&](const QUuid &fileId, const Value &silences) {
        QList<SilenceRegion> list;
        silences.forEach([&](const Value &s) {
            if (auto silence = silenceFrom(s, leftOut.unknownInRecords))
                list.append(*silence);
            else
                ++leftOut.silences;
        });
        perFile.insert(fileId, std::move(list));
    });
    if (perFile.isEmpty())
        return std::nullopt;
    QList<SilenceRegion> timeline;
    double offset = 0;
    for (const MediaFile &file : media) {
        for (const SilenceRegion &s : perFile.value(file.id))
            timeline.append({s.id, s.startTime + offset, s.endTime + offset});
        offset += file.duration;
    }
    return timeline;
}

template <typename Value> ProjectState stateFrom(const Value &doc)
{
    ProjectState state;

    ProjectState::LeftOut &leftOut = state.leftOut;
    const auto id = doc.member("id");
    if (!id || !id->isString())
        state.id = QUuid::createUuid();
    else
        state.id = uuidFrom(id);
    // The next write would give the project another id.
    if (id && !id->isNull() && (!id->isString() || !state.id))
        ++leftOut.fields;

    if (const auto version = doc.member("version");
        version && version->isString() && isNewerFormat(version->string()))
        state.newerVersion = qtString(version->string());
    state.unknownMembers = unknownMembersOf(doc, kDocumentKeys, leftOut);
    // A list present but of the wrong shape is left out whole.
    const auto leftOutWhole = [&leftOut](const auto &list, int &count) {
        if (!list)
            return;
        if (list->isArray())
            count += static_cast<int>(list->size());
        else
            ++leftOut.other;
    };

    const auto media = doc.member("mediaFiles");
    if (isArrayOfObjects(media)) {
        // An id names one file: a record repeating it is damage, and taken as a file of its own
        // each would bring the silences and words of that id once more.
        QSet<QUuid> ids;
        media->forEach([&state, &ids](const Value &m) {
            auto file = mediaFrom(m);
            if (!file || ids.contains(file->id)) {
                ++state.leftOut.mediaFiles;
                return;
            }
            ids.insert(file->id);
            UnknownMembers unknown = unknownMembersOf(m, kMediaKeys, state.leftOut);
            if (!unknown.isEmpty())
                state.unknownMediaMembers.insert(file->id, std::move(unknown));
            state.mediaFiles.append(std::move(*file));
        });
    } else {
        leftOutWhole(media, leftOut.mediaFiles);
    }

    const auto transcriptions = doc.member("transcriptions");
    if (transcriptions && transcriptions->isArray())
        state.transcriptions = transcriptionsFrom(*transcriptions, leftOut);
    else if (transcriptions)
        ++leftOut.other;

    const auto isBool = [](const Value &v) { return v.isBool(); };
    const auto isString = [](const Value &v) { return v.isString(); };
    const auto isNumber = [](const Value &v) {
        return numberFrom(std::optional<Value>(v)).has_value();
    };
    const auto isInteger = [](const Value &v) { return v.exactInteger().has_value(); };
    const auto autoSkip = doc.member("isAutoSkipEnabled");
    state.isAutoSkipEnabled = autoSkip && autoSkip->isBool() ? autoSkip->boolean() : true;
    state.cutBufferFramesBefore =
        heldToRange(exactIntegerAt(doc, "cutBufferFramesBefore"), kPaddingFrames, leftOut)
            .value_or(0);
    state.cutBufferFramesAfter =
        heldToRange(exactIntegerAt(doc, "cutBufferFramesAfter"), kPaddingFrames, leftOut)
            .value_or(0);
    state.removeBlipsDuration =
        heldToRange(numberAt(doc, "removeBlipsDuration"), kBlipsSeconds, leftOut).value_or(0);
    state.minKeepDuration =
        heldToRange(numberAt(doc, "minKeepDuration"), kMinKeepSeconds, leftOut).value_or(0);
    leftOut.fields += isUnusable(autoSkip, isBool) +
                      isUnusable(doc.member("cutBufferFramesBefore"), isInteger) +
                      isUnusable(doc.member("cutBufferFramesAfter"), isInteger) +
                      isUnusable(doc.member("transcriptionId"), isString) +
                      isUnusable(doc.member("publishedTranscriptionId"), isString) +
                      isUnusable(doc.member("silenceThreshold"), isNumber) +
                      isUnusable(doc.member("minSilenceDuration"), isNumber) +
                      isUnusable(doc.member("removeBlipsDuration"), isNumber) +
                      isUnusable(doc.member("minKeepDuration"), isNumber) +
                      isUnusable(doc.member("createdDate"), isNumber);
    if (const auto created = numberAt(doc, "createdDate")) {
        const QDateTime date = dateFromReferenceSeconds(*created);
        if (date.isValid())
            state.createdDate = date;
        else
            ++leftOut.fields;
    }

    const auto regions = doc.member("aiEditRegions");
    if (isArrayOfObjects(regions)) {
        QList<RepetitionRegion> list;
        list.reserve(static_cast<qsizetype>(regions->size()));
        regions->forEach([&list, &leftOut](const Value &r) {
            if (auto region = regionFrom(r, leftOut.unknownInRecords))
                list.append(std::move(*region));
            else
                ++leftOut.cuts;
        });
        state.aiEditRegions = std::move(list);
    } else {
        leftOutWhole(regions, leftOut.cuts);
    }

    const auto restored = doc.member("restoredSpans");
    if (isArrayOfObjects(restored)) {
        restored->forEach([&state, &leftOut](const Value &r) {
            if (auto span = restoredFrom(r, leftOut.unknownInRecords))
                state.restoredSpans.append(*span);
            else
                ++leftOut.cuts;
        });
    } else {
        leftOutWhole(restored, leftOut.cuts);
    }

    state.transcriptionId = stringAt(doc, "transcriptionId");
    state.publishedTranscriptionId = stringAt(doc, "publishedTranscriptionId");

    const auto silences = doc.member("silenceRegionsPerFile");
    if (silences && silences->isArray())
        state.silenceRegions = silencesFrom(*silences, state.mediaFiles, leftOut);
    else if (silences)
        ++leftOut.other;
    if (state.silenceRegions) {
        state.silenceThreshold =
            heldToRange(numberAt(doc, "silenceThreshold"), kThresholdDecibels, leftOut);
        state.minimumSilenceDuration =
            heldToRange(numberAt(doc, "minSilenceDuration"), kMinSilenceSeconds, leftOut);
    }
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
    d.version = state.newerVersion.value_or(d.version);
    d.createdDate = state.createdDate.value_or(now);
    d.modifiedDate = now;

    d.mediaFiles.reserve(state.mediaFiles.size());
    for (const MediaFile &m : state.mediaFiles) {
        d.mediaFiles.append({m.id, m.url, m.name, m.duration, m.isVideo, m.creationDate, m.recorded,
                             m.facts, state.unknownMediaMembers.value(m.id)});
    }

    if (state.aiEditRegions) {
        d.aiEditRegions.reserve(state.aiEditRegions->size());
        for (const RepetitionRegion &r : *state.aiEditRegions)
            d.aiEditRegions.append({r.id, r.startTime, r.endTime, r.reason, r.confidence});
    }
    d.restoredSpans = state.restoredSpans;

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

    if (state.silenceRegions && !state.mediaFiles.isEmpty()) {
        // Each silence goes to the file it starts in; detection never lets one cross a file.
        QList<QList<SilenceRegionData>> perFile(state.mediaFiles.size());
        QList<double> offsets;
        offsets.reserve(state.mediaFiles.size());
        double offset = 0;
        for (const MediaFile &m : state.mediaFiles) {
            offsets.append(offset);
            offset += m.duration;
        }
        for (const SilenceRegion &s : *state.silenceRegions) {
            const auto after = std::upper_bound(offsets.cbegin(), offsets.cend(), s.startTime);
            const qsizetype index = std::max<qsizetype>(0, (after - offsets.cbegin()) - 1);
            perFile[index].append({s.id, s.startTime - offsets[index], s.endTime - offsets[index]});
        }
        for (qsizetype i = 0; i < perFile.size(); ++i) {
            if (!perFile[i].isEmpty())
                d.silenceRegionsPerFile.append({state.mediaFiles[i].id, std::move(perFile[i])});
        }
    }

    d.transcriptionId = state.transcriptionId;
    d.publishedTranscriptionId = state.publishedTranscriptionId;
    d.silenceThreshold = state.silenceThreshold.value_or(d.silenceThreshold);
    d.minSilenceDuration = state.minimumSilenceDuration.value_or(d.minSilenceDuration);
    d.isAutoSkipEnabled = state.isAutoSkipEnabled;
    d.cutBufferFramesBefore = state.cutBufferFramesBefore;
    d.cutBufferFramesAfter = state.cutBufferFramesAfter;
    d.removeBlipsDuration = state.removeBlipsDuration;
    d.minKeepDuration = state.minKeepDuration;
    d.unknownMembers = state.unknownMembers;
    return d;
}

Result<QByteArray> serializeProject(const ProjectData &data)
{
    try {
        DocumentBuilder builder;
        const OrderedJson doc = builder.document(data);
        if (builder.sawNonFinite())
            return fail(QStringLiteral("The project holds a number that cannot be written."));
        std::string text = doc.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + '\n';
        builder.putVerbatimMembers(text);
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
    // A short document stays in the file's buffer until it is flushed, and commit() ignores a
    // failed flush: it would put an empty file in place of the project and report success.
    // Every step is checked before the rename, and a failed one leaves the earlier file alone.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return failure(reason);
    }
    if (!file.commit())
        return failure(file.errorString());
    return {};
}

namespace {

// The parser of every read, kept for the life of the process. Its buffers grow to the largest
// document read and are never given back: a two-hour project's take some 50 MB of address space,
// and allocated afresh for each open they cost more time than the parse (the pages are new each
// time) and left the heap fragmented behind the project built meanwhile.
struct SharedParser
{
    std::mutex mutex;
    simdjson::dom::parser parser;
};

// Never destroyed: a read still running on a pool thread as the process ends may hold it.
SharedParser &sharedParser()
{
    static SharedParser *const shared = new SharedParser;
    return *shared;
}

} // namespace

// Either parser's document: simdjson's tape, or the general parser's tree when simdjson
// refused the text. A tape of the shared parser holds it until the records are built; a parse
// that finds it taken brings a parser of its own.
struct ParsedProject::Parsed
{
    std::unique_lock<std::mutex> shared;
    std::optional<simdjson::dom::parser> own;
    simdjson::dom::element root;
    TapeNumbers numbers;
    std::optional<Json> tree;
};

ParsedProject::ParsedProject(std::unique_ptr<Parsed> parsed) : m_parsed(std::move(parsed)) {}
ParsedProject::ParsedProject(ParsedProject &&) noexcept = default;
ParsedProject &ParsedProject::operator=(ParsedProject &&) noexcept = default;
ParsedProject::~ParsedProject() = default;

// Builds the general parser's tree of a text in which each number kept as written stands as a
// null: the nulls are counted as they come, and those standing
// for a number become it. The parser's own callback would do the same, but it scans the
// enclosing container after every object it ends, which makes a long list quadratic to read.
class VerbatimNumberReader
{
public:
    VerbatimNumberReader(Json &tree, const std::vector<VerbatimNumber> &numbers)
        : m_dom(tree, false), m_numbers(numbers)
    {}

    bool null()
    {
        const qsizetype ordinal = m_nulls++;
        if (m_next == m_numbers.size() || m_numbers[m_next].nullOrdinal != ordinal)
            return m_dom.null();
        const std::string_view number = m_numbers[m_next++].text;
        Json::binary_t text(Json::binary_t::container_type(number.cbegin(), number.cend()));
        return m_dom.binary(text);
    }
    bool boolean(bool value) { return m_dom.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return m_dom.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return m_dom.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t &text)
    {
        return m_dom.number_float(value, text);
    }
    bool string(Json::string_t &value) { return m_dom.string(value); }
    bool binary(Json::binary_t &value) { return m_dom.binary(value); }
    bool start_object(std::size_t size) { return m_dom.start_object(size); }
    bool key(Json::string_t &name) { return m_dom.key(name); }
    bool end_object() { return m_dom.end_object(); }
    bool start_array(std::size_t size) { return m_dom.start_array(size); }
    bool end_array() { return m_dom.end_array(); }
    template <typename Exception>
    bool parse_error(std::size_t at, const std::string &token, const Exception &error)
    {
        return m_dom.parse_error(at, token, error);
    }

private:
    // The library's own builder of the tree, which its parse without a callback uses.
    nlohmann::detail::json_sax_dom_parser<Json> m_dom;
    const std::vector<VerbatimNumber> &m_numbers;
    size_t m_next = 0;
    qsizetype m_nulls = 0;
};

// `padded`: the bytes' allocation holds the parser's padding after them, and they are parsed in
// place instead of being copied into a padded buffer of the parser's own.
static Result<ParsedProject> parseJson(const QByteArray &bytes, bool padded)
{
    auto parsed = std::make_unique<ParsedProject::Parsed>();
    SharedParser &shared = sharedParser();
    parsed->shared = std::unique_lock<std::mutex>(shared.mutex, std::try_to_lock);
    simdjson::dom::parser &parser =
        parsed->shared.owns_lock() ? shared.parser : parsed->own.emplace();
    if (parser.parse(bytes.constData(), static_cast<size_t>(bytes.size()), !padded)
            .get(parsed->root) == simdjson::SUCCESS) {
        if (!parsed->root.is_object())
            return fail(QString::fromLatin1(kInvalidProjectFileFormat));
        return ParsedProject(std::move(parsed));
    }
    try {
        const std::string_view json(bytes.constData(), static_cast<size_t>(bytes.size()));
        const std::vector<VerbatimNumber> numbers = verbatimNumbersIn(json);
        // A number is only ever a value; its string stand-in would be taken for a member's name
        // and open a text that is no JSON.
        if (std::any_of(numbers.cbegin(), numbers.cend(), [json](const VerbatimNumber &number) {
                return standsAsName(json, number);
            }))
            return fail(QString::fromLatin1(kInvalidProjectFileFormat));
        if (!numbers.empty()) {
            TapeNumbers &kept = parsed->numbers;
            kept.stem = placeholderStem();
            kept.texts.reserve(numbers.size());
            QByteArray text = withNumbersReplaced(json, numbers, [&](size_t i) {
                kept.texts.emplace_back(numbers[i].text);
                return QByteArray::fromStdString('"' + kept.stem + std::to_string(i) + '"');
            });
            text.reserve(text.size() + static_cast<qsizetype>(simdjson::SIMDJSON_PADDING));
            if (parser.parse(text.constData(), static_cast<size_t>(text.size()), false)
                    .get(parsed->root) == simdjson::SUCCESS) {
                if (!parsed->root.is_object())
                    return fail(QString::fromLatin1(kInvalidProjectFileFormat));
                return ParsedProject(std::move(parsed));
            }
            kept = {};
        }
        parsed->shared = {};
        Json tree;
        if (numbers.empty()) {
            tree = Json::parse(bytes.cbegin(), bytes.cend(), nullptr, false);
        } else {
            const QByteArray text = withNumbersReplaced(
                json, numbers, [](size_t) { return QByteArrayLiteral("null"); });
            VerbatimNumberReader reader(tree, numbers);
            if (!Json::sax_parse(text.cbegin(), text.cend(), &reader))
                return fail(QString::fromLatin1(kInvalidProjectFileFormat));
        }
        if (tree.is_discarded() || !tree.is_object())
            return fail(QString::fromLatin1(kInvalidProjectFileFormat));
        parsed->tree = std::move(tree);
        return ParsedProject(std::move(parsed));
    } catch (const std::exception &) {
        return fail(QString::fromLatin1(kInvalidProjectFileFormat));
    }
}

Result<ParsedProject> parseProjectJson(const QByteArray &bytes)
{
    return parseJson(bytes, false);
}

Result<ProjectState> buildProjectState(const ParsedProject &parsed)
{
    try {
        const ParsedProject::Parsed &document = parsed.parsed();
        if (document.tree)
            return stateFrom(TreeValue(*document.tree));
        return stateFrom(
            TapeValue(document.root, document.numbers.texts.empty() ? nullptr : &document.numbers));
    } catch (const std::exception &) {
        return fail(QString::fromLatin1(kInvalidProjectFileFormat));
    }
}

Result<ProjectState> parseProject(const QByteArray &bytes)
{
    const Result<ParsedProject> parsed = parseProjectJson(bytes);
    if (!parsed)
        return fail(parsed.error());
    return buildProjectState(*parsed);
}

// The open of a long project pays for the hash: a fast one that tells apart accidental
// changes is enough, and nobody forges a project file against it.
ProjectFileStamp stampOf(const QByteArray &bytes)
{
    return {bytes.size(), qHashBits(bytes.constData(), static_cast<size_t>(bytes.size()))};
}

// The whole file, or why it could not be read.
static Result<QByteArray> readWholeFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return fail(QStringLiteral("Could not read %1: %2")
                        .arg(QDir::toNativeSeparators(path), file.errorString()));
    }
    // With the parser's padding after the text, so that it reads the bytes where they are
    // instead of copying 4 MB into a padded buffer of its own.
    QByteArray bytes;
    const qint64 size = file.size();
    bytes.reserve(size + static_cast<qint64>(simdjson::SIMDJSON_PADDING));
    bytes.resize(size);
    const qint64 read = size > 0 ? file.read(bytes.data(), size) : 0;
    if (read >= 0) {
        bytes.resize(read);
        // A file that grew meanwhile is read to its end.
        if (read == size)
            bytes.append(file.readAll());
    }
    if (read < 0 || file.error() != QFileDevice::NoError) {
        return fail(QStringLiteral("Could not read %1: %2")
                        .arg(QDir::toNativeSeparators(path), file.errorString()));
    }
    // Moves the bytes only when the file grew while it was read.
    bytes.reserve(bytes.size() + static_cast<qsizetype>(simdjson::SIMDJSON_PADDING));
    return bytes;
}

Result<std::optional<ProjectFileStamp>> stampProjectFile(const QString &path)
{
    if (!QFile::exists(path))
        return std::optional<ProjectFileStamp>();
    const Result<QByteArray> bytes = readWholeFile(path);
    if (!bytes)
        return fail(bytes.error());
    return std::optional<ProjectFileStamp>(stampOf(*bytes));
}

Result<ProjectState> readProjectFile(const QString &path, ProjectFileStamp *stamp)
{
    const Result<QByteArray> bytes = readWholeFile(path);
    if (!bytes)
        return fail(bytes.error());
    if (stamp)
        *stamp = stampOf(*bytes);
    const Result<ParsedProject> parsed = parseJson(*bytes, true);
    if (!parsed)
        return fail(parsed.error());
    return buildProjectState(*parsed);
}

} // namespace vellora
