// Fillers for the transport-stream and probe tests: one over bytes in memory (a fresh name
// per input), and one that counts what is read through it.
#pragma once

#include "kernel/Filler.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vantro::tstest {

// The byte-level calls of the memory fillers run once per input byte; under a fuzzer their
// own coverage callbacks would cost more than the readers above them, and tell it nothing.
#if defined(__clang__)
#define VANTRO_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define VANTRO_NO_COVERAGE
#endif

class TSMemFiller : public QKZ_BufferFiller {
public:
    TSMemFiller(std::vector<uint8_t> data, std::string name) : data_(std::move(data)), name_(std::move(name)) {
        size_ = int64_t(data_.size());
    }
    std::unique_ptr<QKZ_BufferFiller> clone() override { return std::make_unique<TSMemFiller>(data_, name_); }
    std::string name() override { return name_; }
    bool isFile() override { return true; }
    int64_t& fileSize(bool) override { return size_; }
    bool eof() override { return eof_; }
    int getPosition(int64_t& position) override {
        position = pos_;
        return 0;
    }
    int rawSeek(int64_t offset) override {
        if (offset < 0) return -1;
        pos_ = offset;
        eof_ = false;
        return 0;
    }
    VANTRO_NO_COVERAGE int getByte() override {
        if (pos_ >= int64_t(data_.size())) {
            eof_ = true;
            return -1;
        }
        return data_[size_t(pos_++)];
    }
    // As the file filler's: a search of the bytes in place, not a call per byte.
    VANTRO_NO_COVERAGE bool skipPast(int v) override {
        if (v < 0 || v > 255) return QKZ_BufferFiller::skipPast(v);
        if (pos_ < 0 || pos_ >= int64_t(data_.size())) {
            eof_ = true;
            return false;
        }
        const void* hit = std::memchr(data_.data() + pos_, v, data_.size() - size_t(pos_));
        if (!hit) {
            pos_ = int64_t(data_.size());
            eof_ = true;
            return false;
        }
        pos_ = static_cast<const uint8_t*>(hit) - data_.data() + 1;
        return true;
    }
    VANTRO_NO_COVERAGE int ungetByte(int) override {
        if (pos_ == 0) return -1;
        --pos_;
        eof_ = false;
        return 0;
    }
    VANTRO_NO_COVERAGE int read(void* dst, int n) override {
        if (n <= 0) return 0;
        int64_t left = int64_t(data_.size()) - pos_;
        int k = left <= 0 ? 0 : int(left < n ? left : n);
        if (k > 0) std::memcpy(dst, data_.data() + pos_, size_t(k));
        pos_ += k;
        if (k < n) eof_ = true;
        return k;
    }

private:
    std::vector<uint8_t> data_;
    std::string name_;
    int64_t size_ = 0;
    int64_t pos_ = 0;
    bool eof_ = false;
};

// Forwards to a file filler and counts the bytes taken and the positionings.
class TSCountingFiller : public QKZ_BufferFiller {
public:
    explicit TSCountingFiller(const std::string& path) : inner_(path, 65536) {}
    std::unique_ptr<QKZ_BufferFiller> clone() override { return inner_.clone(); }
    std::string name() override { return inner_.name(); }
    bool isFile() override { return true; }
    int64_t& fileSize(bool dataEnd) override { return inner_.fileSize(dataEnd); }
    bool eof() override { return inner_.eof(); }
    int getPosition(int64_t& position) override { return inner_.getPosition(position); }
    int64_t tell() override { return inner_.tell(); }
    int rawSeek(int64_t offset) override {
        ++operations;
        return inner_.rawSeek(offset);
    }
    int getByte() override {
        ++operations;
        ++bytes;
        return inner_.getByte();
    }
    int ungetByte(int b) override { return inner_.ungetByte(b); }
    int read(void* dst, int n) override {
        ++operations;
        int k = inner_.read(dst, n);
        if (k > 0) bytes += k;
        return k;
    }
    bool skipPast(int v) override {
        ++operations;
        int64_t before = inner_.tell();
        bool found = inner_.skipPast(v);
        bytes += inner_.tell() - before;
        return found;
    }
    void reset() { operations = bytes = 0; }

    int64_t operations = 0;
    int64_t bytes = 0;

private:
    QKZ_FileFiller inner_;
};

}  // namespace vantro::tstest
