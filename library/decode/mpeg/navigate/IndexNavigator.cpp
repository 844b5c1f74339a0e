#include "decode/mpeg/navigate/IndexNavigator.h"

#include "decode/mpeg/systems/PktRd.h"
#include "kernel/ErrorStack.h"
#include "kernel/Filler.h"
#include "kernel/FrameRate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace {

constexpr int kSequenceCode = 0xB3;
constexpr int kGOPCode = 0xB8;
constexpr int kPictureCode = 0x00;
constexpr int kMaxGOPFrames = 1024;  // temporal_reference has 10 bits
constexpr int kHeaderBytes = 16;     // magic and size
constexpr int kSectionBytes = 12;    // start code, first and last frame
constexpr int kRecordBytes = 16;     // last frame and location

std::mutex& folderLock() {
    static std::mutex m;
    return m;
}

std::string& folderValue() {
    static auto* folder = new std::string();  // lives to the end, usable from other globals
    return *folder;
}

// The byte of the MPEG at a file position; -1 when there is none.
int byteAt(QKZ_BufferFiller& mpeg, int64_t position) {
    if (position < 0 || mpeg.rawSeek(position) != 0) return -1;
    return mpeg.getByte();
}

// The whole index file at path when it is a regular file no larger than an index of an MPEG of
// mpegSize bytes can be (each section holds at most one record per byte of the MPEG).
bool readIndexBytes(const std::string& path, int64_t mpegSize, std::vector<uint8_t>& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= INT32_MAX &&
              (st.st_size - kHeaderBytes - 2 * kSectionBytes) / (2 * kRecordBytes) <= mpegSize + 1;
    if (ok) {
        out.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < out.size()) {
            const ssize_t r = ::read(fd, out.data() + got, out.size() - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        out.resize(got);
    }
    ::close(fd);
    return ok;
}

// Writes the bytes whole under a new temporary name beside path and renames it over path. The
// temporary file is created exclusively and never through a link; any failure removes it.
bool writeWhole(const std::string& path, const std::vector<uint8_t>& bytes) {
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string temporary =
            path + "." + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1)) + ".tmp";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        bool ok = true;
        size_t done = 0;
        while (ok && done < bytes.size()) {
            const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok = false;
            else done += static_cast<size_t>(w);
        }
        if (::close(fd) != 0) ok = false;
        if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
        ::unlink(temporary.c_str());
        return false;
    }
    return false;
}

