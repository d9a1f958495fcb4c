#include "media/ff/media_length.h"

#include "media/ff/ff_error.h"
#include "media/ff/stream_claims.h"

#include <QByteArray>
#include <QFile>

extern "C" {
#include <libavutil/crc.h>
}

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <set>

namespace vellora::ff {

namespace {

// A claim within this of the data's end is the data's end: the claim is the more exact one
// (it knows the encoder's padding), and the last packet's duration is a guess.
constexpr double kAgreeSeconds = 0.05;
// Where no reader knows the container, its streams' own lengths test its claim.
constexpr double kSlackFactor = 1.05;
constexpr double kSlackSeconds = 2;
constexpr double kShortSlackSeconds = 0.5;

// Reads a file at arbitrary offsets through a window, so walks from header to header touch
// the disk once per window, not once per header.
class FileWindow
{
public:
    explicit FileWindow(const QString &path) : m_file(path)
    {
        if (m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            m_size = m_file.size();
    }

    int64_t size() const { return m_size; }

    // How much one read from the disk takes in: small where a walk hops over large elements,
    // large where it steps through small ones.
    void setWindow(int64_t bytes) { m_windowBytes = bytes; }

    // The `n` bytes at `offset`; false when they run past the end of the file.
    bool read(int64_t offset, void *out, int64_t n)
    {
        if (!hold(offset, n))
            return false;
        std::memcpy(out, m_window.constData() + (offset - m_start), static_cast<size_t>(n));
        return true;
    }

    // Where `pattern` next begins at or after `from` and before `to`; nullopt where it does
    // not. Searches the window in place, so a search from every byte of damage reads each
    // byte once.
    std::optional<int64_t> find(QByteArrayView pattern, int64_t from, int64_t to)
    {
        to = std::min(to, m_size);
        while (from >= 0 && from + pattern.size() <= to) {
            const int64_t n =
                std::min(to - from, std::max<int64_t>(m_windowBytes, 2 * pattern.size()));
            if (!hold(from, n))
                return std::nullopt;
            const qsizetype found =
                QByteArrayView(m_window).sliced(from - m_start, n).indexOf(pattern);
            if (found >= 0)
                return from + found;
            from += n - pattern.size() + 1;
        }
        return std::nullopt;
    }

    QByteArray bytes(int64_t offset, int64_t n)
    {
        QByteArray out(static_cast<qsizetype>(std::max<int64_t>(0, n)), '\0');
        return read(offset, out.data(), n) ? out : QByteArray();
    }

private:
    // Brings the `n` bytes at `offset` into the window; false when they run past the end.
    bool hold(int64_t offset, int64_t n)
    {
        if (offset < 0 || n < 0 || offset + n > m_size)
            return false;
        if (offset < m_start || offset + n > m_start + m_window.size()) {
            if (!m_file.seek(offset))
                return false;
            m_window = m_file.read(std::max(n, m_windowBytes));
            m_start = offset;
        }
        return m_window.size() >= n + (offset - m_start);
    }

    QFile m_file;
    int64_t m_size = 0;
    int64_t m_windowBytes = 4096;
    QByteArray m_window;
    int64_t m_start = 0;
};

uint32_t bigEndian(const uint8_t *p, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

uint32_t littleEndian32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool isTimelineStream(const AVStream *stream)
{
    return stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO || isRealVideo(stream);
}

double fileStartSeconds(const AVFormatContext *ctx)
{
    return ctx->start_time != AV_NOPTS_VALUE ? static_cast<double>(ctx->start_time) / AV_TIME_BASE
                                             : 0;
}

double streamStartSeconds(const AVFormatContext *ctx, const AVStream *stream)
{
    if (stream->start_time != AV_NOPTS_VALUE)
        return static_cast<double>(stream->start_time) * av_q2d(stream->time_base);
    return fileStartSeconds(ctx);
}

// What the data holds: the end of its last whole sample, in seconds of the file's own clock,
// per stream where the reader tells streams apart.
struct DataEnd
{
    double end = 0;
    std::map<int, double> streamEnds;
    // How far before `end` the data may end: the last block's length is a guess where the
    // container states none.
    double uncertain = 0;
    // The container's claim is where its clock ends, not a span from the first sample
    // (Matroska's segment duration): a file that starts late claims its start as well.
    bool claimIsEndTime = false;
    // Seconds the container's claim counts that the decoder drops: the encoder's delay and
    // padding, where the claim is the length of whole frames.
    double claimPadding = 0;
    // The container's claim rests on a field its data contradicts: it states nothing.
    bool claimUnfounded = false;
    // The bytes of each stream's samples, where an index counts them all.
    std::map<int, int64_t> streamBytes;
};

using DataEndResult = Result<std::optional<DataEnd>>;

DataEnd endFromStreams(const std::map<int, double> &ends)
{
    DataEnd data;
    data.streamEnds = ends;
    data.end = -INFINITY;
    for (const auto &[index, end] : ends)
        data.end = std::max(data.end, end);
    return data;
}

// ---- MP4 and QuickTime ----

// The index (the movie box) must hold its tracks whole: cut, their sample tables are partial,
// and FFmpeg reads what is left as tracks that point nowhere or say nothing. What follows the
// tracks in it (the user data FFmpeg writes last) may be cut.
Result<void> checkMovieBox(FileWindow &file)
{
    // The box at `at`: its type, and where its data begins and it ends; nullopt where the file
    // ends inside its header.
    struct Box
    {
        uint8_t type[4] = {};
        int64_t data = 0;
        int64_t end = 0;
    };
    auto readBox = [&](int64_t at) -> std::optional<Box> {
        uint8_t head[16];
        if (!file.read(at, head, 8))
            return std::nullopt;
        Box box;
        std::memcpy(box.type, head + 4, 4);
        uint64_t size = bigEndian(head, 4);
        box.data = at + 8;
        if (size == 1) {
            if (!file.read(at, head, 16))
                return std::nullopt;
            size = uint64_t(bigEndian(head + 8, 4)) << 32 | bigEndian(head + 12, 4);
            box.data = at + 16;
        } else if (size == 0) {
            size = static_cast<uint64_t>(file.size() - at);
        }
        box.end = size < 8 ? -1 : at + int64_t(std::min<uint64_t>(size, INT64_MAX / 2));
        return box;
    };
    auto cutShort = [&](int64_t end) {
        return fail(QStringLiteral("The file's index is cut short at byte %1 of %2")
                        .arg(file.size())
                        .arg(end));
    };
    // Every box before the index is stepped over, however many: each takes 8 bytes at least.
    for (int64_t at = 0; at + 8 <= file.size();) {
        const auto box = readBox(at);
        if (!box || box->end < 0)
            break;
        if (std::memcmp(box->type, "moov", 4) == 0 && box->end > file.size()) {
            // Fewer bytes than a track's header and track header take cannot have held one.
            constexpr int64_t kSmallestTrack = 8 + 92;
            for (int64_t child = box->data;;) {
                const auto part = child < file.size() ? readBox(child) : std::nullopt;
                if (!part || part->end < 0)
                    return box->end - child < kSmallestTrack ? Result<void>() : cutShort(box->end);
                if (part->end > file.size()) {
                    const bool track = std::memcmp(part->type, "trak", 4) == 0 ||
                                       std::memcmp(part->type, "mvhd", 4) == 0 ||
                                       std::memcmp(part->type, "mvex", 4) == 0;
                    return track ? cutShort(box->end) : Result<void>();
                }
                child = part->end;
            }
        }
        if (box->end > file.size())
            break;
        at = box->end;
    }
    return {};
}

// Each stream's samples are found through the index: the data ends at the first sample whose
// bytes lie past the end of the file.
DataEndResult movieDataEnd(AVFormatContext *ctx, FileWindow &file)
{
    if (auto whole = checkMovieBox(file); !whole)
        return fail(whole.error());
    std::map<int, double> ends;
    std::map<int, int64_t> bytes;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        AVStream *stream = ctx->streams[i];
        if (!isTimelineStream(stream))
            continue;
        const int entries = avformat_index_get_entries_count(stream);
        if (entries <= 0)
            continue;
        const double base = av_q2d(stream->time_base);
        const AVIndexEntry *first = avformat_index_get_entry(stream, 0);
        // Where the first sample the file no longer holds would begin.
        std::optional<double> cutAt;
        int64_t held = 0;
        for (int e = 0; e < entries; ++e) {
            const AVIndexEntry *entry = avformat_index_get_entry(stream, e);
            if (entry && entry->pos + std::max(0, entry->size) > file.size()) {
                cutAt = static_cast<double>(entry->timestamp) * base;
                break;
            }
            held += entry ? std::max(0, entry->size) : 0;
        }
        bytes[int(i)] = held;
        double end = cutAt.value_or(0);
        if (!cutAt) {
            // Whole: the stream's stated length, else the last sample and one more step.
            if (stream->duration > 0 && first) {
                // From where the stream starts: its first entries may be the encoder's lead-in,
                // which the edit list drops.
                const int64_t from =
                    stream->start_time != AV_NOPTS_VALUE ? stream->start_time : first->timestamp;
                end = static_cast<double>(from + stream->duration) * base;
            } else {
                const AVIndexEntry *last = avformat_index_get_entry(stream, entries - 1);
                const AVIndexEntry *before =
                    entries > 1 ? avformat_index_get_entry(stream, entries - 2) : last;
                end = static_cast<double>(2 * last->timestamp - before->timestamp) * base;
            }
        }
        ends[int(i)] = end;
    }
    if (ends.empty())
        return std::optional<DataEnd>();
    DataEnd data = endFromStreams(ends);
    data.streamBytes = std::move(bytes);
    return std::optional<DataEnd>(data);
}

// ---- Matroska and WebM ----

namespace ebml {

constexpr uint32_t kHeader = 0x1A45DFA3;
constexpr uint32_t kSegment = 0x18538067;
constexpr uint32_t kCluster = 0x1F43B675;
constexpr uint32_t kTimecode = 0xE7;
constexpr uint32_t kSimpleBlock = 0xA3;
constexpr uint32_t kBlockGroup = 0xA0;
constexpr uint32_t kBlock = 0xA1;
constexpr uint32_t kBlockDuration = 0x9B;
constexpr uint64_t kUnknownSize = ~uint64_t(0);

bool isTopLevel(uint32_t id)
{
    switch (id) {
    case kCluster:
    case 0x1C53BB6B: // Cues
    case 0x1254C367: // Tags
    case 0x114D9B74: // SeekHead
    case 0x1549A966: // Info
    case 0x1654AE6B: // Tracks
    case 0x1043A770: // Chapters
    case 0x1941A469: // Attachments
    case kSegment:
    case kHeader:
        return true;
    default:
        return false;
    }
}

struct Element
{
    uint32_t id = 0;
    uint64_t size = 0;
    // Offset of the element's data.
    int64_t data = 0;

