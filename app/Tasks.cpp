#include "app/Tasks.h"

#include "kernel/ErrorStack.h"

// Tasks whose drivers this build does not hold answer with one clear record.

void runSceneChangeTask() {
    QKZ_PUSH_ERROR("Scene change detection (.cut) is not available in this build.", "main", "runSceneChangeTask");
}

void runRealMediaTask() {
    QKZ_PUSH_ERROR("RealMedia output (.rm) is not available in this build.", "main", "runRealMediaTask");
}

void runWindowsMediaTask() {
    QKZ_PUSH_ERROR("Windows Media output (.wmv) is not available in this build.", "main", "runWindowsMediaTask");
}