// Whether the index may be written at path: nothing is there, or a regular file that begins
// with "QKZIDX", a digit from 1 to 5 and a zero byte (an index of this program's, whatever it
// describes, though only kMagic loads). Any other file belongs to someone else and is never
// replaced.
bool indexPlaceFree(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISREG(st.st_mode)) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    char head[8] = {};
    size_t got = 0;
    while (got < sizeof head) {
        const ssize_t r = ::read(fd, head + got, sizeof head - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    ::close(fd);
    return got == sizeof head && std::memcmp(head, QKZ_IndexNavigator::kMagic, 6) == 0 && head[6] >= '1' &&
           head[6] <= '5' && head[7] == '\0';
}

// The checks an index must pass beyond the chain of each section; empty when it passes.
std::string checkRecords(QKZ_BSBufferReader& reader, int64_t size, QKZ_BufferFiller* mpeg,
                         const QKZ_SequenceRecord& sequences, const QKZ_GOPRecord& gops) {
    if (reader.getByte() >= 0) return "Bytes follow the GOP section.";
    if (sequences.getFirstFrame() != 0 || gops.getFirstFrame() != 0) return "A section does not start at frame 0.";
    if (sequences.getLastFrame() != gops.getLastFrame())
        return "The sections end on frames " + std::to_string(sequences.getLastFrame()) + " and " +
               std::to_string(gops.getLastFrame()) + ".";
    for (int i = 0; i < gops.count(); ++i)
        if (gops.recordLastFrame(i) - gops.recordFirstFrame(i) + 1 > kMaxGOPFrames)
            return "The GOP record at frame " + std::to_string(gops.recordFirstFrame(i)) + " holds more than " +
                   std::to_string(kMaxGOPFrames) + " frames.";
    const QKZ_Record* lists[2] = {&sequences, &gops};
    for (const QKZ_Record* list : lists) {
        int64_t previous = -1;
        for (int i = 0; i < list->count(); ++i) {
            const QKZ_Offset& at = list->recordOffset(i);
            const int64_t p = list->recordPosition(i);
            if (at.basePos < 0 || at.index < 0 || p <= previous || p >= size)
                return "The record at frame " + std::to_string(list->recordFirstFrame(i)) +
                       " is not located after the one before inside the file.";
            previous = p;
        }
    }
    if (!sequences.empty() && (!mpeg || byteAt(*mpeg, sequences.recordPosition(0)) != kSequenceCode))
        return "No sequence header at the first sequence record.";
    if (!gops.empty() && (!mpeg || byteAt(*mpeg, gops.recordPosition(0)) != kGOPCode))
        return "No GOP header at the first GOP record.";
    if (!gops.empty() && (!mpeg || byteAt(*mpeg, gops.recordPosition(gops.count() - 1)) != kGOPCode))
        return "No GOP header at the last GOP record.";
    return std::string();
}

// Reads an index file into the lists and checks it against the MPEG of the given size (its
// bytes read through mpeg). 0, or -1 with records and both lists empty.
int loadInto(QKZ_BSBufferReader& reader, int64_t size, QKZ_BufferFiller* mpeg, QKZ_SequenceRecord& sequences,
             QKZ_GOPRecord& gops, int64_t& storedSize) {
    sequences.clear();
    gops.clear();
    char magic[8] = {};
    if (reader.getBytes(magic, 8) != 8 || std::memcmp(magic, QKZ_IndexNavigator::kMagic, 8) != 0) {
        QKZ_PUSH_ERROR("Invalid idx magic word.", "IndexNavigator", "loadIndex");
        return -1;
    }
    const uint64_t stored = reader.get64();
    if (reader.eof || size <= 0 || stored != static_cast<uint64_t>(size)) {
        QKZ_PUSH_ERROR("The index file does not match the MPEG.", "IndexNavigator", "loadIndex");
        return -1;
    }
    storedSize = static_cast<int64_t>(stored);
    if (sequences.loadIndex(reader) != 0 || gops.loadIndex(reader) != 0) {
        sequences.clear();
        gops.clear();
        return -1;
    }
    const std::string failed = checkRecords(reader, size, mpeg, sequences, gops);
    if (!failed.empty()) {
        QKZ_PUSH_ERROR_DETAIL("Index file corrupted.", failed, "IndexNavigator", "loadIndex");
        sequences.clear();
        gops.clear();
        return -1;
    }
    gops.pointAtSequences(sequences, 0);
    return 0;
}

}  // namespace

// ---- names, places and the folder ----

void QKZ_IndexNavigator::setIndexFolder(const std::string& folder) {
    std::lock_guard<std::mutex> hold(folderLock());
    folderValue() = folder;
}

std::string QKZ_IndexNavigator::getIndexFolder() {
    std::lock_guard<std::mutex> hold(folderLock());
    return folderValue();
}

std::string QKZ_IndexNavigator::indexFileName(const std::string& mpegName) {
    std::string folder, base;
    const int separator = splitPath(mpegName, folder, base);
    const size_t dot = base.rfind('.');
    const std::string indexBase =
        (dot == std::string::npos || dot == 0) ? base + ".idx" : base.substr(0, dot + 1) + "idx";
    std::string result = (separator >= 0 ? mpegName.substr(0, static_cast<size_t>(separator) + 1) : "") + indexBase;
    if (result == mpegName) result += ".idx";
    return result;
}

std::vector<std::string> QKZ_IndexNavigator::indexPlaces(const std::string& mpegName, const std::string& folder) {
    std::vector<std::string> places;
    if (folder == "NULL") return places;
    const std::string name = indexFileName(mpegName);
    std::string dir, bare;
    splitPath(name, dir, bare);
    std::vector<std::string> candidates;
    if (!folder.empty()) candidates.push_back(folder + "/" + bare);
    candidates.push_back(name);
    candidates.push_back(bare);
    if (tmpFolder) candidates.push_back(std::string(tmpFolder) + "/" + bare);
    for (const std::string& c : candidates) {
        bool seen = false;
        for (const std::string& p : places) seen = seen || p == c;
        if (!seen) places.push_back(c);
    }
    return places;
}

