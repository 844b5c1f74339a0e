/*
 * Keeps ordered frame ranges of sequence and GOP headers, finds them by frame or byte, and loads
 * and writes them as index sections. The base class holds the search keys in plain vectors while
 * the subclasses own the header objects, so an append goes through both: the object first, then
 * noteAppended. Removal drops object and keys together too, but the object moves to a retired list
 * instead of being destroyed. Records loaded from an index start with a range and a location, and
 * readHeader fills them from the stream later.
 */
#include "decode/mpeg/navigate/Record.h"

#include "kernel/ErrorStack.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace {

constexpr int kSequenceCode = 0xB3;
constexpr int kGOPCode = 0xB8;
constexpr int kPictureCode = 0x00;
constexpr int kUserDataCode = 0xB2;
constexpr int kExtensionCode = 0xB5;
constexpr int kLastSliceCode = 0xAF;

}  // namespace

// ---- the common list ----

QKZ_Record::QKZ_Record(int code) : startCode(code) {}

QKZ_Record::~QKZ_Record() = default;

// Relies on lasts rising strictly. With lasts 11, 23, 35 and first frame 0, frame 12 gives index
// 1, as 23 is the first entry not below it, and frame 36 gives -1.
int QKZ_Record::findByFrame(int frame) const {
    if (frame < firstFrame || lasts.empty()) return -1;
    const auto it = std::lower_bound(lasts.begin(), lasts.end(), frame);
    if (it == lasts.end()) return -1;
    return static_cast<int>(it - lasts.begin());
}

// Finds the first position beyond the byte and takes the record before it: with positions 0, 5000,
// 9000, byte 5000 gives 2 - 1 = 1. A byte before the first position, or an empty list, gives -1.
int QKZ_Record::findByPosition(int64_t position) const {
    const auto it = std::upper_bound(positions.begin(), positions.end(), position);
    return static_cast<int>(it - positions.begin()) - 1;
}

void QKZ_Record::clear() {
    clearRecords();
    lasts.clear();
    positions.clear();
    offsets.clear();
    firstFrame = 0;
    lastFrame = -1;
}

void QKZ_Record::extendLast(int frame) {
    if (lasts.empty()) return;
    // The search key, the record's own subNumber and the list's last frame must change together.
    // cutAfter also uses this to lower them.
    lasts.back() = frame;
    locationAt(count() - 1).subNumber = frame;
    lastFrame = frame;
}

void QKZ_Record::removeLast() {
    if (lasts.empty()) return;
    removeLastRecord();
    lasts.pop_back();
    positions.pop_back();
    offsets.pop_back();
    // An emptied list ends one before its first frame, so that a record added at last frame + 1
    // starts again at firstFrame.
    lastFrame = lasts.empty() ? firstFrame - 1 : lasts.back();
}

// With ranges 0-11, 12-23 and 24-35, a cut after 15 removes the third record and shortens the
// second to 12-15.
void QKZ_Record::cutAfter(int frame) {
    while (!lasts.empty() && recordFirstFrame(count() - 1) > frame) removeLast();
    if (!lasts.empty() && lasts.back() > frame) extendLast(frame);
    if (lasts.empty()) lastFrame = std::min(lastFrame, frame);
}

void QKZ_Record::noteAppended(int last, const QKZ_Offset& location) {
    lasts.push_back(last);
    positions.push_back(location.position());
    offsets.push_back(location);
    lastFrame = last;
}

int QKZ_Record::base_loadIndex(QKZ_BSBufferReader& reader, int first, int last) {
    clear();
    if (first < 0 || first > kQkzMaxFrame || last < -1 || last > kQkzMaxFrame) {
        QKZ_PUSH_ERROR("Index file corrupted.", "Record", "base_loadIndex");
        return -1;
    }
    firstFrame = first;
    lastFrame = first - 1;
    // The last frame covered so far, 64 bits wide so that the arithmetic cannot overflow. An empty
    // section (first 0, last -1) starts with previous equal to last, skips the loop and succeeds.
    int64_t previous = int64_t(first) - 1;
    while (previous < last) {
        const int64_t recordLast = static_cast<int32_t>(reader.get32());
        QKZ_Offset location;
        location.read(reader);
        // Tested before anything is appended, so a truncated record, or one that covers no new
        // frame, does not enter the list.
        if (reader.eof || recordLast <= previous || recordLast > kQkzMaxFrame) break;
        appendLoaded(static_cast<int>(previous + 1), static_cast<int>(recordLast), location);
        noteAppended(static_cast<int>(recordLast), location);
        previous = recordLast;
    }
    if (previous != last) {
        QKZ_PUSH_ERROR("Index file corrupted.", "Record", "base_loadIndex");
        return -1;
    }
    return 0;
}

void QKZ_Record::base_writeIndex(QKZ_BSBufferWriter& writer) const {
    writer.putStartCode(startCode);
    writer.put32(static_cast<uint32_t>(firstFrame));
    writer.put32(static_cast<uint32_t>(lastFrame));
    // First frames are not written, since loading derives each from the record before it.
    for (int i = 0; i < count(); ++i) {
        writer.put32(static_cast<uint32_t>(lasts[static_cast<size_t>(i)]));
        offsets[static_cast<size_t>(i)].write(writer);
    }
}

// ---- sequence records ----

QKZ_SequenceRecord::QKZ_SequenceRecord() : QKZ_Record(kSequenceCode) {}

QKZ_SequenceRecord::~QKZ_SequenceRecord() = default;

