#include "app/Tasks.h"

#include "kernel/ErrorStack.h"

void runDump() {
    QKZ_PUSH_ERROR("Frame dump is not available in this build.", "Dump", "runDump");
}
