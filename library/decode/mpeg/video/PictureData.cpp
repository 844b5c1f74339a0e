#include "decode/mpeg/video/PictureData.h"

#include "decode/image/YbrImage.h"
#include "decode/mpeg/video/VideoHuffman.h"
#include "decode/mpeg/video/Slice.h"
#include "decode/pixel/Memory.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>

QKZ_PictureData::~QKZ_PictureData() { release(); }

namespace {

// Record sets that pictures gave back (QKZ_PictureData::recycle). The list owns them until an
// allocation takes one; it is made once and never destroyed, so that pictures released during
// the program's exit still find it (at most kSpareRecordSets sets stay reachable until then).
struct SpareRecords {
    std::unique_ptr<QKZ_Macroblock[]> macroblocks;
    uint8_t* store = nullptr;  // qkzAlignedMalloc's
    int capacity = 0;
    int blocks = 0;
};

struct SpareList {
    std::mutex lock;
    std::deque<SpareRecords> sets;  // oldest first
};

SpareList& spares() {
    static SpareList* list = new SpareList;
    return *list;
}

// A spare set of at least `records` records of `blocks` blocks each, moved into d; false when
// there is none.
bool takeSpare(QKZ_PictureData& d, int records, int blocks) {
    SpareRecords taken;
    {
        SpareList& list = spares();
        std::lock_guard<std::mutex> hold(list.lock);
        for (auto it = list.sets.begin(); it != list.sets.end(); ++it) {
            if (it->blocks != blocks || it->capacity < records) continue;
            taken = std::move(*it);
            list.sets.erase(it);
            break;
        }
    }
    if (!taken.macroblocks) return false;
    d.macroblocks = std::move(taken.macroblocks);
    d.store = taken.store;
    d.capacity = taken.capacity;
    return true;
}

// Records and their coefficient store: a block area per record, or with shared one area that
// every record's blocks point into. A spare set is taken when one fits: its records keep the
// fields of their last picture and the blocks they name dirty, which prime resets and clears
// as it does between pictures of one owner, so that only the blocks a picture wrote are
// cleared again rather than the whole store.
bool allocate(QKZ_PictureData& d, int records, int blocks, bool shared = false) {
    if (shared) records = QKZ_PictureData::kRingRecords;
    bool spare = false;
    if (!shared) {
        spare = takeSpare(d, records, blocks);
        if (spare) {
            records = d.capacity;
            d.capacityBlocks = blocks;
            // An injected failure reaches a spare as it would reach the store's allocation.
            if (qkzTakeInjectedAllocationFailure()) {
                d.recycle();
                return false;
            }
        }
    }
    const int64_t bytes = int64_t(shared ? 1 : records) * QKZ_PictureData::storeStride(blocks);
    if (!spare) {
        d.macroblocks.reset(new (std::nothrow) QKZ_Macroblock[size_t(records)]);
        d.store = d.macroblocks ? static_cast<uint8_t*>(qkzAlignedMalloc(bytes)) : nullptr;
    }
    if (!d.macroblocks || !d.store) {
        d.release();
        return false;
    }
    d.capacity = records;
    d.capacityBlocks = blocks;
    d.sharedStore = shared;
    d.recordMask = shared ? QKZ_PictureData::kRingRecords - 1 : -1;
    if (spare) return true;  // the records point into the store as they did
    std::memset(d.store, 0, size_t(bytes));
    int stride = shared ? 0 : QKZ_PictureData::storeStride(blocks);
    for (int i = 0; i < records; ++i) {
        d.macroblocks[i].blockCount = blocks;
        d.macroblocks[i].setBlockPointers(d.store + int64_t(i) * stride);
        d.macroblocks[i].dirtyBlocks = 0;  // the store was just zeroed
    }
    return true;
}

// Layout generations, unique in the process so that records copied from another picture
// never look primed for this one's reading.
std::atomic<uint64_t> gGeneration{0};

}  // namespace

