// A filler over memory and a run of every packet-reader operation over arbitrary bytes, shared
// by the seeded mutation test and the libFuzzer targets (no test framework here).
#pragma once

#include "decode/mpeg/systems/MPEGProperties.h"
#include "decode/mpeg/systems/PSRd.h"
#include "decode/mpeg/systems/PktRdBS.h"
#include "decode/mpeg/systems/RawRd.h"
#include "decode/mpeg/systems/VCDRd.h"
#include "decode/mpeg/systems/VOBRd.h"
#include "kernel/ErrorStack.h"
#include "kernel/Filler.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// The byte-level calls of the memory fillers run once per input byte; under a fuzzer their
// own coverage callbacks would cost more than the readers above them, and tell it nothing.
#if defined(__clang__)
#define VANTRO_NO_COVERAGE_MEM __attribute__((no_sanitize("coverage")))
#else
#define VANTRO_NO_COVERAGE_MEM
#endif

namespace vantro::test {

// A seekable byte source over a memory block, named as the caller likes.
class MemFiller : public QKZ_BufferFiller {
public:
    MemFiller(std::vector<uint8_t> bytes, std::string name) : data_(std::move(bytes)), name_(std::move(name)) {
        size_ = int64_t(data_.size());
        dataEnd_ = size_;
        while (dataEnd_ > 0 && data_[size_t(dataEnd_ - 1)] == 0) --dataEnd_;
    }
    std::unique_ptr<QKZ_BufferFiller> clone() override { return std::make_unique<MemFiller>(data_, name_); }
    std::string name() override { return name_; }
    bool isFile() override { return true; }
    int64_t& fileSize(bool dataEnd) override {
        sizeOut_ = dataEnd ? dataEnd_ : size_;
        return sizeOut_;
    }
    VANTRO_NO_COVERAGE_MEM bool eof() override { return pos_ >= size_ && eofSeen_; }
    int getPosition(int64_t& position) override {
        position = pos_;
        return 0;
    }
    VANTRO_NO_COVERAGE_MEM int64_t tell() override { return pos_; }
    VANTRO_NO_COVERAGE_MEM int rawSeek(int64_t offset) override {
        pos_ = offset;
        eofSeen_ = false;
        return 0;
    }
    VANTRO_NO_COVERAGE_MEM int getByte() override {
        ++reads;
        if (pos_ < 0) return -1;
        if (pos_ >= size_) {
            eofSeen_ = true;
            return -1;
        }
        return data_[size_t(pos_++)];
    }
    VANTRO_NO_COVERAGE_MEM int ungetByte(int) override {
        if (pos_ <= 0) return -1;
        --pos_;
        return 0;
    }
    VANTRO_NO_COVERAGE_MEM int read(void* dst, int n) override {
        ++reads;
        if (pos_ < 0) return -1;
        int64_t avail = std::max<int64_t>(0, size_ - pos_);
        int count = int(std::min<int64_t>(n, avail));
        if (count > 0) std::memcpy(dst, data_.data() + pos_, size_t(count));
        pos_ += count;
        if (count < n) eofSeen_ = true;
        return count;
    }
    // The interface's search, on the bytes in place.
    VANTRO_NO_COVERAGE_MEM int nextStartCode() override {
        ++reads;
        for (;;) {
            if (!findPast(0)) return -1;
            if (take() != 0) continue;
            int b;
            while ((b = take()) == 0) {
            }
            if (eof()) return 0;
            if (b != 1) continue;
            return take();
        }
    }
    VANTRO_NO_COVERAGE_MEM bool skipPast(int v) override {
        ++reads;
        return findPast(v);
    }

    long reads = 0;  // reading calls made through this filler

private:
    VANTRO_NO_COVERAGE_MEM int take() {
        if (pos_ < 0) return -1;
        if (pos_ >= size_) {
            eofSeen_ = true;
            return -1;
        }
        return data_[size_t(pos_++)];
    }
    VANTRO_NO_COVERAGE_MEM bool findPast(int v) {
        if (pos_ < 0 || pos_ >= size_) {
            eofSeen_ = true;
            return false;
        }
        const void* hit = std::memchr(data_.data() + pos_, v, size_t(size_ - pos_));
        if (!hit) {
            pos_ = size_;
            eofSeen_ = true;
            return false;
        }
        pos_ = static_cast<const uint8_t*>(hit) - data_.data() + 1;
        return true;
    }