bool QKZ_IndexNavigator::findIndexFile(const std::string& mpegName, const std::string& folder) {
    if (folder == "NULL") return false;
    const int depth = qkzErrors().size();
    const int64_t size = refreshFileSize(mpegName);
    bool found = false;
    if (size > 0) {
        QKZ_FileFiller mpeg(mpegName, 0);
        QKZ_SequenceRecord sequences;
        QKZ_GOPRecord gops;
        for (const std::string& place : indexPlaces(mpegName, folder)) {
            std::vector<uint8_t> bytes;
            if (!readIndexBytes(place, size, bytes) || bytes.empty()) continue;
            QKZ_MemRdBS reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
            int64_t stored = 0;
            if (loadInto(reader, size, &mpeg, sequences, gops, stored) == 0) {
                found = true;
                break;
            }
        }
    }
    qkzErrors().truncate(depth);
    return found;
}

// ---- the navigator ----

QKZ_IndexNavigator::QKZ_IndexNavigator(QKZ_VidRdBS* video, QKZ_AudRdBS* audio) : QKZ_Navigator(video, audio) {
    openIndex();
}

QKZ_IndexNavigator::~QKZ_IndexNavigator() = default;

int64_t QKZ_IndexNavigator::currentSize() {
    return sizeInfo ? refreshFileSize(*sizeInfo, mpegName, sizeFd) : 0;
}

void QKZ_IndexNavigator::openIndex() {
    if (!videoOK) return;
    QKZ_BufferFiller* filler = videoStream->getFiller();
    if (!filler || !filler->isFile()) {
        QKZ_PUSH_ERROR("Cannot navigate STREAM based input yet.", "IndexNavigator", "openIndex");
        return;
    }
    mpegName = videoStream->getFileName();
    sizeInfo = &qkz::getFileSizeRecord(mpegName);
    sizeFd = filler->descriptor();
    sequenceList.setVideoStream(videoStream.get());
    gopList.setVideoStream(videoStream.get());

    const int64_t size = currentSize();
    const int depth = qkzErrors().size();
    for (const std::string& place : indexPlaces(mpegName, getIndexFolder())) {
        std::vector<uint8_t> bytes;
        if (!readIndexBytes(place, size, bytes) || bytes.empty()) continue;
        QKZ_MemRdBS reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
        if (loadIndex(reader) == 0) {
            indexPath = place;
            return;
        }
        qkzErrors().truncate(depth);
    }
    resumeOffset = 0;
    buildIndex();
}

int QKZ_IndexNavigator::loadIndex(QKZ_BSBufferReader& reader) {
    QKZ_BufferFiller* filler = videoStream ? videoStream->getFiller() : nullptr;
    // A filler of its own, so that the navigator's stream keeps its place.
    std::unique_ptr<QKZ_BufferFiller> mpeg(filler ? filler->clone() : nullptr);
    int64_t stored = 0;
    emptyFrom.clear();
    unread.clear();
    if (loadInto(reader, currentSize(), mpeg.get(), sequenceList, gopList, stored) != 0) return -1;
    indexedSize = stored;
    // Only a transport stream that lost packets leaves places empty.
    if (videoStream->isTransportStream()) unread.assign(static_cast<size_t>(gopList.count()), true);
    // The file may have ended inside the last GOP: a build after growth reads it again.
    loadedTail = true;
    resumeCode = qkzNullOffset;
    resumeOffset = gopList.empty() ? 0 : gopList.recordPosition(gopList.count() - 1);
    building = GOPCount();
    return 0;
}

void QKZ_IndexNavigator::writeIndex(QKZ_BSBufferWriter& writer) const {
    writer.putBytes(kMagic, 8);
    writer.put64(static_cast<uint64_t>(indexedSize));
    sequenceList.writeIndex(writer);
    gopList.writeIndex(writer);
}

