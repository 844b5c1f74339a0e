#include "kernel/Transport.h"

#include <new>

// Inputs. The live sources are tested in this order before the file: the name "UDP", a
// named-pipe name, a UDP address; each gets a stream filler over its ring, with the ring size
// and the time-out applied to the ring. Until they exist every name is a file.
QKZ_BufferFiller* QKZ_BufferFiller::create(const std::string& name, uint32_t ringSize, uint32_t timeoutSeconds) {
    (void)ringSize;
    (void)timeoutSeconds;
    return new (std::nothrow) QKZ_FileFiller(name, 8192);
}

// Outputs. The live sinks are tested in this order before the file: the name "UDP", a UDP
// address, a named-pipe name (UDP before pipes, unlike the inputs); each gets a stream
// flusher over its ring. Until they exist every name is a file.
QKZ_BufferFlusher* QKZ_DataSink::create(const std::string& name, uint32_t ringSize, uint32_t timeoutSeconds) {
    (void)ringSize;
    (void)timeoutSeconds;
    return new (std::nothrow) FileFlusher(name);
}