    std::vector<uint8_t> data_;
    std::string name_;
    int64_t size_ = 0;
    int64_t dataEnd_ = 0;
    int64_t sizeOut_ = 0;
    int64_t pos_ = 0;
    bool eofSeen_ = false;
};

// Opens each reader kind on the bytes and runs fills, reads, seeks, seek2 and the time-stamp
// searches. kind: 0 program stream (video, audio, any), 1 VOB (video, AC-3 selector), 2 VCD
// (video, audio), 3 elementary stream. False when a reader delivered more bytes than the
// input holds (a reader that never ends). Leaves the error stacks as it found them and the
// cached facts of the name empty.
inline bool exercisePktReaders(const uint8_t* data, size_t size, int kind, const std::string& name) {
    const int errorDepth = qkzErrors().size();
    const int warningDepth = qkzWarnings().size();
    std::vector<uint8_t> bytes(data, data + size);
    const int64_t cap = 4 * int64_t(size) + 65536;
    bool ok = true;
    auto run = [&](int which, int streamId, int extra) {
        MemFiller filler(bytes, name);
        QKZ_PktRdBS bs(&filler, nullptr);
        std::unique_ptr<QKZ_PktRd> rd;
        switch (which) {
            case 0: rd = std::make_unique<QKZ_PSRd>(bs, filler, streamId, extra); break;
            case 1: rd = std::make_unique<QKZ_VOBRd>(bs, filler, streamId, extra); break;
            case 2: rd = std::make_unique<QKZ_VCDRd>(bs, filler, streamId); break;
            default: rd = std::make_unique<QKZ_RawRd>(bs, filler, extra, streamId); break;
        }
        bs.setRd(rd.get());
        bs.rewind();
        uint8_t piece[4096];
        int64_t total = 0;
        std::vector<QKZ_Offset> marks;
        for (int n; (n = bs.getBytes(piece, int(sizeof piece))) > 0;) {
            total += n;
            if (total > cap) {
                ok = false;
                break;
            }
            if (marks.size() < 8) marks.push_back(bs.getOffset());
            bs.hasPTS();
            bs.DTS();
        }
        for (const QKZ_Offset& o : marks) {
            if (bs.seek2(o) == 0) bs.getBytes(piece, 64);
        }
        bs.seek2(QKZ_Offset(int64_t(size) + 10, 3));
        const int64_t spots[] = {0, int64_t(size) / 3, int64_t(size) / 2, int64_t(size) - 1, int64_t(size) + 100};
        for (int64_t off : spots) {
            if (bs.seek(off) == 0) bs.getBytes(piece, 200);
            QKZ_TimeStamp pts;
            bs.findPacketBackward(off, pts);
        }
        bs.getFirstPTS(0);
        bs.getLastPTS(0);
        bs.rewind();
        bs.getBytes(piece, 100);
        bs.setRd(nullptr);
    };
    switch (kind) {
        case 0:
            run(0, 0xE0, QKZ_SF_MPEG2);
            run(0, 0xC0, QKZ_SF_MPEG1);
            run(0, QKZ_STREAM_ANY, QKZ_SF_MPEG2);
            break;
        case 1:
            run(1, 0xE0, 0);
            run(1, 0xBD, QKZ_SUBSTREAM_AC3);
            break;
        case 2:
            run(2, 0xE0, 0);
            run(2, 0xC0, 0);
            break;
        default: run(3, QKZ_STREAM_ANY, QKZ_SF_VIDEO_ES); break;
    }
    // Forget what the searches cached for the name: the next input under it starts afresh.
    if (QKZ_Properties* facts = getMPEGPropertiesHndle(name).getSet()) facts->clear();
    qkzErrors().truncate(errorDepth);
    qkzWarnings().truncate(warningDepth);
    return ok;
}

}  // namespace vantro::test
