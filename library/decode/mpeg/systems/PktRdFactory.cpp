#include "decode/mpeg/systems/PktRdFactory.h"

#include "decode/mpeg/AudioFrameLength.h"
#include "decode/mpeg/systems/MPEGProperties.h"
#include "decode/mpeg/systems/PSRd.h"
#include "decode/mpeg/systems/RawRd.h"
#include "decode/mpeg/systems/TSDirectory.h"
#include "decode/mpeg/systems/TSRdBS.h"
#include "decode/mpeg/systems/VCDRd.h"
#include "decode/mpeg/systems/VOBRd.h"
#include "kernel/ErrorStack.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int64_t kScanStarts = 0x200000;
constexpr int kTSTestBytes = 1000;
constexpr int kAudioTestBytes = 4000;
constexpr uint32_t kChainMask = 0xFFFE0C83u;
constexpr int kStartCodeWindow = 4000;
constexpr int64_t kStreamSearchLimit = 1000000;
// First substream of the AC-3 substreams of a VOB.
constexpr int kFirstAC3Substream = 258;

// Whether a whole system header or PES packet stands at `at`: its 16-bit length ends on the
// next start code of the systems layer, after any zero stuffing.
bool wholePacketAt(QKZ_BufferFiller& filler, int64_t at) {
    uint8_t h[6];
    if (filler.rawSeek(at) != 0 || filler.read(h, 6) != 6) return false;
    if (filler.rawSeek(at + 6 + ((int64_t(h[4]) << 8) | h[5])) != 0) return false;
    int zeros = 0;
    int b = filler.getByte();
    for (; b == 0; b = filler.getByte()) ++zeros;
    return zeros >= 2 && b == 1 && filler.getByte() >= 0xBB;
}

// Where the packets of a program stream begin: its first pack header, unless a whole system
// header or packet lies between `from` and it (a recording cut inside its first pack header
// keeps the packets that follow). A recording cut at any other byte begins amid a packet,
// whose rest is passed over up to the pack header.
int64_t firstWholeUnit(QKZ_BufferFiller& filler, int64_t from, int64_t pack) {
    std::vector<uint8_t> bytes(size_t(std::max<int64_t>(0, pack - from)));
    if (bytes.size() < 4 || filler.rawSeek(from) != 0 || filler.read(bytes.data(), int(bytes.size())) != int(bytes.size()))
        return pack;
    for (size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1 || bytes[i + 3] < 0xBB) continue;
        if (wholePacketAt(filler, from + int64_t(i))) return from + int64_t(i);
    }
    return pack;
}

// A program stream whose packets begin after bytes that are not zero stuffing: a recording cut
// at a byte. One "Broken MPEG." warning a file for the run names the bytes passed over.
void warnLeadingBytes(QKZ_BufferFiller& filler, int64_t start) {
    if (start <= 0) return;
    std::vector<uint8_t> bytes(size_t(std::min<int64_t>(start, 1 << 20)));
    if (filler.rawSeek(0) != 0 || filler.read(bytes.data(), int(bytes.size())) != int(bytes.size())) return;
    if (start <= int64_t(bytes.size()) && std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }))
        return;
    static std::mutex lock;
    static std::set<std::string> warned;
    const std::string name = filler.name();
    {
        std::lock_guard<std::mutex> hold(lock);
        if (!warned.insert(name).second) return;
    }
    const std::string detail = name + " begins part-way into a pack or packet: " +
                               (start == 1 ? std::string("its first byte is") :
                                             "its first " + std::to_string(start) + " bytes are") +
                               " passed over, up to the first whole one @ " + std::to_string(start) + ".";
    QKZ_PUSH_WARNING_DETAIL("Broken MPEG.", detail, "PktRdFactory", "determineSystemsFormat");
}

// Records of the probe and the factory carry the packet bit stream's class and source name.
void pushPktBS(const std::string& message, const std::string& detail, const char* op, int line) {
    qkzErrors().push(QKZ_ErrorRecord(message, detail, "PktRdBS", op, line, "PktBS"));
}