    bool unknownSize() const { return size == kUnknownSize; }
    int64_t end(int64_t fileSize) const
    {
        return unknownSize() || size > uint64_t(fileSize) ? INT64_MAX : data + int64_t(size);
    }
};

// The variable-length number at `at`: its length in bytes, 0 when it has none.
int vintLength(uint8_t first)
{
    for (int length = 1; length <= 8; ++length) {
        if (first & (0x80 >> (length - 1)))
            return length;
    }
    return 0;
}

std::optional<Element> readElement(FileWindow &file, int64_t at)
{
    uint8_t bytes[12];
    if (!file.read(at, bytes, 1))
        return std::nullopt;
    const int idLength = vintLength(bytes[0]);
    if (idLength < 1 || idLength > 4 || !file.read(at, bytes, idLength + 1))
        return std::nullopt;
    Element element;
    element.id = bigEndian(bytes, idLength);
    const int sizeLength = vintLength(bytes[idLength]);
    if (sizeLength < 1 || !file.read(at + idLength, bytes, sizeLength))
        return std::nullopt;
    uint64_t size = bytes[0] & (0xFF >> sizeLength);
    bool allOnes = size == uint64_t(0xFF >> sizeLength);
    for (int i = 1; i < sizeLength; ++i) {
        size = (size << 8) | bytes[i];
        allOnes = allOnes && bytes[i] == 0xFF;
    }
    element.size = allOnes ? kUnknownSize : size;
    element.data = at + idLength + sizeLength;
    return element;
}

// A block's track number and time relative to its cluster.
std::optional<std::pair<uint64_t, int>> readBlockHead(FileWindow &file, int64_t at)
{
    uint8_t bytes[11];
    if (!file.read(at, bytes, 1))
        return std::nullopt;
    const int length = vintLength(bytes[0]);
    if (length < 1 || !file.read(at, bytes, length + 2))
        return std::nullopt;
    uint64_t track = bytes[0] & (0xFF >> length);
    for (int i = 1; i < length; ++i)
        track = (track << 8) | bytes[i];
    const auto relative = static_cast<int16_t>(uint16_t(bytes[length]) << 8 | bytes[length + 1]);
    return std::pair{track, int(relative)};
}

struct TrackEnd
{
    int64_t lastStart = INT64_MIN;
    int64_t previousStart = INT64_MIN;
    int64_t duration = 0;
};

// Walks the whole blocks of the cluster whose header is `cluster`; true when it had one.
bool readClusterBlocks(FileWindow &file,
                       const Element &cluster,
                       std::map<uint64_t, TrackEnd> &tracks)
{
    const int64_t end = std::min(cluster.end(file.size()), file.size());
    int64_t timecode = 0;
    bool found = false;
    auto noteBlock = [&](int64_t blockData, int64_t duration) {
        const auto head = readBlockHead(file, blockData);
        if (!head)
            return;
        TrackEnd &track = tracks[head->first];
        const int64_t start = timecode + head->second;
        if (start > track.lastStart) {
            track.previousStart = track.lastStart;
            track.lastStart = start;
            track.duration = duration;
        }
        found = true;
    };
    for (int64_t at = cluster.data; at < end;) {
        const auto child = readElement(file, at);
        if (!child || isTopLevel(child->id) || child->unknownSize())
            break;
        const int64_t childEnd =
            child->data + int64_t(std::min<uint64_t>(child->size, INT64_MAX / 4));
        // A block cut off by the end of the file was not written whole.
        if (childEnd > file.size())
            break;
        if (child->id == kTimecode && child->size <= 8) {
            uint8_t value[8];
            if (file.read(child->data, value, int64_t(child->size))) {
                int64_t tc = 0;
                for (uint64_t i = 0; i < child->size; ++i)
                    tc = (tc << 8) | value[i];
                timecode = tc;
            }
        } else if (child->id == kSimpleBlock) {
            noteBlock(child->data, 0);
        } else if (child->id == kBlockGroup) {
            int64_t block = -1;
            int64_t duration = 0;
            for (int64_t in = child->data; in < childEnd;) {
                const auto part = readElement(file, in);
                if (!part || part->unknownSize())
                    break;
                if (part->id == kBlock)
                    block = part->data;
                if (part->id == kBlockDuration && part->size <= 8) {
                    uint8_t value[8];
                    if (file.read(part->data, value, int64_t(part->size))) {
                        for (uint64_t i = 0; i < part->size; ++i)
                            duration = (duration << 8) | value[i];
                    }
                }
                in = part->data + int64_t(std::min<uint64_t>(part->size, INT64_MAX / 4));
            }
            if (block >= 0)
                noteBlock(block, duration);
        }
        at = childEnd;
    }
    return found;
}

// Where the cluster that starts at `at` ends: its size, or with an unknown size (live writers),
// the next top-level element.
int64_t clusterEnd(FileWindow &file, const Element &cluster)
{
    if (!cluster.unknownSize())
        return cluster.data + int64_t(std::min<uint64_t>(cluster.size, INT64_MAX / 4));
    int64_t at = cluster.data;
    while (at < file.size()) {
        const auto child = readElement(file, at);
        if (!child || isTopLevel(child->id) || child->unknownSize())
            return at;
        at = child->data + int64_t(std::min<uint64_t>(child->size, INT64_MAX / 4));
    }
    return file.size();
}

struct TrackEntry
{
    uint64_t number = 0;
    // 1: video, 2: audio.
    uint64_t type = 0;
};

uint64_t readUnsigned(FileWindow &file, const Element &element)
{
    uint8_t value[8];
    if (element.size > 8 || !file.read(element.data, value, int64_t(element.size)))
        return 0;
    uint64_t v = 0;
    for (uint64_t i = 0; i < element.size; ++i)
        v = (v << 8) | value[i];
    return v;
}

// The track entries of the segment, in the order they are written.
std::vector<TrackEntry> readTracks(FileWindow &file, const Element &segment, int64_t segmentEnd)
{
    constexpr uint32_t kTracks = 0x1654AE6B;
    constexpr uint32_t kTrackEntry = 0xAE;
    constexpr uint32_t kTrackNumber = 0xD7;
    constexpr uint32_t kTrackType = 0x83;
    std::vector<TrackEntry> entries;
    for (int64_t at = segment.data; at < segmentEnd;) {
        const auto element = readElement(file, at);
        if (!element || element->unknownSize() || element->id == kCluster)
            break;
        const int64_t end =
            element->data + int64_t(std::min<uint64_t>(element->size, INT64_MAX / 4));
        if (element->id == kTracks) {
            for (int64_t in = element->data; in < std::min(end, file.size());) {
                const auto entry = readElement(file, in);
                if (!entry || entry->unknownSize())
                    break;
                const int64_t entryEnd =
                    entry->data + int64_t(std::min<uint64_t>(entry->size, INT64_MAX / 4));
                if (entry->id == kTrackEntry) {
                    TrackEntry track;
                    for (int64_t field = entry->data; field < std::min(entryEnd, file.size());) {
                        const auto part = readElement(file, field);
                        if (!part || part->unknownSize())
                            break;
                        if (part->id == kTrackNumber)
                            track.number = readUnsigned(file, *part);
                        else if (part->id == kTrackType)
                            track.type = readUnsigned(file, *part);
                        field = part->data + int64_t(std::min<uint64_t>(part->size, INT64_MAX / 4));
                    }
                    entries.push_back(track);
                }
                in = entryEnd;
            }
            break;
        }
        at = end;
    }
    return entries;
}

// Where the last cluster the cues index begins; the cues are found through the seek head at
// the segment's start.
std::optional<int64_t> lastCuedCluster(FileWindow &file, const Element &segment, int64_t segmentEnd)
{
    constexpr uint32_t kSeekHead = 0x114D9B74;
    constexpr uint32_t kSeek = 0x4DBB;
    constexpr uint32_t kSeekId = 0x53AB;
    constexpr uint32_t kSeekPosition = 0x53AC;
    constexpr uint32_t kCues = 0x1C53BB6B;
    constexpr uint32_t kCuePoint = 0xBB;
    constexpr uint32_t kCueTrackPositions = 0xB7;
    constexpr uint32_t kCueClusterPosition = 0xF1;
    auto children = [&](const Element &parent, auto &&visit) {
        const int64_t end = std::min(parent.end(file.size()), segmentEnd);
        for (int64_t at = parent.data; at < end;) {
            const auto child = readElement(file, at);
            if (!child || child->unknownSize() || child->end(file.size()) > end)
                return;
            visit(*child);
            at = child->data + int64_t(child->size);
        }
    };
    const auto head = readElement(file, segment.data);
    if (!head || head->id != kSeekHead)
        return std::nullopt;
    std::optional<int64_t> cues;
    children(*head, [&](const Element &seek) {
        if (seek.id != kSeek)
            return;
        uint64_t id = 0;
        uint64_t position = 0;
        children(seek, [&](const Element &field) {
            if (field.id == kSeekId)
                id = readUnsigned(file, field);
            else if (field.id == kSeekPosition)
                position = readUnsigned(file, field);
        });
        if (id == kCues && position < uint64_t(segmentEnd))
            cues = segment.data + int64_t(position);
    });
    if (!cues)
        return std::nullopt;
    const auto cueList = readElement(file, *cues);
    if (!cueList || cueList->id != kCues || cueList->end(file.size()) > segmentEnd)
        return std::nullopt;
    file.setWindow(std::clamp<int64_t>(int64_t(cueList->size) + 16, 4096, 1 << 20));
    std::optional<int64_t> last;
    children(*cueList, [&](const Element &point) {
        if (point.id != kCuePoint)
            return;
        children(point, [&](const Element &positions) {
            if (positions.id != kCueTrackPositions)
                return;
            children(positions, [&](const Element &field) {
                if (field.id == kCueClusterPosition) {
                    const uint64_t position = readUnsigned(file, field);
                    if (position < uint64_t(segmentEnd))
                        last = std::max(last.value_or(0), segment.data + int64_t(position));
                }
            });
        });
    });
    file.setWindow(4096);
    return last;
}

} // namespace ebml

// Hops from cluster to cluster by their sizes, then reads the blocks of the last one that
// holds a whole block: its end is the data's end, whatever the segment's duration says and
// whether or not the writer could go back to state one.
DataEndResult matroskaDataEnd(AVFormatContext *ctx, FileWindow &file)
{
    using namespace ebml;
    const auto header = readElement(file, 0);
    if (!header || header->id != kHeader || header->unknownSize())
        return std::optional<DataEnd>();
    const auto segment = readElement(file, header->data + int64_t(header->size));
    if (!segment || segment->id != kSegment)
        return std::optional<DataEnd>();
    const int64_t segmentEnd = std::min(segment->end(file.size()), file.size());
    // A whole file's index (its cues) names its last indexed cluster; the walk starts there.
    // A file cut short has lost the index at its end, and a piped one never had it.
    int64_t from = segment->data;
    if (const auto cued = lastCuedCluster(file, *segment, segmentEnd)) {
        const auto cluster = readElement(file, *cued);
        if (cluster && cluster->id == kCluster)
            from = *cued;
    }
    auto forEachCluster = [&](auto &&visit) {
        for (int64_t at = from; at < segmentEnd;) {
            const auto element = readElement(file, at);
            if (!element)
                break;
            if (element->id == kCluster) {
                visit(*element);
                at = clusterEnd(file, *element);
                continue;
            }
            if (element->unknownSize() || element->end(file.size()) == INT64_MAX)
                break;
            at = element->data + int64_t(element->size);
        }
    };
    // Only the last clusters are kept to be read back from the end: a file may hold millions
    // without a block (five bytes each). Where none of them holds one, every cluster is read
    // on a second pass instead.
    constexpr size_t kKeptClusters = 16;
    std::deque<Element> clusters;
    bool dropped = false;
    forEachCluster([&](const Element &cluster) {
        clusters.push_back(cluster);
        if (clusters.size() > kKeptClusters) {
            clusters.pop_front();
            dropped = true;
        }
    });

    std::map<uint64_t, TrackEnd> tracks;
    bool found = false;
    for (auto cluster = clusters.rbegin(); cluster != clusters.rend() && !found; ++cluster)
        found = readClusterBlocks(file, *cluster, tracks);
    if (!found && dropped)
        forEachCluster([&](const Element &cluster) { readClusterBlocks(file, cluster, tracks); });
    if (ctx->nb_streams == 0)
        return std::optional<DataEnd>();
    // Block times count in the segment's timecode scale, which is every stream's time base.
    const double base = av_q2d(ctx->streams[0]->time_base);
    // FFmpeg makes a stream of each track entry in order; where it left one out, the tracks
    // cannot be told apart, and the end of every picture or sound track counts.
    const std::vector<TrackEntry> entries = readTracks(file, *segment, segmentEnd);
    const bool inOrder = entries.size() == ctx->nb_streams;
    std::map<int, double> ends;
    double anyEnd = -INFINITY;
    double uncertain = 0;
    for (size_t k = 0; k < entries.size(); ++k) {
        const auto track = tracks.find(entries[k].number);
        if (track == tracks.end() || (entries[k].type != 1 && entries[k].type != 2))
            continue;
        const TrackEnd &t = track->second;
        int64_t step = t.duration;
        if (step <= 0 && t.previousStart != INT64_MIN)
            step = t.lastStart - t.previousStart;
        const double end = static_cast<double>(t.lastStart + std::max<int64_t>(0, step)) * base;
        if (t.duration <= 0)
            uncertain = std::max(uncertain, static_cast<double>(std::max<int64_t>(0, step)) * base);
        anyEnd = std::max(anyEnd, end);
        if (inOrder && isTimelineStream(ctx->streams[k]))
            ends[int(k)] = end;
    }
    if (!std::isfinite(anyEnd)) {
        // Clusters, but not one whole block of sound or picture in them: nothing to decode.
        if (!clusters.empty())
            return std::optional<DataEnd>(DataEnd{});
        return std::optional<DataEnd>();
    }
    DataEnd data = ends.empty() ? DataEnd{} : endFromStreams(ends);
    data.end = anyEnd;
    data.uncertain = uncertain;
    data.claimIsEndTime = true;
    return std::optional<DataEnd>(data);
}

// ---- Ogg ----

namespace ogg {

constexpr int kHeaderBytes = 27;
constexpr int64_t kLargestPage = kHeaderBytes + 255 + 255 * 255;

struct Page
{
    uint8_t flags = 0;
    int64_t granule = -1;
    uint32_t serial = 0;
    int64_t end = 0;
    int64_t body = 0;
};

std::optional<Page> readPage(FileWindow &file, int64_t at)
{
    uint8_t head[kHeaderBytes + 255];
    if (!file.read(at, head, kHeaderBytes) || std::memcmp(head, "OggS", 4) != 0 || head[4] != 0)
        return std::nullopt;
    const int segments = head[26];
    if (!file.read(at + kHeaderBytes, head + kHeaderBytes, segments))
        return std::nullopt;
    Page page;
    page.flags = head[5];
    uint64_t granule = 0;
    for (int i = 7; i >= 0; --i)
        granule = (granule << 8) | head[6 + i];
    page.granule = static_cast<int64_t>(granule);
    page.serial = littleEndian32(head + 14);
    page.body = at + kHeaderBytes + segments;
    page.end = page.body;
    for (int i = 0; i < segments; ++i)
        page.end += head[kHeaderBytes + i];
    return page;
}

// The rate of a stream's granule positions and the samples to drop at its start, from the first
// packet of its first page; nullopt for a stream whose granules are no sample count (video).
std::optional<std::pair<double, int64_t>> granuleClock(const QByteArray &packet)
{
    const auto *p = reinterpret_cast<const uint8_t *>(packet.constData());
    if (packet.startsWith("OpusHead") && packet.size() >= 12)
        return std::pair{48000.0, int64_t(p[10] | p[11] << 8)};
    if (packet.startsWith("\x01vorbis") && packet.size() >= 16)
        return std::pair{double(littleEndian32(p + 12)), int64_t(0)};
    if (packet.startsWith("\x7F"
                          "FLAC") &&
        packet.size() >= 30)
        return std::pair{double(uint32_t(p[27]) << 12 | uint32_t(p[28]) << 4 | p[29] >> 4),
                         int64_t(0)};
    if (packet.startsWith("Speex   ") && packet.size() >= 40)
        return std::pair{double(littleEndian32(p + 36)), int64_t(0)};
    return std::nullopt;
}

// The length of a chained file: the links one after another, each as long as its longest
// audio stream.
std::optional<double> chainLength(FileWindow &file)
{
    file.setWindow(1 << 18);
    double total = 0;
    struct Stream
    {
        double rate = 0;
        int64_t skip = 0;
        int64_t granule = -1;
    };
    std::map<uint32_t, Stream> link;
    bool inHeaders = false;
    auto closeLink = [&] {
        double longest = 0;
        for (const auto &[serial, s] : link) {
            if (s.rate > 0 && s.granule >= 0)
                longest = std::max(longest, double(s.granule - s.skip) / s.rate);
        }
        total += longest;
        link.clear();
    };
    int64_t at = 0;
    while (at + kHeaderBytes <= file.size()) {
        auto page = readPage(file, at);
        if (!page) {
            // Not a page here: a tag or damage; the next capture pattern, if any, goes on.
            const auto next = file.find("OggS", at + 1, at + 1 + kLargestPage);
            if (!next)
                break;
            at = *next;
            continue;
        }
        if (page->end > file.size())
            break;
        if (page->flags & 0x02) {
            if (!inHeaders && !link.empty())
                closeLink();
            inHeaders = true;
            const auto clock =
                granuleClock(file.bytes(page->body, std::min<int64_t>(64, page->end - page->body)));
            if (clock)
                link[page->serial] = Stream{clock->first, clock->second, -1};
        } else {
            inHeaders = false;
        }
        const auto stream = link.find(page->serial);
        if (stream != link.end() && page->granule >= 0)
            stream->second.granule = page->granule;
        at = page->end;
    }
    if (link.empty() && total <= 0)
        return std::nullopt;
    closeLink();
    return total;
}

} // namespace ogg

// FFmpeg reads an Ogg file's length from its last page, which is right for a whole file, a file
// cut short and a stream capture alike, but a chained file (recordings joined one after another)
// restarts its clock with each link. A last page of a stream the file did not start with is a
// later link: then the links are walked page by page and added up.
DataEndResult oggDataEnd(AVFormatContext *ctx, FileWindow &file)
{
    using namespace ogg;
    const int64_t tailStart = std::max<int64_t>(0, file.size() - kLargestPage - 128);
    const QByteArray tail = file.bytes(tailStart, file.size() - tailStart);
    std::optional<uint32_t> lastSerial;
    for (qsizetype at = tail.lastIndexOf("OggS"); at >= 0 && !lastSerial;
         at = at > 0 ? tail.lastIndexOf("OggS", at - 1) : -1) {
        const auto page = readPage(file, tailStart + at);
        if (page && page->end <= file.size())
            lastSerial = page->serial;
    }
    if (!lastSerial)
        return std::optional<DataEnd>();
    // The streams the file starts with: the pages that begin a stream, at its start.
    int64_t at = 0;
    for (;;) {
        const auto page = readPage(file, at);
        if (!page || !(page->flags & 0x02))
            break;
        if (page->serial == *lastSerial)
            return std::optional<DataEnd>();
        at = page->end;
    }
    const std::optional<double> chain = chainLength(file);
    if (!chain)
        return std::optional<DataEnd>();
    DataEnd data;
    data.end = fileStartSeconds(ctx) + *chain;
    return std::optional<DataEnd>(data);
}

// ---- WAVE, RF64, AIFF and AVI ----

// Where the audio of a chunked file whose data chunk begins at `dataStart` and claims
// `claimedBytes` ends: the claim where the file holds it, else the whole blocks the file holds.
DataEndResult
heldAudioChunk(AVFormatContext *ctx, FileWindow &file, int64_t dataStart, uint64_t claimedBytes)
{
    if (dataStart + int64_t(std::min<uint64_t>(claimedBytes, INT64_MAX / 2)) <= file.size())
        return std::optional<DataEnd>();
    const int audio = av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (audio < 0)
        return std::optional<DataEnd>();
    AVCodecParameters *par = ctx->streams[audio]->codecpar;
    // Samples per block: one for PCM, a block's worth for ADPCM and the like.
    const int samples =
        par->block_align > 0 ? av_get_audio_frame_duration2(par, par->block_align) : 0;
    if (samples <= 0 || par->sample_rate <= 0)
        return std::optional<DataEnd>();
    const int64_t blocks = std::max<int64_t>(0, file.size() - dataStart) / par->block_align;
    DataEnd data;
    data.end = fileStartSeconds(ctx) + double(blocks * samples) / double(par->sample_rate);
    data.streamEnds[audio] = data.end;
    return std::optional<DataEnd>(data);
}

// FFmpeg takes the data chunk's declared size as the length (RF64 declares it in its ds64
// chunk); a file cut short holds less.
DataEndResult waveDataEnd(AVFormatContext *ctx, FileWindow &file)
{
    uint8_t header[12];
    if (!file.read(0, header, 12) || std::memcmp(header + 8, "WAVE", 4) != 0)
        return std::optional<DataEnd>();
    const bool rf64 = std::memcmp(header, "RF64", 4) == 0 || std::memcmp(header, "BW64", 4) == 0;
    if (!rf64 && std::memcmp(header, "RIFF", 4) != 0)
        return std::optional<DataEnd>();
    std::optional<uint64_t> ds64DataBytes;
    // Every chunk before the data is stepped over, however many: each takes 8 bytes at least.
    for (int64_t at = 12; at + 8 <= file.size();) {
        uint8_t head[8];
        if (!file.read(at, head, 8))
            break;
        const uint32_t size = littleEndian32(head + 4);
        if (rf64 && std::memcmp(head, "ds64", 4) == 0) {
            uint8_t sizes[16];
            if (file.read(at + 8, sizes, 16))
                ds64DataBytes = uint64_t(littleEndian32(sizes + 8)) |
                                uint64_t(littleEndian32(sizes + 12)) << 32;
        } else if (std::memcmp(head, "data", 4) == 0) {
            if (rf64 && size == 0xFFFFFFFFu) {
                if (!ds64DataBytes)
                    return std::optional<DataEnd>();
                return heldAudioChunk(ctx, file, at + 8, *ds64DataBytes);
            }
            // Streaming writers leave the size open.
            if (size == 0 || size == 0xFFFFFFFFu)
                return std::optional<DataEnd>();
            return heldAudioChunk(ctx, file, at + 8, size);
        }
        at += 8 + int64_t(size) + (size & 1);
    }
    return std::optional<DataEnd>();
}

// AIFF keeps its samples in the SSND chunk, after an offset that chunk states.
DataEndResult aiffDataEnd(AVFormatContext *ctx, FileWindow &file)
{
    uint8_t header[12];
    if (!file.read(0, header, 12) || std::memcmp(header, "FORM", 4) != 0 ||
        (std::memcmp(header + 8, "AIFF", 4) != 0 && std::memcmp(header + 8, "AIFC", 4) != 0))
        return std::optional<DataEnd>();
    for (int64_t at = 12; at + 8 <= file.size();) {
        uint8_t head[16];
        if (!file.read(at, head, 8))
            break;
        const uint32_t size = bigEndian(head + 4, 4);
        if (std::memcmp(head, "SSND", 4) == 0) {
            if (size < 8 || !file.read(at, head, 16))
                return std::optional<DataEnd>();
            const uint32_t offset = bigEndian(head + 8, 4);
            return heldAudioChunk(ctx, file, at + 16 + offset,
                                  size - 8 - std::min(offset, size - 8));
        }
        at += 8 + int64_t(size) + (size & 1);
    }
    return std::optional<DataEnd>();
}

namespace avi {

struct Stream
{
    bool video = false;
    uint32_t scale = 0;
    uint32_t rate = 0;
    uint32_t start = 0;
    uint32_t sampleSize = 0;
    // Units of the stream's clock in the whole chunks the file holds.
    uint64_t units = 0;
};

// The streams the header list describes, in order.
std::vector<Stream> readStreams(FileWindow &file, int64_t at, int64_t end)
{
    std::vector<Stream> streams;
    while (at + 12 <= end) {
        uint8_t head[12];
        if (!file.read(at, head, 12))
            break;
        const uint32_t size = littleEndian32(head + 4);
        if (std::memcmp(head, "LIST", 4) == 0 && std::memcmp(head + 8, "strl", 4) == 0) {
            uint8_t strh[8 + 48];
            if (file.read(at + 12, strh, sizeof strh) && std::memcmp(strh, "strh", 4) == 0) {
                Stream stream;
                const uint8_t *p = strh + 8;
                stream.video = std::memcmp(p, "vids", 4) == 0;
                stream.scale = littleEndian32(p + 20);
                stream.rate = littleEndian32(p + 24);
                stream.start = littleEndian32(p + 28);
                stream.sampleSize = littleEndian32(p + 44);
                streams.push_back(stream);
            }
        }
        at += 8 + int64_t(size) + (size & 1);
    }
    return streams;
}

// Adds the whole chunks of a movie list to their streams; false when the file ends inside it.
// A record list nested in it is read as FFmpeg reads one: its header is stepped over and its
// chunks follow, so the walk keeps nothing however deep a file nests them.
bool countChunks(FileWindow &file, int64_t at, int64_t end, std::vector<Stream> &streams)
{
    while (at + 8 <= end) {
        uint8_t head[8];
        if (!file.read(at, head, 8))
            return false;
        if (std::memcmp(head, "LIST", 4) == 0) {
            at += 12;
            continue;
        }
        const uint32_t size = littleEndian32(head + 4);
        if (at + 8 + int64_t(size) > file.size())
            return false;
        const bool digits = std::isdigit(head[0]) && std::isdigit(head[1]);
        const size_t index = size_t((head[0] - '0') * 10 + (head[1] - '0'));
        if (digits && index < streams.size()) {
            Stream &stream = streams[index];
            stream.units += stream.video || stream.sampleSize == 0 ? 1 : size / stream.sampleSize;
        }
        at += 8 + int64_t(size) + (size & 1);
    }
    return at <= file.size();
}

} // namespace avi

// AVI states each stream's length in its header and finds its chunks through an index at the
// end; a file cut short has lost the index and still claims its whole length. Then the movie
// lists are walked chunk by chunk, each stream's clock counted in what the file holds.
DataEndResult aviDataEnd(AVFormatContext *ctx, FileWindow &file)
{
    uint8_t header[12];
    if (!file.read(0, header, 12) || std::memcmp(header, "RIFF", 4) != 0 ||
        std::memcmp(header + 8, "AVI ", 4) != 0)
        return std::optional<DataEnd>();
    std::vector<avi::Stream> streams;
    std::vector<std::pair<int64_t, int64_t>> movies;
    bool whole = true;
    bool indexCut = false;
    // The first RIFF list, then the extensions of files past 1 GB.
    for (int64_t riff = 0; riff + 12 <= file.size();) {
        if (!file.read(riff, header, 12) || std::memcmp(header, "RIFF", 4) != 0)
            break;
        const uint32_t riffSize = littleEndian32(header + 4);
        const int64_t riffEnd = riff + 8 + int64_t(riffSize) + (riffSize & 1);
        whole = riffEnd <= file.size();
        for (int64_t at = riff + 12; at + 12 <= std::min(riffEnd, file.size());) {
            uint8_t head[12];
            if (!file.read(at, head, 12))
                break;
            const uint32_t size = littleEndian32(head + 4);
            const int64_t end = at + 8 + int64_t(size) + (size & 1);
            if (std::memcmp(head, "LIST", 4) == 0 && std::memcmp(head + 8, "hdrl", 4) == 0)
                streams = avi::readStreams(file, at + 12, std::min(end, file.size()));
            else if (std::memcmp(head, "LIST", 4) == 0 && std::memcmp(head + 8, "movi", 4) == 0)
                movies.emplace_back(at + 12, end);
            else if (std::memcmp(head, "idx1", 4) == 0)
                indexCut = end > file.size();
            at = end;
        }
        riff = riffEnd;
    }
    if (whole || streams.empty())
        return std::optional<DataEnd>();
    // FFmpeg reads a file whose streams the index shows apart (one stream's first chunk after
    // another's last) by the index alone: then what is left of it is what FFmpeg reads.
    int64_t lastFirst = 0;
    int64_t firstLast = INT64_MAX;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        AVStream *stream = ctx->streams[i];
        const int entries = avformat_index_get_entries_count(stream);
        if (entries <= 0)
            continue;
        lastFirst = std::max(lastFirst, avformat_index_get_entry(stream, 0)->pos);
        firstLast = std::min(firstLast, avformat_index_get_entry(stream, entries - 1)->pos);
    }
    if (indexCut && lastFirst > firstLast && streams.size() == ctx->nb_streams) {
        for (size_t i = 0; i < streams.size(); ++i) {
            avi::Stream &stream = streams[i];
            stream.units = 0;
            AVStream *own = ctx->streams[i];
            const int entries = avformat_index_get_entries_count(own);
            for (int e = 0; e < entries; ++e) {
                const AVIndexEntry *entry = avformat_index_get_entry(own, e);
                if (!entry || entry->pos + std::max(0, entry->size) > file.size())
                    continue;
                const uint64_t units = stream.video || stream.sampleSize == 0
                                           ? 1
                                           : uint64_t(std::max(0, entry->size)) / stream.sampleSize;
                stream.units = std::max<uint64_t>(
                    stream.units, uint64_t(std::max<int64_t>(0, entry->timestamp)) + units);
            }
            stream.start = 0;
        }
    } else {
        file.setWindow(1 << 16);
        for (const auto &[from, to] : movies) {
            if (!avi::countChunks(file, from, to, streams))
                break;
        }
    }
    std::map<int, double> ends;
    for (size_t i = 0; i < streams.size(); ++i) {
        const avi::Stream &s = streams[i];
        if (s.rate > 0 && s.scale > 0 && s.units > 0)
            ends[int(i)] = double(s.start + s.units) * s.scale / s.rate;
    }
    if (ends.empty())
        return std::optional<DataEnd>(DataEnd{});
    DataEnd data = endFromStreams(ends);
    if (streams.size() != ctx->nb_streams)
        data.streamEnds.clear();
    return std::optional<DataEnd>(data);
}

// ---- Raw MP3 and ADTS streams ----

// The length of the ID3v2 tag at `at` with its footer, 0 when none begins there. Tags stand
// before a stream and, in files joined one after another, between its frames.
int64_t id3v2TagBytes(FileWindow &file, int64_t at)
{
    uint8_t tag[10];
    if (!file.read(at, tag, 10) || std::memcmp(tag, "ID3", 3) != 0 || tag[3] == 0xFF ||
        tag[4] == 0xFF || ((tag[6] | tag[7] | tag[8] | tag[9]) & 0x80))
        return 0;
    const int64_t size =
        int64_t(tag[6]) << 21 | int64_t(tag[7]) << 14 | int64_t(tag[8]) << 7 | tag[9];
    return 10 + size + ((tag[5] & 0x10) ? 10 : 0);
}

struct FrameHead
{
    int64_t bytes = 0;
    int64_t samples = 0;
    int rate = 0;
    // The fields every frame of one stream repeats (version, layer, rate, channels): a header
    // found by searching counts only when the headers after it repeat them.
    uint32_t kind = 0;
};

std::optional<FrameHead> mpegAudioFrame(const uint8_t *h)
{
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0)
        return std::nullopt;
    const int version = (h[1] >> 3) & 3; // 0: 2.5, 2: 2, 3: 1
    const int layer = (h[1] >> 1) & 3;   // 1: III, 2: II, 3: I
    const int bitrateIndex = h[2] >> 4;
    const int rateIndex = (h[2] >> 2) & 3;
    const int padding = (h[2] >> 1) & 1;
    if (version == 1 || layer == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
        return std::nullopt;
    static constexpr int kRates[3] = {44100, 48000, 32000};
    static constexpr int kBitrates[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    const bool mpeg1 = version == 3;
    const int rate = kRates[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    const int kbps = kBitrates[mpeg1 ? 0 : 1][3 - layer][bitrateIndex];
    FrameHead frame;
    frame.rate = rate;
    if (layer == 3) {
        frame.samples = 384;
        frame.bytes = (12 * kbps * 1000 / rate + padding) * 4;
    } else {
        frame.samples = (layer == 1 && !mpeg1) ? 576 : 1152;
        frame.bytes = frame.samples / 8 * kbps * 1000 / rate + padding;
    }
    frame.kind = uint32_t(h[1] & 0xFE) << 8 | (h[2] & 0x0C);
    return frame;
}

std::optional<FrameHead> adtsFrame(const uint8_t *h)
{
    if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0)
        return std::nullopt;
    static constexpr int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};
    const int rateIndex = (h[2] >> 2) & 0xF;
    if (rateIndex > 12)
        return std::nullopt;
    FrameHead frame;
    frame.rate = kRates[rateIndex];
    frame.bytes = int64_t(h[3] & 3) << 11 | int64_t(h[4]) << 3 | h[5] >> 5;
    frame.samples = 1024 * ((h[6] & 3) + 1);
    if (frame.bytes < 7)
        return std::nullopt;
    frame.kind = uint32_t(h[1]) << 16 | uint32_t(h[2] & 0xFD) << 8 | (h[3] & 0xC0);
    return frame;
}

// The frame whose header begins at `at` and which the file holds whole.
template <typename Parse>
std::optional<FrameHead> wholeFrame(FileWindow &file, int64_t at, Parse parse)
{
    uint8_t h[8];
    if (!file.read(at, h, 8))
        return std::nullopt;
    const auto frame = parse(h);
    if (!frame || at + frame->bytes > file.size())
        return std::nullopt;
    return frame;
}

// Whether a frame begins at `at` whose header the next `confirmations` headers repeat (or the
// file ends before them): a header found by searching, or one that changes the stream's kind,
// counts only then.
template <typename Parse>
bool confirmedFrame(FileWindow &file, int64_t at, Parse parse, int confirmations = 2)
{
    const auto frame = wholeFrame(file, at, parse);
    if (!frame)
        return false;
    int64_t next = at + frame->bytes;
    for (int i = 0; i < confirmations && next + 8 <= file.size(); ++i) {
        uint8_t h[8];
        const auto follower = file.read(next, h, 8) ? parse(h) : std::nullopt;
        if (!follower || follower->kind != frame->kind)
            return false;
        next += follower->bytes;
    }
    return true;
}

// Where the first confirmed frame from `from` on begins, as a decoder resynchronises after
// bytes that are no frame; nullopt when none does.
template <typename Parse>
std::optional<int64_t> findFrame(FileWindow &file, int64_t from, Parse parse, int confirmations = 2)
{
    for (int64_t at = std::max<int64_t>(from, 0); at + 8 <= file.size(); ++at) {
        uint8_t first = 0;
        if (file.read(at, &first, 1) && first == 0xFF &&
            confirmedFrame(file, at, parse, confirmations))
            return at;
    }
    return std::nullopt;
}

struct FrameWalk
{
    // In the first frame's rate: a stream that changes its rate part-way (files joined) is
    // counted in its first rate's time.
    int64_t samples = 0;
    int rate = 0;
    int64_t frames = 0;

