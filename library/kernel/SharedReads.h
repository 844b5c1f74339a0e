// What the file fillers of one file have lately read, so that two readers moving through the
// same file together (the pictures of a program stream and its sound, each read by a reader
// of its own) take each block from the file once: the one ahead reads it, the one behind
// finds it here.
//
// A record is shared by the fillers open on one file (the same device, inode and modification
// time when they opened). It keeps the last few blocks its members read, and only while two
// or more are open, so a file read by one filler costs nothing here. A block is never written
// after it was recorded, and it carries the file's size and modification time when it was
// read: a reader takes it only while the file still has both, so a file grown, shortened or
// rewritten since is read again from the file.
//
// The buffers circulate: the record keeps a few spare ones (made when its second member
// joins) and every block it let go of, and hands out again the ones no member holds any more,
// so readers moving on through a file allocate nothing once they are open.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qkz {

class SharedReads {
public:
    using Buffer = std::shared_ptr<unsigned char[]>;

    // The state of the file a block was read in: its size and modification time.
    struct Stamp {
        int64_t size = -1;
        int64_t seconds = 0;
        int64_t nanoseconds = 0;
        bool operator==(const Stamp&) const = default;
    };
    // The state of the file open at fd now; size -1 when it cannot be asked.
    static Stamp stampOf(int fd);

    // A block read by one member: length bytes of the file from position in data, which holds
    // capacity bytes, read while the file was in state stamp.
    struct Block {
        Buffer data;
        int64_t position = 0;
        int64_t length = 0;
        int64_t capacity = 0;
        uint64_t reader = 0;
        Stamp stamp;
    };

    // How many blocks a record keeps: readers of one multiplex stay well within this many
    // 64 KiB windows of each other.
    static constexpr int kBlocks = 8;
    // The size of the spare buffers made for a record (the file fillers' window), unless a member
    // reads in larger blocks (growSpares).
    static constexpr int64_t kSpareSize = 65536;

    // The record of the regular file open at fd, made when no member holds one; null when fd
    // cannot be asked. The caller is a member until it calls leave.
    static std::shared_ptr<SharedReads> join(int fd);
    void leave();

    // A block recorded by another reader (reader is the caller's id) that holds the byte at
    // position; when several do, the one reaching furthest. False when none does; nextStart is
    // then the first recorded position after position (INT64_MAX when none), so that a read
    // from the file can stop where a recorded block takes over. The caller checks the block's
    // stamp against the file before it uses the bytes.
    bool find(int64_t position, uint64_t reader, Block& block, int64_t& nextStart);

    // A buffer of at least capacity bytes that nobody else holds: a block no member uses any
    // more, taken out of the record, or a new one; null when memory runs out.
    Buffer take(int64_t capacity);

    // Makes the record's spare buffers at least capacity bytes, now and for those made later,
    // for a member that reads in blocks this large, so that its reads allocate nothing once the
    // record is made; false when memory runs out (the spares then stay as they were).
    bool growSpares(int64_t capacity);

    // A new buffer of capacity bytes for a filler of any file; null when memory runs out. A
    // buffer larger than the fillers' usual window (kSpareSize), which readers moving on
    // through a whole file use, goes back to a list of the process when its last holder lets
    // go of it, and the next request of that size takes it from there: the readers of the
    // next cut of an edit then find buffers whose pages are in place, instead of faulting in
    // fresh memory. The list keeps at most kKeptBuffers buffers.
    static Buffer makeBuffer(int64_t capacity);
    static constexpr size_t kKeptBuffers = 16;
    // Buffers the list holds now, for checks.
    static size_t keptBuffers();
    // Frees the buffers the list holds (buffers still in use come back later as before).
    static void freeKept();

    // Records a block the caller has just read from the file, while another member is open.
    void publish(const Block& block);

    // A number that no other reader of the process has, for find and publish.
    static uint64_t newReader();

private:
    std::mutex lock;
    std::array<Block, kBlocks> blocks;
    int next = 0;     // the slot the next recorded block goes into (the oldest)
    int members = 0;
    int64_t spareSize = kSpareSize;  // the size of the spares made
    // Buffers out of the ring: the spares made at the second join and the blocks the ring let
    // go, some still held by members. A buffer comes back from here once nobody else holds
    // it, so buffers circulate instead of being freed and made again.
    std::vector<Block> pool;
};

}  // namespace qkz