void pushNotFound(int streamId, int line) {
    std::string text;
    switch (streamId) {
        case QKZ_STREAM_VIDEO: text = "Cannot locate any video packet."; break;
        case QKZ_STREAM_AUDIO: text = "Cannot locate any audio packet."; break;
        case QKZ_STREAM_ANY: text = "Cannot locate any packet."; break;
        default: {
            char buf[64];
            std::snprintf(buf, sizeof buf, "Cannot locate packet with stream ID = 0x%02X", unsigned(streamId));
            text = buf;
        }
    }
    pushPktBS(text, "", "createPktRd", line);
}

// The byte at a file offset (the filler is left after it); -1 past the end.
int byteAt(QKZ_BufferFiller& filler, int64_t offset) {
    if (filler.rawSeek(offset) != 0) return -1;
    return filler.getByte();
}

// The place of the first start code of the stream streamId asks for (the first video or
// audio packet, any packet, or a packet of that stream id) within the search limit; -1 when
// there is none.
template <class Search>
int64_t firstStartOf(Search& search, int streamId) {
    switch (streamId) {
        case QKZ_STREAM_VIDEO: return search.findVideoStartCode(0, kStreamSearchLimit);
        case QKZ_STREAM_AUDIO: return search.findAudioStartCode(0, kStreamSearchLimit);
        case QKZ_STREAM_ANY: return search.findPacketStartCode(0, kStreamSearchLimit);
        default: return search.findStartCodeOf(streamId, 0, kStreamSearchLimit);
    }
}

// The stream id a program stream's reader follows (id): the one props keep under idKey, else
// that of the packet find answers (its start code's place, -1 for none), kept there; false
// with a record when find answers none.
template <class Find>
bool packetStreamId(QKZ_MPEGPropertiesHndle& props, const std::string& idKey, QKZ_BufferFiller& filler, int streamId,
                    Find find, int& id) {
    if (props.has(idKey)) {
        id = props.getInt(idKey);
    } else {
        const int64_t r = find();
        if (r < 0) {
            pushNotFound(streamId, __LINE__);
            return false;
        }
        id = byteAt(filler, r + 3);
    }
    props.setInt(idKey, id);
    return true;
}

// The PIDs a stream moves to (QKZ_TSDirectory::laterPids) as the properties keep them: decimal
// numbers, each followed by a comma.
std::string pidListText(const std::vector<int>& pids) {
    std::string text;
    for (int p : pids) text += std::to_string(p) + ",";
    return text;
}

std::vector<int> pidList(const std::string& text) {
    std::vector<int> pids;
    int value = -1;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            value = (value < 0 ? 0 : value * 10) + (c - '0');
            if (value > 0x1FFF) return {};
        } else {
            if (value >= 0) pids.push_back(value);
            value = -1;
        }
    }
    if (value >= 0) pids.push_back(value);
    return pids;
}

// A program's PMT entry lists met along the file (QKZ_TSDirectory::laterTables) as the
// properties keep them: "type:pid" entries each followed by a comma, each list by a semicolon.
std::string tableListText(const std::vector<QKZ_TSDirectory::Entries>& tables) {
    std::string text;
    for (const auto& entries : tables) {
        for (const auto& [type, pid] : entries) text += std::to_string(type) + ":" + std::to_string(pid) + ",";
        text += ";";
    }
    return text;
}

std::vector<QKZ_TSDirectory::Entries> tableListOf(const std::string& text) {
    std::vector<QKZ_TSDirectory::Entries> tables;
    QKZ_TSDirectory::Entries entries;
    int values[2] = {-1, -1};
    int field = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            int& v = values[field];
            v = (v < 0 ? 0 : v * 10) + (c - '0');
            if (v > 0x1FFF) return {};
        } else if (c == ':') {
            field = 1;
        } else {
            if (values[0] >= 0 && values[1] >= 0) entries.emplace_back(values[0], values[1]);
            values[0] = values[1] = -1;
            field = 0;
            if (c == ';') {
                tables.push_back(std::move(entries));
                entries.clear();
            }
        }
    }
    return tables;
}

