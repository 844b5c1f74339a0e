// Bytes of a transport stream that a reader puts in place of what arrived, for one file: where
// a recording lost packets together with headers, headers made again are written over the bytes
// the loss left there (what remained of the lost packets' unit, which no picture can use), so
// that every reader of the file (navigators, copies, decoders) meets the same whole headers.
// Nothing on disk changes.
//
// The table is kept per file for the process, by the file's identity (device, inode, size and
// modification time), so two names of one file share a table and a file written again under
// the same name gets a table of its own.
// Threads: every call may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class QKZ_TSRepairs {
public:
    // The table of the file `name`; null when the file cannot be named by its identity.
    static std::shared_ptr<QKZ_TSRepairs> forFile(const std::string& name);
    // How many tables hold any bytes (a reader asks for its file's table only once this moved).
    static int liveTables();

    // Whether the loss in front of the packet at `packet` (file offset of its sync byte) was
    // examined already; marks it examined.
    bool examine(int64_t packet);
    // Records `bytes` to stand at the file offsets `offsets` (one for each byte, all payload bytes
    // of the PID's packets); `picture` and `after` are the file offsets of the made picture
    // header's start-code value byte and of the byte after it.
    void add(const std::vector<int64_t>& offsets, const std::vector<uint8_t>& bytes, int64_t picture, int64_t after);
    // Writes the bytes recorded for the packet whose sync byte lies at `sync` over `packet`
    // (`got` bytes of it buffered).
    void apply(int64_t sync, uint8_t* packet, int got) const;
    // Whether the picture header whose start-code value byte, or the byte after it, lies at
    // `position` was made again.
    bool madePicture(int64_t position) const;
    bool any() const;

private:
    mutable std::mutex lock_;
    std::set<int64_t> examined_;
    std::vector<std::pair<int64_t, uint8_t>> bytes_;  // by file offset
    std::set<int64_t> pictures_;
    std::atomic<bool> any_{false};
};
