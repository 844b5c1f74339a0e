// Choice of the byte transport by the name of an input or output.
//
// QKZ_BufferFiller::create (declared in Filler.h) makes the filler of an input,
// QKZ_DataSink::create the flusher of an output. Names are checked in a fixed order and the
// first match wins; every name that names no live transport is a file.
#pragma once

#include "kernel/Filler.h"
#include "kernel/Flusher.h"

#include <cstdint>
#include <memory>
#include <string>

class QKZ_DataSink {
public:
    // The sink for an output name, owned by the caller; null only when memory runs out. A
    // sink whose output did not open still comes back: callers note the error-stack depth
    // before the call and delete it when the depth grew.
    static std::unique_ptr<QKZ_BufferFlusher> create(const std::string& name, uint32_t ringSize, uint32_t timeoutSeconds);
    // Whether create makes a live sink (a ring) for the name rather than a file's.
    static bool isLiveName(const std::string& name);
};
