// The picture-data half of a coded picture: its macroblock records, their coefficient store,
// the reading of the slices into them, their reconstruction into an image, and the writer of
// all-skipped picture data. QKZ_Picture holds one and forwards to it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "decode/mpeg/video/Macroblock.h"

class QKZ_BSBufferReader;
class QKZ_BSBufferWriter;
class QKZ_Picture;
class QKZ_YbrImage;

class QKZ_PictureData {
public:
    QKZ_PictureData() = default;
    ~QKZ_PictureData();
    QKZ_PictureData(const QKZ_PictureData&) = delete;
    QKZ_PictureData& operator=(const QKZ_PictureData&) = delete;

    // Makes this a copy of source's records and coefficients, bound to owner. Returns false
    // (with "Out of memory." pushed) when the storage cannot be had.
    bool copyFrom(const QKZ_PictureData& source, QKZ_Picture* owner);
    // Frees the records and the store.
    void release();
    // As release, but one record per macroblock goes with its store to the process's spares
    // (up to kSpareRecordSets of them, the oldest freed), where the next allocation of records
    // with the same blocks per macroblock, as many or fewer, takes them instead of fresh
    // memory: memory already in use costs no first-touch page faults. A ring's records are
    // freed. Owners that are done with their pictures (a cut's three ring pictures) call it.
    void recycle();
    static constexpr int kSpareRecordSets = 4;

    // Sizes the records for the coding parameters (reusing them when the size and chroma
    // format allow), resets and binds them (QKZ_Macroblock::prime): every block is zero
    // afterwards. With primeNow false the records are only sized and a new layout generation
    // begun; readSlices then primes each record as reading reaches it (and the rest at its
    // end), while its blocks are about to be written anyway. Returns 0, or -1 with a record
    // pushed.
    int prepare(QKZ_Picture* owner, bool primeNow = true);
    // Reads the slices of one picture from the reader (standing after the picture's header)
    // into the prepared records. Pushes one "Broken MPEG." warning when some macroblocks
    // were not read. Returns 0.
    int readSlices(QKZ_BSBufferReader& reader);
    // readSlices followed by reconstruct(image, forward, backward, type), with the same
    // records, pixels and warnings, but each macroblock reconstructed as soon as the slices
    // have made its record final, while its coefficients are still in the cache. Slices that
    // fail or go back over macroblocks already passed make it reconstruct the whole picture
    // again at the end. Returns 0.
    int readSlicesAndReconstruct(QKZ_BSBufferReader& reader, QKZ_YbrImage* image, const QKZ_YbrImage* forward,
                                 const QKZ_YbrImage* backward, int type);
    // The image half of readSlicesAndReconstruct, for owners that keep no records: prepares
    // the records for owner (coding set by the caller) with one macroblock's coefficient
    // store shared by all of them, each macroblock's coefficients living only until it is
    // drawn and cleared. On clean picture data (every slice read, none going back over
    // macroblocks already drawn) the image gets readSlicesAndReconstruct's pixels and the
    // stacks its records and warnings; returns 0. Returns 1 when a slice failed or went back
    // (the image is then not usable: the caller reads the picture data again from its start
    // with readSlicesAndReconstruct and drops what this pass pushed), -1 with a record pushed
    // when the records cannot be had. Gaps between slices count as damage too. The records are
    // a ring of kRingRecords that reading reuses as it goes: none is kept for the picture.
    int readSlicesAndDraw(QKZ_BSBufferReader& reader, QKZ_Picture* owner, QKZ_YbrImage* image,
                          const QKZ_YbrImage* forward, const QKZ_YbrImage* backward, int type);
    // Macroblocks that no slice reached or that failed to parse (0 for a ring).
    int unreadCount() const;
    // Set by the last reading of slices when they did not follow one another over the whole
    // picture without a failure (a slice failed, went back or left a gap); macroblocks may
    // still all have been read.
    bool slicesDamaged = false;

    // Reconstructs every macroblock into image as a picture of the given coding type
    // (QKZ_PICTURE_I, _P or _B). Missing references give the unread look for the macroblocks that need them.
    void reconstruct(QKZ_YbrImage* image, const QKZ_YbrImage* forward, const QKZ_YbrImage* backward, int type);
    // The same for the record of one macroblock.
    void reconstructOne(int index, QKZ_YbrImage* image, const QKZ_YbrImage* forward, const QKZ_YbrImage* backward,
                        int type);

    // Null for a ring (records of macroblocks long drawn are gone).
    QKZ_Macroblock* getMacroblock(int index) {
        return index >= 0 && index < count && !sharedStore ? &macroblocks[index] : nullptr;
    }

    QKZ_PictureCoding coding;
    QKZ_MacroblockLayout layout;  // of the last prepare
    std::unique_ptr<QKZ_Macroblock[]> macroblocks;
    int capacity = 0;         // records allocated
    int capacityBlocks = 0;   // blocks per macroblock of the allocation
    uint8_t* store = nullptr;  // from qkzAlignedMalloc, freed by release
    int across = 0;
    int down = 0;
    int count = 0;
    int blocksPerMacroblock = 0;
    // readSlicesAndDraw's layout: kRingRecords records in a ring (macroblock a in record
    // a & recordMask) sharing one macroblock's store. Otherwise one record per macroblock and
    // recordMask -1.
    bool sharedStore = false;
    int recordMask = -1;
    static constexpr int kRingRecords = 64;

    static int storeStride(int blocks) { return (blocks * 128 + 63) / 64 * 64; }

private:
    int layOut(QKZ_Picture* owner, bool primeNow, bool shared);
    // tailFailure (when given): the only failing slice was the last one read and began where
    // the slices before it ended.
    // whole (when given): the slices followed one another and covered the picture without a
    // failure.
    int readSlicesWith(QKZ_BSBufferReader& reader, void (*finished)(void*, int), void* context, bool& failed,
                       bool* tailFailure = nullptr, bool* whole = nullptr);
    std::vector<uint8_t> done_;  // per macroblock: reconstructed by readSlicesAndReconstruct
};

// Writes picture data in which every macroblock repeats its reference: one slice per row with
// the row's first and last macroblocks coded with zero motion and no coefficients, the others
// skipped (a picture one macroblock wide codes only the first). Pads with zero bytes to
// minimumSize. Returns the bytes (the larger of the written size and minimumSize).
int qkzWriteSkippedSlices(QKZ_BSBufferWriter& writer, int codedWidth, int codedHeight, int verticalSize,
                          int codingType, bool forward, bool backward, bool writeMotionType, int minimumSize);