    void count(const FrameHead &frame, int sign)
    {
        if (rate == 0)
            rate = frame.rate;
        samples += sign * (frame.rate == rate ? frame.samples
                                              : frame.samples * int64_t(rate) / frame.rate);
        frames += sign;
    }
};

// Counts the whole frames from `from` on, hopping by each header's length. Where the bytes are
// no frame (damage, zero padding, a second file joined on), the walk skips an ID3v2 tag or
// resynchronises; a frame whose damaged header states a wrong length shows when a header found
// after its start lies before its end, and is not counted. Trailing tags and a frame cut off by
// the end of the file end the walk.
template <typename Parse> FrameWalk walkFrames(FileWindow &file, int64_t from, Parse parse)
{
    file.setWindow(1 << 18);
    FrameWalk walk;
    // The start and header of the last frame counted.
    std::optional<std::pair<int64_t, FrameHead>> last;
    std::optional<int64_t> next = findFrame(file, from, parse);
    while (next) {
        const int64_t at = *next;
        const auto frame = wholeFrame(file, at, parse);
        if (frame &&
            (!last || frame->kind == last->second.kind || confirmedFrame(file, at, parse))) {
            walk.count(*frame, 1);
            last = {at, *frame};
            next = at + frame->bytes;
            continue;
        }
        if (const int64_t tag = id3v2TagBytes(file, at); tag > 0) {
            next = at + tag;
            continue;
        }
        next = findFrame(file, last ? last->first + 1 : at + 1, parse);
        if (next && last && *next < at)
            walk.count(last->second, -1);
        last.reset();
    }
    return walk;
}

// Counts the MP3 frames from `from` on that FFmpeg's reader hands its decoder and the decoder
// decodes. The reader takes any header it meets as a frame, unconfirmed, and hands on the bytes
// before it in the same packet; the decoder skips zero bytes and drops a packet that does not
// then begin with a header. So after damage, frames are lost until one ends where the next
// header begins, and a false header inside the damage swallows the bytes its length covers.
// The count takes the same steps, so that the length is what the decoder hands out.
FrameWalk walkMp3Packets(FileWindow &file, int64_t from)
{
    file.setWindow(1 << 18);
    FrameWalk walk;
    for (int64_t packet = std::max<int64_t>(from, 0);;) {
        std::optional<FrameHead> frame;
        int64_t at = packet;
        bool onlyZeros = true;
        for (uint8_t h[4]; file.read(at, h, 4); ++at) {
            frame = mpegAudioFrame(h);
            if (frame)
                break;
            onlyZeros = onlyZeros && h[0] == 0;
        }
        // The reader hands on a frame the file holds only in part; the decoder refuses it.
        if (!frame || at + frame->bytes > file.size())
            return walk;
        if (onlyZeros)
            walk.count(*frame, 1);
        packet = at + frame->bytes;
    }
}

// What the header frame of an MP3 file states (a Xing or Info header, LAME's extension of it,
// or a VBRI header): the frames after it, the bytes from it to the end of the audio, and the
// samples the encoder added before and after the audio.
struct Mp3Header
{
    int64_t frameBytes = 0;
    int64_t frames = 0;
    int64_t bytes = 0;
    int64_t startPadding = 0;
    int64_t endPadding = 0;
    bool padded = false;
};

// The samples an MP3 decoder puts before the first sample of the audio; decoders that know the
// encoder's padding drop them with it.
constexpr int64_t kMp3DecoderDelay = 529;

std::optional<Mp3Header> mp3Header(FileWindow &file, int64_t at)
{
    uint8_t h[8];
    if (!file.read(at, h, 8))
        return std::nullopt;
    const auto frame = mpegAudioFrame(h);
    if (!frame)
        return std::nullopt;
    const QByteArray bytes = file.bytes(at, std::min<int64_t>(frame->bytes, file.size() - at));
    const auto *p = reinterpret_cast<const uint8_t *>(bytes.constData());
    const int64_t n = bytes.size();
    Mp3Header header;
    header.frameBytes = frame->bytes;
    const bool mpeg1 = ((h[1] >> 3) & 3) == 3;
    const bool mono = (h[3] >> 6) == 3;
    const bool layer3 = ((h[1] >> 1) & 3) == 1;
    // The tag follows the side information, whose size depends on the version and channels.
    const int64_t tag = 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
    if (layer3 && tag + 8 <= n &&
        (std::memcmp(p + tag, "Xing", 4) == 0 || std::memcmp(p + tag, "Info", 4) == 0)) {
        const uint32_t flags = bigEndian(p + tag + 4, 4);
        int64_t field = tag + 8;
        auto next = [&](int64_t size) {
            const int64_t value = field + 4 <= n ? bigEndian(p + field, 4) : 0;
            field += size;
            return value;
        };
        header.frames = (flags & 1) ? next(4) : 0;
        header.bytes = (flags & 2) ? next(4) : 0;
        if (flags & 4)
            next(100);
        if (flags & 8)
            next(4);
        // LAME's extension: its version, then after 12 bytes of other facts the delay and the
        // padding in 12 bits each. FFmpeg's encoder writes the same.
        if (field + 24 <= n &&
            (std::memcmp(p + field, "LAME", 4) == 0 || std::memcmp(p + field, "Lavf", 4) == 0 ||
             std::memcmp(p + field, "Lavc", 4) == 0)) {
            const uint32_t delays = bigEndian(p + field + 21, 3);
            header.startPadding = delays >> 12;
            header.endPadding = delays & 0xFFF;
            header.padded = true;
        }
        return header;
    }
    if (36 + 18 <= n && std::memcmp(p + 36, "VBRI", 4) == 0) {
        header.bytes = bigEndian(p + 36 + 10, 4);
        header.frames = bigEndian(p + 36 + 14, 4);
        return header;
    }
    return std::nullopt;
}

// MP3 states its length only in a header frame (Xing, Info or VBRI), which covers the frames of
// its own file: a file holding fewer bytes was cut short, and one whose audio goes on past them
// is files joined. Without such a header FFmpeg guesses from the bit rate. Where the header
// does not hold, the frames are counted.
DataEndResult mp3DataEnd(AVFormatContext *ctx, FileWindow &file)
{
    // FFmpeg's reader starts at the first header that the next one repeats.
    const auto first = findFrame(file, id3v2TagBytes(file, 0), mpegAudioFrame, 1);
    if (!first)
        return std::optional<DataEnd>(DataEnd{});
    uint8_t h[8];
    const auto frame = file.read(*first, h, 8) ? mpegAudioFrame(h) : std::nullopt;
    if (!frame)
        return std::optional<DataEnd>(DataEnd{});
    const auto header = mp3Header(file, *first);
    const int64_t padding = header ? header->startPadding + header->endPadding : 0;
    DataEnd data;
    // FFmpeg states the frames' length and drops the padding as it decodes.
    data.claimPadding = double(padding) / frame->rate;
    // The header's count is believed only where the bytes it states can hold that many frames:
    // each takes at least the bytes of the lowest bit rate and at most those of the highest.
    uint8_t lowest[4] = {h[0], h[1], uint8_t((h[2] & 0x0D) | 0x10), h[3]};
    uint8_t highest[4] = {h[0], h[1], uint8_t((h[2] & 0x0D) | 0xE2), h[3]};
    const auto smallest = mpegAudioFrame(lowest);
    const auto largest = mpegAudioFrame(highest);
    const bool countHeld = header && smallest && largest && header->frames > 0 &&
                           header->frames <= header->bytes / smallest->bytes &&
                           header->bytes <= (header->frames + 1) * largest->bytes;
    if (header && header->frames > 0 && !countHeld) {
        // FFmpeg states the count's length all the same.
        data.claimUnfounded = true;
    }
    const bool alone = countHeld && *first + header->bytes <= file.size() &&
                       !findFrame(file, *first + header->bytes, mpegAudioFrame);
    if (alone) {
        data.end =
            fileStartSeconds(ctx) +
            double(std::max<int64_t>(0, header->frames * frame->samples - padding)) / frame->rate;
        return std::optional<DataEnd>(data);
    }
    // The header frame is no audio; decoders skip it.
    const FrameWalk walk = walkMp3Packets(file, *first + (header ? header->frameBytes : 0));
    if (walk.frames == 0)
        return std::optional<DataEnd>(DataEnd{});
    int64_t samples = walk.samples;
    if (header && header->padded) {
        // The delay is dropped from the start; the padding only where the frames the header
        // counts were all read.
        samples -= header->startPadding + kMp3DecoderDelay;
        if (walk.frames >= header->frames)
            samples -= header->endPadding - kMp3DecoderDelay;
    }
    data.end = fileStartSeconds(ctx) + double(std::max<int64_t>(0, samples)) / walk.rate;
    return std::optional<DataEnd>(data);
}

DataEndResult adtsDataEnd(AVFormatContext *ctx, FileWindow &file)
{
    const FrameWalk walk = walkFrames(file, id3v2TagBytes(file, 0), adtsFrame);
    if (walk.frames == 0)
        return std::optional<DataEnd>(DataEnd{});
    DataEnd data;
    data.end = fileStartSeconds(ctx) + double(walk.samples) / walk.rate;
    return std::optional<DataEnd>(data);
}

// ---- FLAC ----

namespace flac {

// The UTF-8-like number of a frame header at `p` (at most `n` bytes): its value and length.
std::optional<std::pair<uint64_t, int>> codedNumber(const uint8_t *p, int n)
{
    int length = 1;
    if (p[0] & 0x80) {
        while (length < 8 && (p[0] & (0x80 >> length)))
            ++length;
        if (length < 2 || length > 7)
            return std::nullopt;
    }
    if (length > n)
        return std::nullopt;
    uint64_t value = length == 1 ? p[0] : p[0] & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return std::nullopt;
        value = (value << 6) | (p[i] & 0x3F);
    }
    return std::pair{value, length};
}

struct Frame
{
    // Samples before this frame, and in it.
    uint64_t position = 0;
    uint64_t samples = 0;
};

// The frame whose header starts at `p` (`n` bytes to the end of the read), when its header's
// checksum holds.
std::optional<Frame> frameAt(const uint8_t *p, int64_t n, uint64_t fixedBlock)
{
    if (n < 6 || p[0] != 0xFF || (p[1] & 0xFE) != 0xF8)
        return std::nullopt;
    const bool variable = p[1] & 1;
    const int blockCode = p[2] >> 4;
    const int rateCode = p[2] & 0xF;
    if (blockCode == 0 || rateCode == 15 || (p[3] & 1))
        return std::nullopt;
    const auto number = codedNumber(p + 4, int(std::min<int64_t>(n - 4, 8)));
    if (!number)
        return std::nullopt;
    int64_t at = 4 + number->second;
    uint64_t samples = 0;
    if (blockCode == 1)
        samples = 192;
    else if (blockCode <= 5)
        samples = 576u << (blockCode - 2);
    else if (blockCode >= 8)
        samples = 256u << (blockCode - 8);
    const int extraBlock = blockCode == 6 ? 1 : blockCode == 7 ? 2 : 0;
    const int extraRate = rateCode == 12 ? 1 : (rateCode == 13 || rateCode == 14) ? 2 : 0;
    if (at + extraBlock + extraRate + 1 > n)
        return std::nullopt;
    if (extraBlock)
        samples = bigEndian(p + at, extraBlock) + 1;
    at += extraBlock + extraRate;
    if (av_crc(av_crc_get_table(AV_CRC_8_ATM), 0, p, size_t(at)) != p[at])
        return std::nullopt;
    Frame frame;
    frame.samples = samples;
    frame.position = variable ? number->first : number->first * fixedBlock;
    return frame;
}

// Seconds to the end of the last whole frame from `tailStart` on.
std::optional<double>
lastFrameEnd(FileWindow &file, int64_t tailStart, uint64_t fixedBlock, uint32_t rate)
{
    file.setWindow(file.size() - tailStart);
    const QByteArray tail = file.bytes(tailStart, file.size() - tailStart);
    const auto *p = reinterpret_cast<const uint8_t *>(tail.constData());
    const int64_t n = tail.size();
    std::vector<std::pair<int64_t, Frame>> frames;
    for (int64_t at = 0; at + 1 < n; ++at) {
        if (p[at] != 0xFF)
            continue;
        if (const auto frame = frameAt(p + at, n - at, fixedBlock))
            frames.emplace_back(at, *frame);
    }
    const AVCRC *crc16 = av_crc_get_table(AV_CRC_16_ANSI);
    for (size_t i = frames.size(); i-- > 0;) {
        // The next header that begins a whole frame ends this one; a header inside this frame's
        // data is a false match, so a few later ones are tried.
        for (size_t next = i + 1; next <= std::min(frames.size(), i + 8); ++next) {
            const int64_t end = next < frames.size() ? frames[next].first : n;
            if (av_crc(crc16, 0, p + frames[i].first, size_t(end - frames[i].first)) == 0)
                return double(frames[i].second.position + frames[i].second.samples) / rate;
        }
    }
    return std::nullopt;
}

} // namespace flac

// Each FLAC frame states its position in its header, so the last whole frame says where the
// data ends: a frame is whole when its checksum over everything up to the next frame holds.
DataEndResult flacDataEnd(AVFormatContext *ctx, FileWindow &file)
{
    uint8_t info[22];
    if (!file.read(0, info, 22) || std::memcmp(info, "fLaC", 4) != 0 || (info[4] & 0x7F) != 0)
        return std::optional<DataEnd>();
    const uint64_t fixedBlock = bigEndian(info + 10, 2);
    const uint32_t rate = bigEndian(info + 18, 3) >> 4;
    if (rate == 0 || fixedBlock == 0)
        return std::optional<DataEnd>();
    // The tail read grows until it holds a whole frame; the largest frame an encoder writes
    // stays well within its last size.
    for (int64_t tailBytes = 1 << 14;; tailBytes *= 4) {
        const int64_t tailStart = std::max<int64_t>(0, file.size() - tailBytes);
        if (const auto end = flac::lastFrameEnd(file, tailStart, fixedBlock, rate)) {
            DataEnd data;
            data.end = fileStartSeconds(ctx) + *end;
            return std::optional<DataEnd>(data);
        }
        if (tailStart == 0)
            return std::optional<DataEnd>(DataEnd{});
        if (tailBytes >= (1 << 18))
            return std::optional<DataEnd>();
    }
}

DataEndResult dataEnd(AVFormatContext *ctx, const QString &path)
{
    FileWindow file(path);
    if (file.size() <= 0)
        return std::optional<DataEnd>();
    const QByteArray format = ctx->iformat && ctx->iformat->name ? ctx->iformat->name : "";
    if (format.contains("mov") || format.contains("mp4"))
        return movieDataEnd(ctx, file);
    if (format.contains("matroska") || format.contains("webm"))
        return matroskaDataEnd(ctx, file);
    if (format == "ogg")
        return oggDataEnd(ctx, file);
    if (format == "wav")
        return waveDataEnd(ctx, file);
    if (format == "aiff")
        return aiffDataEnd(ctx, file);
    if (format == "avi")
        return aviDataEnd(ctx, file);
    if (format == "mp3")
        return mp3DataEnd(ctx, file);
    if (format == "aac")
        return adtsDataEnd(ctx, file);
    if (format == "flac")
        return flacDataEnd(ctx, file);
    return std::optional<DataEnd>();
}

// ---- Every packet ----

// Below this many bytes for each second a file claims (a third of what the leanest speech
// encoders write), the claim is cheap to make and the packets are few: they are all read.
constexpr double kWalkBytesPerSecond = 2000;
// A length the packets give this close to the data's end is the same; the data's end is the
// more exact (it knows the encoder's padding and a last packet cut short).
constexpr double kWalkAgreeSeconds = 0.25;

// The times a stream's packets cover without a step, in the order they come.
struct StreamWalk
{
    std::vector<std::pair<double, double>> runs;
    // The step between the last two packets of the run, for a packet that states no duration.
    double step = 0;
    // Where the last packet began, and whether its duration was only guessed.
    double lastStart = 0;
    bool guessed = false;
    int64_t bytes = 0;
};

// How long a packet of `stream` lasts: what it states, or a frame of a codec whose frames are
// all alike. A length past a short hole is no packet's but a jump of the clock written as one
// (MP4 writes times as durations): the packets' usual step is taken instead. Nullopt when
// neither is known.
std::optional<double> packetSeconds(const AVStream *stream, const AVPacket *packet, double step)
{
    const AVCodecParameters *par = stream->codecpar;
    double seconds = double(std::max<int64_t>(0, packet->duration)) * av_q2d(stream->time_base);
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->frame_size > 0 && par->sample_rate > 0) {
        const double frame = double(par->frame_size) / par->sample_rate;
        seconds = seconds > 0 ? std::min(seconds, frame) : frame;
    }
    if (seconds > 0 && seconds <= kShortHoleSeconds)
        return seconds;
    return step > 0 ? std::optional<double>(step) : std::nullopt;
}

