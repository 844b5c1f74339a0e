#include "app/Tasks.h"

#include "kernel/ErrorStack.h"

void runEdit() {
    QKZ_PUSH_ERROR("MPEG output (EDIT) is not available in this build.", "Edit", "runEdit");
}
