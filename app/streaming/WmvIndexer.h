// Has the indexer of the Windows Media call surface read a finished file and check its seek
// index, forwarding the progress to an optional callback and blocking until the file is closed.
//
// The surface reports on a thread of its own: OnStatus keeps what went wrong (status and
// message, and the warning of an unknown notice) in the object, and makeIndex pushes it on the
// calling thread's stacks after the wait. The progress callback runs on the surface's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "app/streaming/WMSdk.h"

// Receives the percentage done (0 to 100).
using IndexProgressCallback = void (*)(int percent);

// A manual-reset event: set once, every waiter and every later wait passes.
struct QKZ_DoneEvent {
    void set();
    void wait();
    std::mutex lock;
    std::condition_variable changed;
    bool signalled = false;
};

class QKZ_WmvIndexer : public IWMStatusCallback {
public:
    explicit QKZ_WmvIndexer(IndexProgressCallback progress);
    virtual ~QKZ_WmvIndexer();
    QKZ_WmvIndexer(const QKZ_WmvIndexer&) = delete;
    QKZ_WmvIndexer& operator=(const QKZ_WmvIndexer&) = delete;

    // Indexes the file (UTF-8 name) and returns when the surface has closed it; false on any
    // failure, with its records on the calling thread's error stack.
    bool makeIndex(const std::string& name);

    HRESULT QueryInterface(const WMGuid& iid, void** out) override;
    uint32_t AddRef() override { return uint32_t(refCount); }
    uint32_t Release() override { return uint32_t(refCount); }
    // Answers 0 always; see the class comment for where its reports go.
    HRESULT OnStatus(WMT_STATUS code, HRESULT result, WMT_ATTR_DATATYPE type, uint8_t* value, void* context) override;

    bool isOk() const { return ok; }

private:
    std::string message;
    QKZ_DoneEvent doneEvent;
    IndexProgressCallback progress = nullptr;
    bool ok = true;
    int32_t refCount = 1;
    HRESULT status = 0;
    int32_t unknownStates = 0;
    std::string warning;
    IWMIndexer* indexer = nullptr;
    // Filled by OnStatus, read after the wait.
    std::mutex noticeLock;
    std::string errorNotice;
    std::string warningNotice;
};