// Reads every packet of the file's sound and picture streams (or of stream `only`) through a
// demuxer of its own. Pictures are kept as spans, merged wherever they come within a short hole
// of each other, whatever their order; sound as runs, which any step ends.
std::optional<std::vector<StreamWalk>>
walkPackets(const QString &path, std::optional<unsigned> streams, int only = -1)
{
    auto input = openLocalInput(path);
    if (!input || (streams && (*input)->nb_streams != *streams) ||
        only >= int((*input)->nb_streams))
        return std::nullopt;
    AVFormatContext *ctx = input->get();
    std::vector<StreamWalk> walks(ctx->nb_streams);
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        if (!isTimelineStream(ctx->streams[i]) || (only >= 0 && int(i) != only))
            ctx->streams[i]->discard = AVDISCARD_ALL;
    }
    PacketPtr packet(av_packet_alloc());
    if (!packet)
        return std::nullopt;
    // Each packet takes bytes of the file, so the walk ends with them.
    while (av_read_frame(ctx, packet.get()) >= 0) {
        const int index = packet->stream_index;
        if (index < 0 || index >= int(ctx->nb_streams) || !isTimelineStream(ctx->streams[index]) ||
            (only >= 0 && index != only) || ctx->streams[index]->time_base.den <= 0) {
            av_packet_unref(packet.get());
            continue;
        }
        const AVStream *stream = ctx->streams[index];
        StreamWalk &walk = walks[size_t(index)];
        walk.bytes += packet->size;
        const int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        const std::optional<double> stated = packetSeconds(stream, packet.get(), walk.step);
        av_packet_unref(packet.get());
        const double duration = stated.value_or(0);
        const double at = double(ts) * av_q2d(stream->time_base);
        auto &runs = walk.runs;
        if (ts == AV_NOPTS_VALUE || !std::isfinite(at)) {
            if (!runs.empty())
                runs.back().second += duration;
            continue;
        }
        if (isRealVideo(stream)) {
            if (!runs.empty() && at >= runs.back().first - kShortHoleSeconds &&
                at <= runs.back().second + kShortHoleSeconds) {
                runs.back().first = std::min(runs.back().first, at);
                runs.back().second = std::max(runs.back().second, at + duration);
            } else {
                runs.emplace_back(at, at + duration);
            }
            continue;
        }
        // A packet whose length was not known ends where the next one begins, unless that is
        // a long way off.
        const bool follows =
            !runs.empty() &&
            (std::abs(at - runs.back().second) <= kHoleSeconds ||
             (walk.guessed && at > walk.lastStart && at - walk.lastStart <= kShortHoleSeconds));
        if (follows) {
            walk.step = at - walk.lastStart;
            runs.back().second = at + (stated ? duration : walk.step);
        } else {
            runs.emplace_back(at, at + duration);
        }
        walk.lastStart = at;
        walk.guessed = !stated;
    }
    return walks;
}