// The PID and stream id of the stream streamId asks for, from the file's tables, and the PIDs
// the stream moves to later (the tables sampled along the file, kept in props for the file's
// other streams); false with a record when no programme holds it.
bool findTSStream(QKZ_BufferFiller& filler, int streamId, QKZ_SystemsFormat format, QKZ_MPEGPropertiesHndle& props,
                  int& pid, int& id, std::vector<int>& followed) {
    QKZ_ErrorMark mark;
    auto source = std::make_unique<QKZ_TSRdBS>(&filler, -1, -1, format);
    auto dir = std::make_unique<QKZ_TSDirectory>(*source, 0);
    if (mark.failed()) {
        dir->clear();
        return false;
    }
    int program = -1;
    for (int e = 0; e < dir->programCount() && pid == -1; ++e) {
        program = dir->programNumber(e);
        if (program == 0 || !dir->hasPMT(program)) continue;
        switch (streamId) {
            case QKZ_STREAM_VIDEO:
                pid = dir->videoPid(program);
                if (pid != -1 && dir->videoStreamId(program) != -1) id = dir->videoStreamId(program);
                break;
            case QKZ_STREAM_AUDIO:
                pid = dir->audioPid(program);
                if (pid != -1 && dir->audioStreamId(program) != -1) id = dir->audioStreamId(program);
                break;
            case QKZ_STREAM_ANY:
                pid = dir->streamPid(program, 0);
                id = dir->streamIdOf(program, 0);
                break;
            default:
                pid = dir->pidOfStreamId(program, streamId);
                break;
        }
    }
    if (pid != -1) {
        // The tables sampled along the file serve every stream of the program: the first
        // reader of the file samples them, the others take them as kept.
        const std::string tablesKey = "ts_later_tables_" + std::to_string(program);
        std::vector<QKZ_TSDirectory::Entries> tables;
        if (props.has(tablesKey)) {
            tables = tableListOf(props.getString(tablesKey));
        } else {
            tables = dir->laterTables(&filler, program);
            props.setString(tablesKey, tableListText(tables));
        }
        followed = dir->laterPids(program, pid, tables);
    }
    dir->clear();
    dir.reset();
    source.reset();
    if (pid == -1) {
        pushNotFound(streamId, __LINE__);
        return false;
    }
    return true;
}

// createPktRd's transport stream reader: the PID and stream id kept in props, else the ones
// findTSStream finds (kept then); null with a record when there is none.
std::unique_ptr<QKZ_PktRd> createTSRd(QKZ_PktRdBS& bs, QKZ_BufferFiller& filler, int streamId, QKZ_SystemsFormat format,
                                      QKZ_MPEGPropertiesHndle& props) {
    const std::string kind = QKZ_PktRdFactory::streamKindName(streamId);
    const std::string idKey = kind + "_stream_id";
    const std::string pidKey = kind + "_pid";
    const std::string followedKey = kind + "_followed_pids";
    int pid = -1;
    int id = streamId;
    std::vector<int> followed;
    if (props.has(pidKey) && props.has(idKey)) {
        // A PID the caller set is taken as it is: the tables are not read again, and the
        // reader follows only the PIDs set with it.
        pid = props.getInt(pidKey);
        id = props.getInt(idKey);
        if (props.has(followedKey)) followed = pidList(props.getString(followedKey));
    } else {
        if (!findTSStream(filler, streamId, format, props, pid, id, followed)) return nullptr;
        props.setInt(pidKey, pid);
        props.setInt(idKey, id);
        props.setString(followedKey, pidListText(followed));
    }
    auto ts = std::make_unique<QKZ_TSRd>(bs, filler, pid, id, format);
    ts->setFollowedPids(std::move(followed));
    return ts;
}

}  // namespace

std::string QKZ_PktRdFactory::streamKindName(int streamId) {
    switch (streamId) {
        case QKZ_STREAM_VIDEO: return "video";
        case QKZ_STREAM_AUDIO: return "audio";
        case QKZ_STREAM_ANY: return "any";
        default: {
            char buf[32];
            std::snprintf(buf, sizeof buf, "0x%x", unsigned(streamId));
            return buf;
        }
    }
}

bool QKZ_PktRdFactory::checkTSSync(QKZ_BufferFiller& filler, int size, int limit) {
    const int64_t start = filler.tell();
    bool ok = true;
    int64_t next = start + size - 1;
    if (byteAt(filler, next) != 0x47) {
        ok = false;
    } else {
        for (;;) {
            next += size;
            if (next - start > limit) break;
            if (byteAt(filler, next) != 0x47) {
                ok = false;
                break;
            }
        }
    }
    filler.rawSeek(start);
    return ok;
}