void QKZ_IndexNavigator::writeIndex() {
    const std::string folder = getIndexFolder();
    if (folder == "NULL" || mpegName.empty()) return;
    std::vector<uint8_t> bytes(static_cast<size_t>(kHeaderBytes + 2 * kSectionBytes +
                                                   kRecordBytes * (sequenceList.count() + gopList.count())) +
                               16);
    QKZ_MemWtBS writer(bytes.data(), static_cast<uint32_t>(bytes.size()));
    writeIndex(writer);
    bytes.resize(writer.bytesWritten());
    const int depth = qkzErrors().size();
    std::string lastTried;
    for (const std::string& place : indexPlaces(mpegName, folder)) {
        if (!indexPlaceFree(place)) continue;
        lastTried = place;
        if (writeWhole(place, bytes)) {
            indexPath = place;
            return;
        }
    }
    qkzErrors().truncate(depth);
    // Every place held a file of someone else's: the run goes on without an index, as with
    // index files off.
    if (lastTried.empty()) return;
    QKZ_PUSH_WARNING("Unable to write idx file to " + lastTried +
                         ". Check that you have write permissions to the default directories and/or that an old idx "
                         "file doesn't already exist.",
                     "IndexNavigator", "writeIndex");
}

void QKZ_IndexNavigator::buildIndex() {
    if (!videoOK || !sizeInfo) return;
    QKZ_VidRdBS& bs = *videoStream;
    const int64_t size = currentSize();
    int firstTouched = std::max(0, gopList.count() - 1);
    bool fresh = resumeOffset == 0;
    int code = -1;
    if (!fresh && !resumeCode.isNull()) {
        const int depth = qkzErrors().size();
        if (bs.seek2(resumeCode) == 0) code = bs.getByte();
        if (code != resumeValue) {
            qkzErrors().truncate(depth);
            fresh = true;
        }
    } else if (!fresh) {
        const int depth = qkzErrors().size();
        bs.seek(resumeOffset);
        qkzErrors().truncate(depth);
        code = bs.nextStartCode();
    }
    if (fresh) {
        sequenceList.clear();
        gopList.clear();
        emptyFrom.clear();
        unread.clear();
        building = GOPCount();
        missingGOPHeader = false;
        firstTouched = 0;
        bs.rewind();
        code = bs.nextStartCode();
    }
    resumeCode = qkzNullOffset;
    resumeOffset = bs.tell();

    while (code >= 0) {
        if (code == kPictureCode) {
            // Pictures count from the first GOP header on, even when the first sequence header
            // only follows that GOP: the sequence record then starts at frame 0 and covers it.
            if (!gopList.empty()) {
                QKZ_Offset loc = bs.getOffset();
                loc.index -= 1;
                bool cut = false;
                countPicture(cut);
                if (cut) {
                    resumeCode = loc;
                    resumeValue = code;
                    resumeOffset = loc.position();
                    break;
                }
            }
        } else if (code == kSequenceCode || code == kGOPCode) {
            bs.ungetByte(code);
            const QKZ_Offset loc = bs.getOffset();
            if (!indexStartCode(code, loc)) {
                resumeCode = loc;
                resumeValue = code;
                resumeOffset = loc.position();
                break;
            }
        }
        resumeOffset = bs.tell();
        code = bs.nextStartCode();
    }

    gopList.pointAtSequences(sequenceList, firstTouched);
    indexedSize = size;
    if (!missingGOPHeader) writeIndex();
}

bool QKZ_IndexNavigator::indexStartCode(int code, const QKZ_Offset& loc) {
    QKZ_VidRdBS& bs = *videoStream;
    const int depth = qkzErrors().size();
    bool whole = true;
    if (code == kGOPCode) {
        const int frame = gopList.getLastFrame() + 1;
        QKZ_GOP header(frame, frame, loc);
        header.read(bs);
        if (bs.eof) {
            whole = false;
        } else if (frame <= kQkzMaxFrame) {
            header.sequence = sequenceList.empty() ? nullptr : &sequenceList.back();
            gopList.add(header);
            building = GOPCount();
        }
    } else if (code == kSequenceCode) {
        const int frame = sequenceList.getLastFrame() + 1;
        QKZ_Sequence header(frame, frame, loc);
        header.read(bs);
        if (bs.eof)
            whole = false;
        else if (frame <= kQkzMaxFrame)
            sequenceList.add(header);
    }
    qkzErrors().truncate(depth);
    return whole;
}

