/*
 * Loads a Windows Media profile, either a system one by identifier or a custom one from a text
 * file, and holds it for a writer. Both constructors go through makeManager before loading; the
 * file one first reads and bounds the text, so an unreadable file ends there. Each step runs only
 * while ok holds, and a failed load drops the interfaces and leaves a record on the error stack.
 */
#include "app/streaming/WmvProfile.h"

#include <cstdio>

#include "kernel/ErrorStack.h"

namespace {
// A profile file beyond this is no profile; refusing it keeps a hostile file from taking memory.
constexpr long kMaxProfileBytes = 1 << 20;
}  // namespace

void QKZ_WmvProfile::makeManager() {
    status = WMCreateProfileManager(&manager);
    ok = status >= 0;
    if (ok) {
        void* out = nullptr;
        // This is a further counted reference beside manager, which is why releaseAll releases
        // both.
        status = manager->QueryInterface(qkz_wm::kIID_IWMProfileManager2, &out);
        ok = status >= 0;
        manager2 = static_cast<IWMProfileManager2*>(out);
    }
    if (ok) {
        status = manager2->SetSystemProfileVersion(qkz_wm::kVersion70);
        ok = status >= 0;
    }
}

void QKZ_WmvProfile::releaseAll() {
    if (profile) profile->Release();
    if (manager2) manager2->Release();
    if (manager) manager->Release();
    // Nulling the pointers lets the destructor call this again after a failed load without
    // releasing twice.
    profile = nullptr;
    manager2 = nullptr;
    manager = nullptr;
}

void QKZ_WmvProfile::pushStatus() {
    char text[80];
    std::snprintf(text, sizeof text, "WmvProfile::WmvProfile() - WMFSDK status 0x%08x", unsigned(status));
    message = text;
    qkzErrors().push(message);
}

QKZ_WmvProfile::QKZ_WmvProfile(const WMGuid& systemProfile) {
    makeManager();
    if (ok) {
        status = manager->LoadProfileByID(systemProfile, &profile);
        ok = status >= 0;
    }
    if (!ok) {
        releaseAll();
        pushStatus();
    }
}

QKZ_WmvProfile::QKZ_WmvProfile(const std::string& path) {
    reader = std::make_unique<WMFProfileReader>(path);
    ok = !reader->isError();
    if (ok) ok = reader->detect();
    long count = 0;
    if (ok) ok = reader->getLength(count) && count > 0 && count <= kMaxProfileBytes;
    if (ok) {
        text.assign(size_t(count), 0);
        char16_t* buffer = text.data();
        ok = reader->read(buffer);
    }
    // No manager exists yet at this point, so there is nothing to release and no status to report.
    if (!ok) {
        message = "MPEG->WMF:  check custom profile (init)";
        qkzErrors().push(message);
        return;
    }
    makeManager();
    if (ok) {
        status = manager->LoadProfileByData(text.data(), &profile);
        ok = status >= 0;
    }
    if (!ok) {
        releaseAll();
        text.clear();
        if (status < 0) pushStatus();
    }
}

QKZ_WmvProfile::~QKZ_WmvProfile() { releaseAll(); }