bool QKZ_SequenceRecord::add(const QKZ_Sequence& header) {
    // Comparing with the newest record alone keeps a header that comes back after a different one:
    // A, A, B, A gives three records.
    if (!records.empty() && header == *records.back()) return false;
    records.push_back(std::make_unique<QKZ_Sequence>(header));
    noteAppended(header.subNumber, header.offset);
    return true;
}

void QKZ_SequenceRecord::readHeader(int i) {
    QKZ_Sequence& s = at(i);
    if (s.valid || !bs) return;
    // The error count is noted here and cut back afterwards, so a header that cannot be read adds
    // no error record.
    const int depth = qkzErrors().size();
    readAt(s, *bs, s.offset);
    qkzErrors().truncate(depth);
}

QKZ_Sequence* QKZ_SequenceRecord::findByFrameRead(int frame) {
    const int i = findByFrame(frame);
    if (i < 0) return nullptr;
    readHeader(i);
    return &at(i);
}

int QKZ_SequenceRecord::loadIndex(QKZ_BSBufferReader& reader) {
    if (reader.get32() != (0x100u | kSequenceCode) || reader.eof) {
        QKZ_PUSH_ERROR("Index file corrupted.", "SequenceRecord", "loadIndex");
        return -1;
    }
    const int first = static_cast<int32_t>(reader.get32());
    const int last = static_cast<int32_t>(reader.get32());
    return base_loadIndex(reader, first, last);
}

void QKZ_SequenceRecord::appendLoaded(int first, int last, const QKZ_Offset& location) {
    records.push_back(std::make_unique<QKZ_Sequence>(first, last, location));
}

void QKZ_SequenceRecord::removeLastRecord() {
    retired.push_back(std::move(records.back()));
    records.pop_back();
}

void QKZ_SequenceRecord::clearRecords() {
    for (auto& r : records) retired.push_back(std::move(r));
    records.clear();
}

// ---- GOP records ----

QKZ_GOPRecord::QKZ_GOPRecord() : QKZ_Record(kGOPCode) {}

QKZ_GOPRecord::~QKZ_GOPRecord() = default;

void QKZ_GOPRecord::add(const QKZ_GOP& header) {
    records.push_back(std::make_unique<QKZ_GOP>(header));
    noteAppended(header.subNumber, header.offset);
}

void QKZ_GOPRecord::readHeader(int i) {
    QKZ_GOP& g = at(i);
    if (g.valid || !bs) return;
    const int depth = qkzErrors().size();
    readAt(g, *bs, g.offset);
    qkzErrors().truncate(depth);
}

void QKZ_GOPRecord::pointAtSequences(QKZ_SequenceRecord& sequences, int from) {
    // Has to run again for the affected GOP records when sequence records are removed or replaced,
    // since their pointers otherwise stay on retired objects.
    for (int i = std::max(from, 0); i < count(); ++i) {
        const int first = recordFirstFrame(i);
        int s = sequences.findByFrame(first);
        // A GOP whose frames no sequence record reaches yet (no picture counted) keeps the
        // last header in force.
        if (s < 0 && !sequences.empty() && first > sequences.getLastFrame()) s = sequences.count() - 1;
        at(i).sequence = s < 0 ? nullptr : &sequences.at(s);
    }
}

QKZ_Offset QKZ_GOPRecord::getPictureLocation(int frame) {
    const int i = findByFrame(frame);
    if (i < 0 || !bs) return qkzNullOffset;
    // temporal_reference counts display order within the GOP: frame 14 of a GOP that starts at 12
    // is the picture with value 2.
    const int wanted = frame - recordFirstFrame(i);
    const int depth = qkzErrors().size();
    QKZ_Offset answer = qkzNullOffset;
    if (bs->seek2(at(i).offset) == 0 && bs->getByte() == kGOPCode) {
        for (;;) {
            const int code = bs->nextStartCode();
            if (code == kPictureCode) {
                QKZ_Offset at = bs->getOffset();
                const int tr = static_cast<int>(bs->getTemporalReference());
                if (bs->eof) break;
                if (tr == wanted) {
                    // The offset was taken after the picture's value byte was read, so one step
                    // back makes it point at that byte, as the record offsets do.
                    at.index -= 1;
                    answer = at;
                    break;
                }
            } else if (!(code == kExtensionCode || code == kUserDataCode || code == kSequenceCode ||
                         (code >= 1 && code <= kLastSliceCode))) {
                // The next GOP's header ends the search here, so a later picture with the same
                // temporal_reference is not taken for this frame.
                break;
            }
        }
    }
    qkzErrors().truncate(depth);
    return answer;
}

int QKZ_GOPRecord::loadIndex(QKZ_BSBufferReader& reader) {
    if (reader.get32() != (0x100u | kGOPCode) || reader.eof) {
        char where[32];
        std::snprintf(where, sizeof where, "%" PRId64, reader.tell());
        qkzErrors().push(QKZ_ErrorRecord(std::string("GOPRecord::loadIndex() -- ") + "index file corrupted.\n" +
                                             " Offset=" + where,
                                         __LINE__, "GOPRecord"));
        return -1;
    }
    const int first = static_cast<int32_t>(reader.get32());
    const int last = static_cast<int32_t>(reader.get32());
    return base_loadIndex(reader, first, last);
}

void QKZ_GOPRecord::appendLoaded(int first, int last, const QKZ_Offset& location) {
    records.push_back(std::make_unique<QKZ_GOP>(first, last, location));
}

void QKZ_GOPRecord::removeLastRecord() {
    retired.push_back(std::move(records.back()));
    records.pop_back();
}

void QKZ_GOPRecord::clearRecords() {
    for (auto& r : records) retired.push_back(std::move(r));
    records.clear();
}