void QKZ_PictureData::recycle() {
    if (!macroblocks || !store || sharedStore || capacity <= 0) {
        release();
        return;
    }
    SpareRecords set;
    set.macroblocks = std::move(macroblocks);
    set.store = store;
    set.capacity = capacity;
    set.blocks = capacityBlocks;
    store = nullptr;
    release();
    SpareRecords dropped;
    {
        SpareList& list = spares();
        std::lock_guard<std::mutex> hold(list.lock);
        if (int(list.sets.size()) >= kSpareRecordSets) {
            dropped = std::move(list.sets.front());
            list.sets.pop_front();
        }
        list.sets.push_back(std::move(set));
    }
    qkzAlignedFree(dropped.store);
}

void QKZ_PictureData::release() {
    macroblocks.reset();
    qkzAlignedFree(store);
    store = nullptr;
    sharedStore = false;
    recordMask = -1;
    capacity = capacityBlocks = count = across = down = 0;
}

int QKZ_PictureData::prepare(QKZ_Picture* owner, bool primeNow) { return layOut(owner, primeNow, false); }

int QKZ_PictureData::layOut(QKZ_Picture* owner, bool primeNow, bool shared) {
    const int w = coding.codedWidth;
    const int h = coding.codedHeight;
    if (w <= 0 || h <= 0 || (w & 15) || (h & 15)) {
        QKZ_PUSH_ERROR("Internal error: picture has no sequence or size.", "Picture", "readPictureData");
        return -1;
    }
    across = w / 16;
    int frameRows = h / 16;
    bool field = coding.pictureStructure != QKZ_STRUCTURE_FRAME;
    down = field ? frameRows / 2 : frameRows;
    int frameCount = across * frameRows;
    count = across * down;
    blocksPerMacroblock = coding.blockCount;
    coding.mbWidth = across;
    coding.mbHeight = down;
    coding.mbCount = count;
    if (!macroblocks || (!shared && capacity < frameCount) || capacityBlocks != blocksPerMacroblock ||
        sharedStore != shared) {
        release();
        if (!allocate(*this, frameCount, blocksPerMacroblock, shared)) {
            QKZ_PUSH_ERROR("Out of memory.", "Picture", "readPictureData");
            return -1;
        }
        across = w / 16;
        down = field ? frameRows / 2 : frameRows;
        count = across * down;
    }
    // Only the blocks written since a record was last primed are cleared: most of a
    // predicted picture's blocks stay zero from one picture to the next.
    layout.owner = owner;
    layout.coding = &coding;
    layout.setAcross(across);
    layout.generation = gGeneration.fetch_add(1, std::memory_order_relaxed) + 1;
    if (primeNow && !shared)
        for (int i = 0; i < count; ++i) macroblocks[i].prime(layout, i);
    return 0;
}

int QKZ_PictureData::readSlices(QKZ_BSBufferReader& r) {
    bool failed = false;
    return readSlicesWith(r, nullptr, nullptr, failed);
}

namespace {

// Reconstruction of the macroblocks that slice reading has made final, in address order.
struct EagerReconstruction {
    QKZ_PictureData* data;
    QKZ_YbrImage* image;
    const QKZ_YbrImage* forward;
    const QKZ_YbrImage* backward;
    int type;
    uint8_t* done;
    int next = 0;            // the address after the last one handed over
    bool wentBack = false;   // an address came again or out of order

    static void finished(void* context, int address) {
        EagerReconstruction& e = *static_cast<EagerReconstruction*>(context);
        if (address < e.next) e.wentBack = true;
        if (e.wentBack) return;
        e.next = address + 1;
        e.data->reconstructOne(address, e.image, e.forward, e.backward, e.type);
        e.done[address] = 1;
        // A shared store must be zero again before the next macroblock parses into it.
        if (e.data->sharedStore) e.data->macroblocks[address & e.data->recordMask].clearDirtyBlocks();
    }
};

}  // namespace

int QKZ_PictureData::readSlicesAndReconstruct(QKZ_BSBufferReader& r, QKZ_YbrImage* image, const QKZ_YbrImage* forward,
                                              const QKZ_YbrImage* backward, int type) {
    done_.assign(size_t(count), 0);
    EagerReconstruction e{this, image, forward, backward, type, done_.data()};
    bool failed = false;
    readSlicesWith(r, &EagerReconstruction::finished, &e, failed);
    if (failed || e.wentBack) {
        // A record may have changed after it was drawn: all of them again, as they now are.
        reconstruct(image, forward, backward, type);
    } else {
        for (int i = 0; i < count; ++i)
            if (!done_[size_t(i)]) reconstructOne(i, image, forward, backward, type);
    }
    return 0;
}