bool QKZ_IndexNavigator::lostVideoPackets() {
    if (!videoStream || !videoStream->isTransportStream()) return false;
    const QKZ_PktRd* packets = videoStream->getRd();
    return packets && packets->lostPackets() > 0;
}

int QKZ_IndexNavigator::countPicture(bool& cut) {
    QKZ_VidRdBS& bs = *videoStream;
    const int tr = static_cast<int>(bs.getTemporalReference());
    const int type = static_cast<int>(bs.getBits(3));
    // The rest of the fixed header (vbv_delay): a header the end of the data cuts is read
    // again whole after the file grew.
    bs.getByte();
    bs.getByte();
    if (bs.eof) {
        cut = true;
        return -1;
    }
    const QKZ_GOP& gop = gopList.back();
    const int frame = countInGOP(building, gop.number, gop.subNumber, tr, type);
    if (building.repeatedI && !missingGOPHeader) {
        missingGOPHeader = true;
        QKZ_PUSH_ERROR_DETAIL("Missing GOP header in " + mpegName +
                                  ": streams without group-of-pictures headers are not supported.",
                              "temporal_reference " + std::to_string(tr) + " repeats in the GOP at frame " +
                                  std::to_string(gop.number) + ".",
                              "IndexNavigator", "buildIndex");
    }
    if (building.firstEmpty >= 0) emptyFrom.emplace(gopList.count() - 1, building.firstEmpty);
    if (frame < 0) return -1;
    if (frame > gop.subNumber) gopList.extendLast(frame);
    if (sequenceList.getLastFrame() < gopList.getLastFrame()) sequenceList.extendLast(gopList.getLastFrame());
    return frame;
}

int QKZ_IndexNavigator::countInGOP(GOPCount& c, int first, int last, int tr, int type) {
    c.repeatedI = false;
    // A header of a forbidden coding type (damage pieced it together) holds no picture, and its
    // temporal reference no number.
    if (type == 0 || type > 4) return -1;
    const size_t t = static_cast<size_t>(tr);
    if (c.seen.test(t) && tr == c.lastTR && secondFieldFollows()) {
        // The second field of a pair: the frame is counted once.
        c.lastTR = -1;
        return -1;
    }
    if (c.seen.test(t)) {
        // Damage repeats a B or P picture now and then; an I picture that comes back in the
        // same GOP record starts a group whose header is missing.
        if (type != 1 && lostVideoPackets()) {
            // A transport stream that lost packets lost this group's header with them (its I
            // picture mostly too): the pictures from here on count from the end of the GOP
            // record, which they extend, as the stamps number them. The places from the first
            // restart on hold no picture of this GOP.
            c.restartBase = last + 1;
            if (c.firstEmpty < 0) c.firstEmpty = c.restartBase;
            c.seen.reset();
        } else if (type == 1) {
            c.repeatedI = true;
        }
        if (c.restartBase < 0) return -1;
    }
    c.seen.set(t);
    c.lastTR = tr;
    const int64_t frame = int64_t(c.restartBase >= 0 ? c.restartBase : first) + tr;
    return frame > kQkzMaxFrame ? -1 : static_cast<int>(frame);
}