bool QKZ_PktRdFactory::checkMpegAudioChain(QKZ_BufferFiller& filler, int limit) {
    const int64_t start = filler.tell();
    int64_t frame = start - 1;  // this frame's 0xFF
    bool ok = false;
    int c = filler.getByte();
    while (c >= 0 && (c & 0xF0) == 0xF0) {
        const int b2 = filler.getByte();
        if (b2 < 0) break;
        const uint8_t header[2] = {uint8_t(c), uint8_t(b2)};
        const int length = qkz_hdr::mpaFrameLengthFromHeader(header);
        // Layer III goes down to 24 bytes (8 kbit/s at 24 kHz); the other layers need 48.
        const int shortest = ((c >> 1) & 3) == 1 ? 24 : 48;
        if (length < shortest || length > 1729) break;
        const int b3 = filler.getByte();
        if (b3 < 0) break;
        // Frames of one stream agree in sync, ID, layer, sampling frequency, channel count
        // and emphasis; stereo and joint stereo may alternate frame by frame, as the audio
        // reader allows, and the bit rate stays out of the key: a variable-rate stream changes
        // it from frame to frame, and each frame's length comes from its own header.
        const uint32_t key = ((uint32_t(c) << 16 | uint32_t(b2) << 8 | uint32_t(b3)) & kChainMask) | 0xFF000000u;
        const int64_t next = frame + length;
        if (filler.rawSeek(next) != 0) break;
        uint32_t word = 0;
        bool whole = true;
        for (int i = 0; i < 4; ++i) {
            int b = filler.getByte();
            if (b < 0) whole = false;
            word = (word << 8) | uint32_t(b & 0xFF);
        }
        if (!whole || (word & kChainMask) != key) break;
        if (next - start > limit) {
            ok = true;
            break;
        }
        frame = next;
        filler.rawSeek(next + 1);
        c = filler.getByte();
    }
    filler.rawSeek(start);
    return ok;
}

bool QKZ_PktRdFactory::checkAC3Chain(QKZ_BufferFiller& filler, int limit) {
    const int64_t start = filler.tell();
    int64_t frame = start - 1;  // this frame's 0x0B
    bool ok = false;
    if (filler.getByte() == 0x77) {
        for (;;) {
            filler.getByte();
            filler.getByte();
            const int b = filler.getByte();
            if (b < 0) break;
            const int length = qkz_hdr::ac3FrameLengthFromCode(b);
            if (length <= 0) break;
            const int64_t next = frame + length;
            if (next - start > limit) {
                ok = true;
                break;
            }
            if (byteAt(filler, next) != 0x0B || filler.getByte() != 0x77) break;
            frame = next;
        }
    }
    filler.rawSeek(start);
    return ok;
}

int QKZ_PktRdFactory::findSystemsStartCode(QKZ_BufferFiller& filler, int limit) {
    const int64_t start = filler.tell();
    std::vector<uint8_t> scratch(size_t(limit > 0 ? limit : 0) + 4);
    int n = limit > 0 ? filler.read(scratch.data(), limit) : 0;
    if (n < 0) n = 0;
    scratch[size_t(n)] = 0xFF;
    int result = -1;
    // A prefix 00 00 (more zeros) 01 whose code byte lies in the data; the 0xFF after the
    // data only stops the scan.
    for (int i = 2; i + 1 < n; ++i) {
        if (scratch[size_t(i)] == 1 && scratch[size_t(i - 1)] == 0 && scratch[size_t(i - 2)] == 0 &&
            scratch[size_t(i + 1)] >= 0xB9) {
            result = i + 1 - 3;
            break;
        }
    }
    if (filler.isFile()) filler.rawSeek(start);
    return result;
}