int QKZ_PictureData::readSlicesAndDraw(QKZ_BSBufferReader& r, QKZ_Picture* owner, QKZ_YbrImage* image,
                                       const QKZ_YbrImage* forward, const QKZ_YbrImage* backward, int type) {
    if (layOut(owner, false, true) != 0) return -1;
    // A pass that stopped on damage may have left coefficients behind.
    std::memset(store, 0, size_t(storeStride(capacityBlocks)));
    done_.assign(size_t(count), 0);
    EagerReconstruction e{this, image, forward, backward, type, done_.data()};
    bool failed = false, tailFailure = false, whole = false;
    readSlicesWith(r, &EagerReconstruction::finished, &e, failed, &tailFailure, &whole);
    // Every macroblock read and drawn once, in order; or a failure after the last one was drawn
    // (the data ending inside the last slice, say), which touched no record. Anything else
    // (gaps included: the ring keeps no record to draw them from) is read again.
    if (e.wentBack || e.next != count) return 1;
    if (!whole && !(failed && tailFailure)) return 1;
    return 0;
}

int QKZ_PictureData::readSlicesWith(QKZ_BSBufferReader& r, void (*finished)(void*, int), void* context,
                                    bool& failed, bool* tailFailure, bool* whole) {
    // Whether the one failure is in the last slice read, which began where the slices before
    // it ended (so it touched no record before its own).
    bool failedLast = false;
    QKZ_Slice slice;
    slice.macroblocksPerRow = uint32_t(across);
    slice.macroblockRows = uint32_t(down);
    slice.layout = &layout;
    slice.finished = finished;
    slice.finishedContext = context;
    if (sharedStore) slice.ringMask = uint32_t(recordMask);
    // The first slice: extensions and user data before it are passed over; any other start
    // code ends the picture data.
    bool started = false;
    // Slices that followed one another without a gap, a failure or a step back from address
    // 0: when they cover the picture, every record is primed and read, and the checks below,
    // which would fetch every record again, are known to find nothing.
    int covered = 0;
    bool contiguous = true;
    for (;;) {
        int code = r.nextStartCode();
        if (code < 0) break;
        bool isSlice = code >= 0x01 && code <= 0xAF;
        if (!started) {
            if (code == 0xB5 || code == 0xB2) continue;
            if (!isSlice) {
                r.ungetStartCode(code);
                break;
            }
            started = true;
        } else if (!isSlice) {
            r.ungetStartCode(code);
            break;
        }
        if (r.ungetByte(code) != 0) break;
        qkzReadSliceHeader(r, slice, coding.verticalSize);
        int last = slice.parseMacroblocks(r, macroblocks.get(), count);
        failedLast = last < 0 && !failed && contiguous && slice.firstAddress == covered;
        if (last < 0) failed = true;
        if (last < 0 || slice.firstAddress != covered || last < slice.firstAddress) contiguous = false;
        else covered = last + 1;
        if (last == count - 1 && last >= 0) break;
    }
    if (tailFailure) *tailFailure = failedLast;
    if (whole) *whole = contiguous && !failed && covered == count;
    // The last slice of data that ends without a start code reads ones past its end, which
    // fails it once its macroblocks are read: that is no damage.
    const bool endedAtData = failedLast && r.eof;
    slicesDamaged = !(contiguous && !failed && covered == count) && !endedAtData;
    if (contiguous && !failed && covered == count) return 0;
    if (sharedStore) return 0;  // a ring: the caller reads damaged data again
    // Records no slice reached become unread macroblocks of this picture.
    for (int i = 0; i < count; ++i)
        if (macroblocks[i].generation != layout.generation) macroblocks[i].prime(layout, i);
    int unread = unreadCount();
    if (unread > 0) {
        slicesDamaged = true;
        qkzWarnings().push(QKZ_ErrorRecord("Broken MPEG.",
                                           "Picture data incomplete: " + std::to_string(unread) + " of " +
                                               std::to_string(count) + " macroblocks not read.",
                                           "Picture", "readPictureData", QKZ_HERE));
    }
    return 0;
}