bool QKZ_IndexNavigator::readLoadedGOP(int i) {
    if (i < 0 || static_cast<size_t>(i) >= unread.size() || !unread[static_cast<size_t>(i)]) return true;
    unread[static_cast<size_t>(i)] = false;
    QKZ_VidRdBS& bs = *videoStream;
    const int first = gopList.recordFirstFrame(i);
    int last = first;
    GOPCount count;
    const int depth = qkzErrors().size();
    const bool placed = bs.seek2(gopList.recordOffset(i)) == 0 && bs.getByte() == kGOPCode;
    // The pictures up to the next GOP header, counted as the build counts them.
    for (int code = placed ? bs.nextStartCode() : -1; code >= 0 && code != kGOPCode; code = bs.nextStartCode()) {
        if (code != kPictureCode) continue;
        const int tr = static_cast<int>(bs.getTemporalReference());
        const int type = static_cast<int>(bs.getBits(3));
        bs.getByte();
        bs.getByte();
        if (bs.eof) break;
        last = std::max(last, countInGOP(count, first, last, tr, type));
    }
    qkzErrors().truncate(depth);
    if (placed && last == gopList.recordLastFrame(i)) {
        if (count.firstEmpty >= 0) emptyFrom.emplace(i, count.firstEmpty);
        return true;
    }
    // The file numbers this GOP otherwise than its pictures do (written by another program, or
    // from a stream read otherwise): it describes something else, and the index is made anew.
    resumeOffset = 0;
    resumeCode = qkzNullOffset;
    loadedTail = false;
    buildIndex();
    return false;
}

bool QKZ_IndexNavigator::secondFieldFollows() {
    // The picture coding extension right behind the header tells a field picture; the stream
    // position is restored.
    QKZ_VidRdBS& bs = *videoStream;
    const QKZ_Offset here = bs.getOffset();
    bool field = false;
    if (bs.nextStartCode() == 0xB5 && bs.getBits(4) == 8) {
        bs.getBits(16);
        bs.getBits(2);
        const int structure = int(bs.getBits(2));
        field = !bs.eof && (structure == 1 || structure == 2);
    }
    bs.seek2(here);
    return field;
}

void QKZ_IndexNavigator::reopenLastGOP() {
    if (gopList.empty()) {
        resumeOffset = 0;
        resumeCode = qkzNullOffset;
        return;
    }
    const int first = gopList.recordFirstFrame(gopList.count() - 1);
    QKZ_Offset start = gopList.back().offset;
    int value = kGOPCode;
    // Sequence records that start in the last GOP were read after the GOP before it ended.
    while (!sequenceList.empty() && sequenceList.recordFirstFrame(sequenceList.count() - 1) >= first) {
        const int last = sequenceList.count() - 1;
        if (sequenceList.recordPosition(last) < start.position()) {
            start = sequenceList.at(last).offset;
            value = kSequenceCode;
        }
        sequenceList.removeLast();
    }
    emptyFrom.erase(gopList.count() - 1);
    gopList.removeLast();
    if (unread.size() > static_cast<size_t>(gopList.count())) unread.resize(static_cast<size_t>(gopList.count()));
    sequenceList.cutAfter(first - 1);
    // The build compares the headers it meets with the last record's, which a file did not
    // give: read it now, before the build positions the stream.
    if (!sequenceList.empty()) sequenceList.readHeader(sequenceList.count() - 1);
    building = GOPCount();
    resumeCode = start;
    resumeValue = value;
    resumeOffset = start.position() > 0 ? start.position() : 1;
}

void QKZ_IndexNavigator::ensureIndexed() {
    if (!sizeInfo) return;
    const int64_t size = currentSize();
    if (size == indexedSize) return;
    if (size < indexedSize) {
        resumeOffset = 0;
        resumeCode = qkzNullOffset;
    } else if (loadedTail) {
        reopenLastGOP();
    }
    loadedTail = false;
    buildIndex();
}

// ---- lookups ----

QKZ_Offset QKZ_IndexNavigator::getSequenceLocation(int frame) {
    ensureIndexed();
    const int i = sequenceList.findByFrame(frame);
    return i < 0 ? qkzNullOffset : sequenceList.recordOffset(i);
}

int QKZ_IndexNavigator::answeringGOP(int frame) {
    // Reading a loaded record may rebuild the index once; after that every record is known.
    for (;;) {
        const int i = gopList.findByFrame(frame);
        if (i < 0) return -1;
        if (!readLoadedGOP(i)) continue;
        const auto e = emptyFrom.find(i);
        if (e == emptyFrom.end() || frame < e->second) return i;
        if (i + 1 >= gopList.count()) return -1;
        if (!readLoadedGOP(i + 1)) continue;
        return i + 1;
    }
}