QKZ_SystemsFormat QKZ_PktRdFactory::determineSystemsFormat(QKZ_BufferFiller& filler, int64_t& start) {
    const std::string name = filler.name();
    start = 0;
    bool startCodeSeen = false;
    int64_t s = 0;
    int64_t p = 0;
    for (;;) {
        p = s;
        s = p + 1;
        filler.seek(p);
        int zeros = 0;
        int c = filler.getByte();
        while (c == 0) {
            ++zeros;
            c = filler.getByte();
        }
        if (c < 0) {
            pushPktBS(name + " does not look like an MPEG file.", "", "determineSystemsFormat", __LINE__);
            return QKZ_SF_NONE;
        }
        if (c == 0x01 && zeros >= 2) {
            filler.getByte();  // the code byte
            const int64_t q = filler.tell();
            for (int i = 0; i < 203; ++i) {
                int b = filler.getByte();
                if (b < 0) break;
                if (b != 0x47) continue;
                if (checkTSSync(filler, 188, kTSTestBytes)) {
                    start = p;
                    return QKZ_SF_TS188;
                }
                if (checkTSSync(filler, 204, kTSTestBytes)) {
                    start = p;
                    return QKZ_SF_TS204;
                }
            }
            filler.seek(q - 4);  // on the start code again
            startCodeSeen = true;
        } else if (c == 0x47) {
            const int64_t after = filler.tell();
            if (checkTSSync(filler, 188, kTSTestBytes)) {
                filler.seek(after - 1);
                start = p;
                return QKZ_SF_TS188;
            }
            if (checkTSSync(filler, 204, kTSTestBytes)) {
                filler.seek(after - 1);
                start = p;
                return QKZ_SF_TS204;
            }
        } else if (c == 0xFF || c == 0x0B) {
            const int64_t after = filler.tell();
            if (c == 0xFF && zeros >= 1) {
                uint8_t next[10];
                int n = filler.read(next, 10);
                filler.seek(after);
                bool sync = n == 10 && next[9] == 0x00;
                for (int i = 0; sync && i < 9; ++i) sync = next[i] == 0xFF;
                if (sync) {
                    filler.seek(after - 2);
                    start = p;
                    return QKZ_SF_VCD;
                }
            }
            if (c == 0xFF && checkMpegAudioChain(filler, kAudioTestBytes)) {
                filler.seek(after - 1);
                start = p;
                return QKZ_SF_AUDIO_ES;
            }
            if (c == 0x0B && checkAC3Chain(filler, kAudioTestBytes)) {
                filler.seek(after - 1);
                start = p;
                return QKZ_SF_AUDIO_ES;
            }
        } else if (c == 0x52) {
            uint8_t riff[11];
            int n = filler.read(riff, 11);
            if (n == 11 && std::memcmp(riff, "IFF", 3) == 0 && std::memcmp(riff + 7, "CDXA", 4) == 0) {
                uint8_t rest[36];
                filler.read(rest, 36);
                start = p;
                return QKZ_SF_VCD;
            }
        }
        // Every start inside the zero run before c reaches c with at least one zero before
        // it, and the tests above depend on the run only through that (and through two zeros
        // before a 0x01, which ends the scan): the answer there is this one, so the run's
        // bytes are not read again for each of them.
        if (zeros > 1 && !startCodeSeen) s = p + zeros;
        if (s >= kScanStarts || filler.eof()) return QKZ_SF_NONE;
        if (startCodeSeen) break;
    }

    // A start code stands at the filler's position.
    start = p;
    if (findSystemsStartCode(filler, kStartCodeWindow) < 0) return QKZ_SF_VIDEO_ES;

    filler.rewind();
    QKZ_PktRdBS scratch(&filler, nullptr);
    QKZ_PSRd ps(scratch, filler, QKZ_STREAM_ANY, QKZ_SF_MPEG2);
    const int64_t pack = ps.findStartCodeOf(0xBA, 0, -1);
    if (pack < 0) {
        start = 0;
        pushPktBS(name + " is not a valid MPEG file.", "Cannot locate pack header.", "determineSystemsFormat",
                  __LINE__);
        return QKZ_SF_NONE;
    }
    filler.seek(pack + 4);
    const int b = filler.getByte();
    const bool mpeg2 = b >= 0 && (b & 0xC0) == 0x40;
    if (mpeg2 || (b >= 0 && (b & 0xF0) == 0x20)) {
        start = firstWholeUnit(filler, start, pack);
        warnLeadingBytes(filler, start);
        filler.seek(start);
        return mpeg2 ? QKZ_SF_MPEG2 : QKZ_SF_MPEG1;
    }
    start = 0;
    pushPktBS(name + " is not a valid MPEG file.", "Bad pack header.", "determineSystemsFormat", __LINE__);
    return QKZ_SF_NONE;
}

