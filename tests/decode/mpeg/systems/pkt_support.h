// Helpers for the packet-reader tests: readers over files or memory, whole-stream reads and a
// packet-by-packet walk that records what each fill delivered.
#pragma once

#include "decode/mpeg/systems/PSRd.h"
#include "decode/mpeg/systems/PktRdBS.h"
#include "decode/mpeg/systems/RawRd.h"
#include "decode/mpeg/systems/VCDRd.h"
#include "decode/mpeg/systems/VOBRd.h"
#include "kernel/ErrorStack.h"
#include "kernel/Filler.h"
#include "support/PktExercise.h"
#include "support/Fixtures.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace vantro::test {

// Wraps a filler and counts the calls that read from it.
class CountingFiller : public QKZ_BufferFiller {
public:
    explicit CountingFiller(QKZ_BufferFiller* inner) : in_(inner) {}
    ~CountingFiller() override { delete in_; }
    std::unique_ptr<QKZ_BufferFiller> clone() override { return std::make_unique<CountingFiller>(in_->clone().release()); }
    std::string name() override { return in_->name(); }
    bool isFile() override { return in_->isFile(); }
    int64_t& fileSize(bool dataEnd) override { return in_->fileSize(dataEnd); }
    bool eof() override { return in_->eof(); }
    int getPosition(int64_t& position) override { return in_->getPosition(position); }
    int64_t tell() override { return in_->tell(); }
    int rawSeek(int64_t offset) override { return in_->rawSeek(offset); }
    int seek(int64_t offset) override { return in_->seek(offset); }
    int getByte() override {
        ++reads;
        return in_->getByte();
    }
    int ungetByte(int b) override { return in_->ungetByte(b); }
    int read(void* dst, int n) override {
        ++reads;
        return in_->read(dst, n);
    }
    uint32_t get16() override {
        ++reads;
        return in_->get16();
    }
    uint32_t get32() override {
        ++reads;
        return in_->get32();
    }
    int nextStartCode() override {
        ++reads;
        return in_->nextStartCode();
    }
    bool skipPast(int v) override {
        ++reads;
        return in_->skipPast(v);
    }

    long reads = 0;

private:
    QKZ_BufferFiller* in_;
};

enum class Kind { PS, VOB, VCD, Raw };

// A filler, a packet bit stream over it and a reader installed with setRd.
struct Reader {
    std::unique_ptr<QKZ_BufferFiller> filler;
    std::unique_ptr<QKZ_PktRdBS> bs;
    std::unique_ptr<QKZ_PktRd> rd;

    Reader(QKZ_BufferFiller* f, Kind kind, int streamId, int extra = 0) : filler(f) {
        bs = std::make_unique<QKZ_PktRdBS>(filler.get(), nullptr);
        switch (kind) {
            case Kind::PS:
                rd = std::make_unique<QKZ_PSRd>(*bs, *filler, streamId, extra ? extra : QKZ_SF_MPEG2);
                break;
            case Kind::VOB: rd = std::make_unique<QKZ_VOBRd>(*bs, *filler, streamId, extra); break;
            case Kind::VCD: rd = std::make_unique<QKZ_VCDRd>(*bs, *filler, streamId); break;
            case Kind::Raw: rd = std::make_unique<QKZ_RawRd>(*bs, *filler, extra, streamId); break;
        }
        bs->setRd(rd.get());
        bs->rewind();
    }
    ~Reader() {
        bs.reset();  // the bit stream goes first: it refers to the reader and the filler
        rd.reset();
    }
};

inline Reader* openFile(const std::string& path, Kind kind, int streamId, int extra = 0) {
    return new Reader(new QKZ_FileFiller(path, 8192), kind, streamId, extra);
}

// Every byte of the stream, read in pieces of 64 KiB.
inline std::vector<uint8_t> readAll(QKZ_PktRdBS& bs) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> piece(65536);
    for (;;) {
        int n = bs.getBytes(piece.data(), int(piece.size()));
        if (n <= 0) break;
        out.insert(out.end(), piece.begin(), piece.begin() + n);
    }
    return out;
}

// One fill as the bit stream saw it.
struct Fill {
    int64_t start;       // window start (packet offset)
    int header;          // cursor - data start
    int size;            // bytes buffered from the packet's first byte
    bool stamped;
    int64_t pts, dts;
    std::vector<uint8_t> payload;
};

// Fills packet after packet until the end of the data; a fill of 0 bytes without eof is kept.
inline std::vector<Fill> walk(QKZ_PktRdBS& bs, size_t maxFills = 1000000) {
    std::vector<Fill> fills;
    bs.rewind();
    while (fills.size() < maxFills) {
        bs.cur = bs.end;
        bs.fillBuffer();
        if (bs.eof) break;
        Fill f;
        f.start = bs.beginPos;
        f.header = int(bs.cur - bs.begin);
        f.size = int(bs.end - bs.begin);
        f.stamped = bs.hasPTS();
        f.pts = bs.PTS().ticks;
        f.dts = bs.DTS().ticks;
        f.payload.assign(bs.cur, bs.end);
        fills.push_back(std::move(f));
    }
    return fills;
}

inline std::vector<uint8_t> concat(const std::vector<Fill>& fills) {
    std::vector<uint8_t> out;
    for (const Fill& f : fills) out.insert(out.end(), f.payload.begin(), f.payload.end());
    return out;
}

// The messages on the calling thread's error (or warning) stack, oldest first.
inline std::vector<std::string> messages(QKZ_ErrorStack& stack) {
    std::vector<std::string> out;
    for (const QKZ_ErrorRecord& r : stack.threadStack()) out.push_back(r.message);
    return out;
}

}  // namespace vantro::test