// Holds the length to what every packet covers, where the file's bytes are few for its claim.
void holdToPackets(AVFormatContext *ctx, const QString &path, MediaLength &length)
{
    const int64_t bytes = ctx->pb ? avio_size(ctx->pb) : -1;
    const bool cheap = bytes > 0 && double(bytes) < kWalkBytesPerSecond * length.seconds;
    auto walks =
        cheap && !timestampsCounted(ctx) ? walkPackets(path, ctx->nb_streams) : std::nullopt;
    length.soundPlacements.assign(ctx->nb_streams, SoundPlacement());
    if (!walks) {
        // Unread, each video stream is taken to cover its whole length.
        for (unsigned i = 0; i < ctx->nb_streams; ++i) {
            const AVStream *stream = ctx->streams[i];
            if (!isRealVideo(stream))
                continue;
            const double start = streamStartSeconds(ctx, stream);
            const double end = length.streamSeconds[i] >= 0
                                   ? start + length.streamSeconds[i]
                                   : fileStartSeconds(ctx) + length.seconds;
            length.pictureSpans.emplace_back(start, end);
        }
        return;
    }
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        if (isRealVideo(ctx->streams[i]))
            length.pictureSpans.insert(length.pictureSpans.end(), (*walks)[i].runs.begin(),
                                       (*walks)[i].runs.end());
    }
    double end = -INFINITY;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const StreamWalk &walk = (*walks)[i];
        if (!isTimelineStream(ctx->streams[i]))
            continue;
        length.streamBytes[i] = walk.bytes;
        if (walk.runs.empty())
            continue;
        double held = 0;
        if (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            length.soundPlacements[i] = SoundPlacement(walk.runs, length.pictureSpans, true);
            held = length.soundPlacements[i].placedSeconds();
        } else {
            // Pictures within a short hole of each other are one span already.
            for (const auto &[from, to] : walk.runs)
                held += to - from;
        }
        // Packets whose lengths nothing tells cover no time that can be counted: their stream
        // keeps the length its data end gives.
        if (!(held > 0))
            continue;
        end = std::max(end, walk.runs.front().first + held);
        // The packets only take away time the clock claims: where they seem to hold more, the
        // demuxer's own times are odd (the links of a chained Ogg file cut short), and the data's
        // end stands.
        double &own = length.streamSeconds[i];
        if (held + kWalkAgreeSeconds < (own < 0 ? length.seconds : own))
            own = held;
    }
    const double seconds = end - fileStartSeconds(ctx);
    if (std::isfinite(seconds) && seconds > 0 && seconds + kWalkAgreeSeconds < length.seconds)
        length.seconds = seconds;
}

