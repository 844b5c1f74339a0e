#include "app/Tasks.h"

#include "edit/edl/EDL.h"
#include "kernel/ErrorStack.h"

void runEdit() {
    if (qkzEDL().getNumEntries() == 0) return;
    QKZ_PUSH_ERROR("MPEG output (EDIT) is not available in this build.", "Edit", "runEdit");
}
