/*
 * Runs the Windows Media indexer over a finished file and turns its asynchronous reports into one
 * blocking call. makeIndex starts the job and sleeps on the done event, while OnStatus, on the
 * indexer's thread, stores notices under a lock and sets that event when the file is closed. Both
 * share the ok flag: once false it stays false, and makeIndex then starts nothing more.
 */
#include "app/streaming/WmvIndexer.h"

#include <cstdio>
#include <cstring>

#include "kernel/ErrorStack.h"

void QKZ_DoneEvent::set() {
    {
        // Changing the flag under the lock keeps a waiter from missing the notification between
        // its test and its sleep.
        std::lock_guard<std::mutex> hold(lock);
        signalled = true;
    }
    changed.notify_all();
}

void QKZ_DoneEvent::wait() {
    std::unique_lock<std::mutex> hold(lock);
    // The predicate covers spurious wake-ups and a set that came before the wait.
    changed.wait(hold, [this] { return signalled; });
}

namespace {
std::string withStatus(const char* text, HRESULT status) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "%s0x%08x", text, unsigned(status));
    return buf;
}
}  // namespace

QKZ_WmvIndexer::QKZ_WmvIndexer(IndexProgressCallback p) : progress(p) {
    status = WMCreateIndexer(&indexer);
    ok = status >= 0;
    if (!ok) {
        message = withStatus(
            "WmvIndexer::WmvIndexer() - couldn't create Windows Media video indexer or associated event, WMFSDK status ",
            status);
        qkzErrors().push(message);
    }
}

// The members outlive this body, so notices that still arrive during the release find the locks
// and strings in place.
QKZ_WmvIndexer::~QKZ_WmvIndexer() {
    // Releasing the surface's indexer waits for its thread.
    if (indexer) indexer->Release();
}

bool QKZ_WmvIndexer::makeIndex(const std::string& name) {
    ok = ok && !name.empty();
    char16_t wide[1024];
    if (ok) ok = qkz_wm::utf8ToUtf16(name, wide, 1024);
    if (ok) {
        // The address of doneEvent comes back as the context of OnStatus, which sets it on
        // WMT_CLOSED.
        status = indexer->StartIndexing(wide, this, &doneEvent);
        ok = status >= 0;
    }
    if (ok) {
        doneEvent.wait();
        // The notices of the surface's thread, on this thread's stacks.
        std::lock_guard<std::mutex> hold(noticeLock);
        if (!warningNotice.empty()) qkzWarnings().push(warningNotice);
        if (!errorNotice.empty()) {
            qkzErrors().push(errorNotice);
            ok = false;
        }
        return ok;
    }
    message = withStatus("WmvIndexer::makeIndex() - couldn't start indexing Windows Media video, WMFSDK status ", status);
    qkzErrors().push(message);
    return false;
}

HRESULT QKZ_WmvIndexer::QueryInterface(const WMGuid& iid, void** out) {
    if (!out) return qkz_wm::kEPointer;
    if (iid == qkz_wm::kIID_IWMStatusCallback) {
        *out = static_cast<IWMStatusCallback*>(this);
        AddRef();
        return qkz_wm::kOK;
    }
    *out = nullptr;
    return qkz_wm::kENoInterface;
}

HRESULT QKZ_WmvIndexer::OnStatus(WMT_STATUS code, HRESULT result, WMT_ATTR_DATATYPE, uint8_t* value, void* context) {
    switch (code) {
        case WMT_OPENED:
            if (progress) progress(0);
            break;
        case WMT_STARTED:
        case WMT_STOPPED:
            break;
        case WMT_CLOSED:
            if (context) static_cast<QKZ_DoneEvent*>(context)->set();
            break;
        case WMT_INDEX_PROGRESS:
            if (progress && value) {
                int32_t percent;
                // The value arrives as a byte pointer, so the number is copied out without
                // assuming alignment.
                std::memcpy(&percent, value, sizeof percent);
                progress(percent);
            }
            break;
        case WMT_ERROR:
        default: {
            std::lock_guard<std::mutex> hold(noticeLock);
            // The first failing result is kept: after 0x80004005 a later 0x80070057 leaves status
            // alone, and the text built below still shows 0x80004005.
            if (ok) {
                status = result;
                ok = status >= 0;
            }
            if (code == WMT_ERROR) {
                errorNotice = withStatus(
                    "WmvIndexer::OnStatus() - couldn't create Windows Media video indexer or associated event, WMFSDK status ",
                    status);
            } else if (unknownStates == 0) {
                unknownStates = 1;
                warningNotice = warning = "WMFSDK encountered unknown state while indexing video!";
            }
            break;
        }
    }
    return qkz_wm::kOK;
}