int QKZ_PictureData::unreadCount() const {
    if (sharedStore) return 0;  // a ring answers for no macroblock
    int n = 0;
    for (int i = 0; i < count; ++i)
        if (!macroblocks[i].parsed && !macroblocks[i].skipped) ++n;
    return n;
}

void QKZ_PictureData::reconstructOne(int i, QKZ_YbrImage* image, const QKZ_YbrImage* forward,
                                     const QKZ_YbrImage* backward, int type) {
    const int stride = coding.codedWidth;
    QKZ_Macroblock& m = macroblocks[i & recordMask];
    if (type == QKZ_PICTURE_P) {
        if (m.skipped) m.copyFromReference(image, forward, stride);
        else if (m.type & kMBIntra) m.decodeIntra(image, stride);
        else m.decodeForward(image, forward, stride);
    } else if (type == QKZ_PICTURE_B) {
        if (!m.parsed) m.fill(image, stride);
        else if (m.type & kMBIntra) m.decodeIntra(image, stride);
        else if ((m.type & kMBForward) && (m.type & kMBBackward)) m.decodeBidirectional(image, forward, backward, stride);
        else if (m.type & kMBForward) m.decodeForward(image, forward, stride);
        else if (m.type & kMBBackward) m.decodeBackward(image, backward, stride);
    } else {
        m.decodeIntra(image, stride);
    }
}

void QKZ_PictureData::reconstruct(QKZ_YbrImage* image, const QKZ_YbrImage* forward, const QKZ_YbrImage* backward,
                                  int type) {
    for (int i = 0; i < count; ++i) reconstructOne(i, image, forward, backward, type);
}

bool QKZ_PictureData::copyFrom(const QKZ_PictureData& src, QKZ_Picture* owner) {
    release();
    coding = src.coding;
    if (!src.macroblocks) return true;
    if (!allocate(*this, src.capacity, src.capacityBlocks, src.sharedStore)) {
        QKZ_PUSH_ERROR("Out of memory.", "Picture", "Picture");
        return false;
    }
    layout = src.layout;
    layout.owner = owner;
    layout.coding = &coding;
    across = src.across;
    down = src.down;
    count = src.count;
    blocksPerMacroblock = src.blocksPerMacroblock;
    // A spare set may hold more records than the source: those past it stay as allocate left them.
    std::memcpy(store, src.store, size_t(int64_t(sharedStore ? 1 : src.capacity) * storeStride(capacityBlocks)));
    int stride = sharedStore ? 0 : storeStride(capacityBlocks);
    for (int i = 0; i < src.capacity; ++i) {
        const QKZ_Macroblock& s = src.macroblocks[i];
        QKZ_Macroblock& d = macroblocks[i];
        d = s;
        d.setBlockPointers(store + int64_t(i) * stride);
        d.dirtyBlocks = s.dirtyBlocks;  // the store is an exact copy
        for (int b = 0; b < 12; ++b) d.blocks[b].last = s.blocks[b].last;
        d.predecessor = s.predecessor ? macroblocks.get() + (s.predecessor - src.macroblocks.get()) : nullptr;
        if (s.coding) d.bind(owner, &coding);
        else d.picture = owner;
    }
    return true;
}

int qkzWriteSkippedSlices(QKZ_BSBufferWriter& w, int codedWidth, int codedHeight, int verticalSize,
                          int codingType, bool forward, bool backward, bool writeMotionType, int minimumSize) {
    int across = codedWidth / 16;
    int rows = codedHeight / 16;
    int64_t bits = 0;
    QKZ_Slice slice;
    slice.quantiser_scale_code = 1;
    for (int r = 0; r < rows && across > 0; ++r) {
        slice.verticalPosition = uint32_t(r + 1);
        bits += slice.writeHeader(w, verticalSize);
        bits += writeMBAddrIncrement(w, 1);
        bits += qkzWriteZeroMVMacroblock(w, codingType, backward, forward, writeMotionType);
        if (across > 1) {
            bits += writeMBAddrIncrement(w, across - 1);
            bits += qkzWriteZeroMVMacroblock(w, codingType, backward, forward, writeMotionType);
        }
    }
    bits += w.alignByte();
    int size = int((bits + 7) / 8);
    if (size < minimumSize) {
        w.putZeros(minimumSize - size);
        size = minimumSize;
    }
    return size;
}