bool QKZ_IndexNavigator::emptyPlace(int frame) {
    int i = gopList.findByFrame(frame);
    if (!readLoadedGOP(i)) i = gopList.findByFrame(frame);
    const auto e = i < 0 ? emptyFrom.end() : emptyFrom.find(i);
    return e != emptyFrom.end() && frame >= e->second;
}

const QKZ_GOP* QKZ_IndexNavigator::answer(int i) {
    const auto e = emptyFrom.find(i);
    if (e == emptyFrom.end()) return &gopList.at(i);
    // The GOP's own pictures end before the places left empty.
    QKZ_GOP& own = ownRanges[i];
    own = gopList.at(i);
    own.subNumber = e->second - 1;
    return &own;
}

QKZ_Offset QKZ_IndexNavigator::getGOPLocation(int frame) {
    ensureIndexed();
    const int i = answeringGOP(frame);
    return i < 0 ? qkzNullOffset : gopList.recordOffset(i);
}

QKZ_Offset QKZ_IndexNavigator::getPictureLocationByPTS(QKZ_TimeStamp pts) {
    ensureIndexed();
    if (!(framePeriod > 0.0f)) return qkzNullOffset;
    const double frames = double(timeStampDiff(pts, firstPTS)) / double(framePeriod);
    if (!(frames > -1.0 && frames < double(kQkzMaxFrame))) return qkzNullOffset;
    return pictureLocation(static_cast<int>(frames));
}

QKZ_Offset QKZ_IndexNavigator::getPictureLocation(int frame) {
    ensureIndexed();
    return pictureLocation(frame);
}

QKZ_Offset QKZ_IndexNavigator::pictureLocation(int frame) {
    if (emptyPlace(frame)) return qkzNullOffset;
    return gopList.getPictureLocation(frame);
}

const QKZ_Sequence* QKZ_IndexNavigator::getSequence(int frame) {
    ensureIndexed();
    return sequenceList.findByFrameRead(frame);
}

const QKZ_GOP* QKZ_IndexNavigator::getGOPPtr(int frame) {
    ensureIndexed();
    const int i = answeringGOP(frame);
    return i < 0 ? nullptr : answer(i);
}

const QKZ_GOP* QKZ_IndexNavigator::getScannedGOP(int frame) {
    ensureIndexed();
    const int i = answeringGOP(frame);
    if (i < 0) return nullptr;
    gopList.readHeader(i);
    // Its sequence header too, for callers that read it through the record.
    sequenceList.findByFrameRead(gopList.recordFirstFrame(i));
    return answer(i);
}

int QKZ_IndexNavigator::getGOPFrameAtOffset(int64_t position) {
    ensureIndexed();
    const int i = gopList.findByPosition(position);
    return i < 0 ? -1 : gopList.recordFirstFrame(i);
}

int QKZ_IndexNavigator::getLastFrame() {
    ensureIndexed();
    return sequenceList.getLastFrame();
}

QKZ_TimeStamp QKZ_IndexNavigator::getLastPTS() {
    if (!videoStream || videoStream->format() != QKZ_SF_VIDEO_ES) return QKZ_VidNavigator::getLastPTS();
    const int last = getLastFrame();
    if (last < 0) return firstPTS;
    return QKZ_TimeStamp(firstPTS.ticks + qkz_time::framesToTicks(last, vidInfo.frameRate));
}

QKZ_Offset QKZ_IndexNavigator::getAudioLocationForFrame(int frame) {
    ensureIndexed();
    if (!audioStream) return qkzNullOffset;
    QKZ_Offset picture = pictureLocation(frame);
    if (picture.isNull() && emptyPlace(frame)) {
        // A place left empty: the sound from the GOP that answers it.
        const int i = answeringGOP(frame);
        if (i >= 0) picture = gopList.recordOffset(i);
    }
    if (picture.isNull()) return qkzNullOffset;
    return audioStream->findNextFrame(picture.basePos, QKZ_AudRdBS::kNotGiven);
}
