// The Windows Media profile a writer uses: a system profile by its identifier, or the text of a
// ".prx" file read by WMFProfileReader, loaded through the profile manager. Failures push
// "MPEG->WMF:  check custom profile (init)" (the file could not be read) or
// "WmvProfile::WmvProfile() - WMFSDK status 0x..." (the manager refused) on the error stack.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/streaming/WMFProfileReader.h"
#include "app/streaming/WMSdk.h"

class QKZ_WmvProfile {
public:
    explicit QKZ_WmvProfile(const std::string& path);
    explicit QKZ_WmvProfile(const WMGuid& systemProfile);
    ~QKZ_WmvProfile();
    QKZ_WmvProfile(const QKZ_WmvProfile&) = delete;
    QKZ_WmvProfile& operator=(const QKZ_WmvProfile&) = delete;

    // The loaded profile (not counted for the caller), or null.
    IWMProfile* getProfile() const { return profile; }
    // ok; the profile is handed on unchanged.
    bool customise() const { return ok; }
    bool isOk() const { return ok; }
    HRESULT getStatus() const { return status; }

private:
    // Manager, version-2 interface and system profile version; ok from each step.
    void makeManager();
    void releaseAll();
    void pushStatus();

    std::string message;
    bool ok = true;
    IWMProfileManager2* manager2 = nullptr;
    IWMProfileManager* manager = nullptr;
    IWMProfile* profile = nullptr;
    std::vector<char16_t> text;
    std::unique_ptr<WMFProfileReader> reader;
    HRESULT status = 0;
};