Result<MediaLength> measureHeld(AVFormatContext *ctx, const QString &path)
{
    MediaLength length;
    if (ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0 &&
        ctx->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE)
        length.declaredSeconds = static_cast<double>(ctx->duration) / AV_TIME_BASE;
    length.streamSeconds.assign(ctx->nb_streams, -1);
    length.streamBytes.assign(ctx->nb_streams, -1);

    auto data = dataEnd(ctx, path);
    if (!data)
        return fail(data.error());
    const double start = fileStartSeconds(ctx);
    if (*data) {
        const double held = (*data)->end - start;
        if (!(held > 0) || !std::isfinite(held))
            return fail(QStringLiteral("The file holds nothing that can be decoded"));
        for (const auto &[index, end] : (*data)->streamEnds)
            length.streamSeconds[size_t(index)] =
                std::max(0.0, end - streamStartSeconds(ctx, ctx->streams[index]));
        for (const auto &[index, bytes] : (*data)->streamBytes)
            length.streamBytes[size_t(index)] = bytes;
        if ((*data)->claimUnfounded)
            length.declaredSeconds = 0;
        if ((*data)->claimIsEndTime && length.declaredSeconds > 0)
            length.declaredSeconds = std::max(0.0, length.declaredSeconds - start);
        if (length.declaredSeconds > 0)
            length.declaredSeconds = std::max(0.0, length.declaredSeconds - (*data)->claimPadding);
        const double declared = length.declaredSeconds;
        const double heldAtLeast = held - (*data)->uncertain;
        length.cut = declared > 0 && held + kAgreeSeconds < declared;
        const bool agrees = declared > 0 && declared >= heldAtLeast - kAgreeSeconds &&
                            declared <= held + kAgreeSeconds;
        length.seconds = agrees ? declared : held;
        return length;
    }

    // No reader for this container: its streams' own lengths are the data it can be held to.
    // Ogg's is the clock's time at the stream's end: a stream whose first packets were left out
    // (a recorder that sends nothing in silence) starts later on that clock, where FFmpeg and
    // every reader here start it, and holds that much less.
    const bool endTimes = ctx->iformat && std::strcmp(ctx->iformat->name, "ogg") == 0;
    double longest = 0;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream *stream = ctx->streams[i];
        if (!isTimelineStream(stream) || stream->duration <= 0 || stream->time_base.den <= 0)
            continue;
        double own = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
        if (endTimes)
            own -= std::max(0.0, streamStartSeconds(ctx, stream));
        longest = std::max(longest, own);
    }
    if (endTimes && length.declaredSeconds > 0)
        length.declaredSeconds = std::max(0.0, length.declaredSeconds - std::max(0.0, start));
    const double declared = length.declaredSeconds;
    if (declared <= 0 && longest <= 0 && ctx->duration <= 0)
        return fail(QStringLiteral("The file states no length and none can be read from it"));
    if (declared <= 0) {
        const double guessed = ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0
                                   ? static_cast<double>(ctx->duration) / AV_TIME_BASE
                                   : 0;
        length.seconds = longest > 0 ? longest : guessed;
    } else if (longest > 0 && (declared > longest * kSlackFactor + kSlackSeconds ||
                               longest > declared * kSlackFactor + kShortSlackSeconds)) {
        length.seconds = longest;
        length.cut = longest < declared;
    } else {
        length.seconds = declared;
    }
    return length;
}

} // namespace

bool timestampsCounted(const AVFormatContext *ctx)
{
    static constexpr const char *kRaw[] = {"aac", "mp3", "ac3", "eac3", "dts", "truehd", "mlp"};
    const char *name = ctx->iformat ? ctx->iformat->name : nullptr;
    return name && std::any_of(std::begin(kRaw), std::end(kRaw),
                               [&](const char *raw) { return std::strcmp(name, raw) == 0; });
}

std::optional<ClockSpans> readSoundRuns(const QString &path, int stream)
{
    if (stream < 0)
        return std::nullopt;
    auto walks = walkPackets(path, std::nullopt, stream);
    if (!walks || size_t(stream) >= walks->size())
        return std::nullopt;
    return std::move((*walks)[size_t(stream)].runs);
}

Result<MediaLength> measureMediaLength(AVFormatContext *ctx, const QString &path)
{
    auto length = measureHeld(ctx, path);
    if (length)
        holdToPackets(ctx, path, *length);
    return length;
}

} // namespace vellora::ff