std::unique_ptr<QKZ_PktRd> QKZ_PktRdFactory::createPktRd(QKZ_PktRdBS& bs, QKZ_BufferFiller& filler, int streamId,
                                         QKZ_SystemsFormat format) {
    const std::string fileName = filler.name();
    QKZ_MPEGPropertiesHndle props = getMPEGPropertiesHndle(fileName);
    bool known = format != QKZ_SF_NONE;
    if (known) {
        props.setInt("mpeg_format", format);
    } else if (props.has("mpeg_format")) {
        format = props.getInt("mpeg_format");
        known = true;
    }
    int64_t start = props.has("start_offset") ? props.getInt64("start_offset") : 0;
    if (!known) {
        format = determineSystemsFormat(filler, start);
        if (start < 0) start = 0;
        props.setInt("mpeg_format", format);
        props.setInt64("start_offset", start);
    }
    if (format == QKZ_SF_NONE) {
        pushPktBS(fileName + " does not look like an MPEG file.", "", "createPktRd", __LINE__);
        return nullptr;
    }
    const std::string idKey = streamKindName(streamId) + "_stream_id";
    std::unique_ptr<QKZ_PktRd> reader;
    switch (format) {
        case QKZ_SF_AUDIO_ES:
        case QKZ_SF_VIDEO_ES:
            reader = std::make_unique<QKZ_RawRd>(bs, filler, format, QKZ_STREAM_ANY);
            break;
        case QKZ_SF_TS188:
        case QKZ_SF_TS204:
            reader = createTSRd(bs, filler, streamId, format, props);
            if (!reader) return nullptr;
            break;
        case QKZ_SF_VCD: {
            int id = -1;
            const auto find = [&] {
                QKZ_VCDRd search(bs, filler, QKZ_STREAM_ANY);
                filler.rewind();
                bs.QKZ_RdBS::seek(0);
                return firstStartOf(search, streamId);
            };
            if (!packetStreamId(props, idKey, filler, streamId, find, id)) return nullptr;
            reader = std::make_unique<QKZ_VCDRd>(bs, filler, id);
            break;
        }
        case QKZ_SF_MPEG1:
        case QKZ_SF_MPEG2:
        case QKZ_SF_VOB: {
            int id = -1;
            const auto find = [&] {
                QKZ_PSRd search(bs, filler, QKZ_STREAM_ANY, QKZ_SF_MPEG2);
                return firstStartOf(search, streamId);
            };
            if (!packetStreamId(props, idKey, filler, streamId, find, id)) return nullptr;
            if (format == QKZ_SF_VOB) {
                reader = std::make_unique<QKZ_VOBRd>(bs, filler, id, kFirstAC3Substream);
            } else {
                reader = std::make_unique<QKZ_PSRd>(bs, filler, id, format);
            }
            break;
        }
        default:
            return nullptr;
    }
    reader->setStartOffset(start);
    reader->rewind();
    return reader;
}

void QKZ_PktRdFactory::adopt(QKZ_PktRdBS& bs, std::unique_ptr<QKZ_PktRd> reader) {
    if (reader && bs.installRd(reader.get(), true, "PktRdBS")) reader.release();
}

void QKZ_PktRdFactory::open(QKZ_PktRdBS& bs, QKZ_BufferFiller* filler, int streamId) {
    bs.setFiller(filler, false);
    if (filler) adopt(bs, createPktRd(bs, *filler, streamId, QKZ_SF_NONE));
}

void QKZ_PktRdFactory::open(QKZ_PktRdBS& bs, const std::string& name, int streamId) {
    open(bs, name, QKZ_SF_NONE, streamId);
}

void QKZ_PktRdFactory::open(QKZ_PktRdBS& bs, const std::string& name, QKZ_SystemsFormat format, int streamId) {
    QKZ_ErrorMark mark;
    std::unique_ptr<QKZ_BufferFiller> filler(QKZ_BufferFiller::create(name, kRingSize, kTimeoutSeconds));
    if (!filler || mark.failed()) return;
    QKZ_BufferFiller& source = *filler;
    bs.setFiller(filler.release(), true);
    adopt(bs, createPktRd(bs, source, streamId, format));
}

void QKZ_PktRdFactory::open(QKZ_PktRdBS& bs, QKZ_PktRdBS& other, int streamId) {
    QKZ_BufferFiller* source = other.getFiller();
    if (!source) return;
    std::unique_ptr<QKZ_BufferFiller> filler = source->clone();
    if (!filler) return;
    QKZ_BufferFiller& copy = *filler;
    bs.setFiller(filler.release(), true);
    adopt(bs, createPktRd(bs, copy, streamId, other.format()));
}
