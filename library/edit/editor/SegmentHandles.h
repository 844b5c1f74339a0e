// How the editor reaches the segment source behind a typed handle and ends one it is done with.
#pragma once

#include "edit/segment/SegmentSrc.h"

namespace qkz_editor {

// The segment source behind a typed handle, as the base class; null for the empty handle.
template <class H>
QKZ_SegmentSrc* base(const H& handle) {
    return handle.isValid() ? static_cast<const QKZ_SegSrcHndle&>(handle).get() : nullptr;
}

// Ends a source the editor is done with: its files (and an encoder) are freed at once, even when
// another handle (an entry of the list) keeps the object. The handle becomes empty.
template <class H>
void endSource(H& handle) {
    if (QKZ_SegmentSrc* s = base(handle)) s->release();
    handle = H();
}

}  // namespace qkz_editor
