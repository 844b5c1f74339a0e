// The session module of the RealMedia runtime (tools/rmse3290.so): its two entry points, with C
// linkage; everything else in the module stays hidden.
#include "app/streaming/RMRuntime.h"

extern "C" {

__attribute__((visibility("default"))) RMResult SetDLLAccessPath(const char* buffer) {
    return rmCheckAccessPath(buffer);
}

__attribute__((visibility("default"))) RMResult RMACreateRMJobFactory(IRTAJobFactory** factory) {
    if (!factory) return qkz_rm::kPointer;
    *factory = rmCreateRuntimeFactory(nullptr);
    return *factory ? qkz_rm::kOK : qkz_rm::kOutOfMemory;
}
}
