#include "kernel/Transport.h"

#include "kernel/NamedPipe.h"
#include "kernel/StreamFiller.h"
#include "kernel/StreamFlusher.h"
#include "kernel/Udp.h"

#include <new>

// Inputs. The live sources are tested in this order before the file: the name "UDP", a
// named-pipe name, a UDP address; each gets a stream filler over its ring, with the time-out
// applied to the ring. A ring whose endpoint did not open still comes back (with its records
// on the error stack); its first read ends the data.
std::unique_ptr<QKZ_BufferFiller> QKZ_BufferFiller::create(const std::string& name, uint32_t ringSize,
                                                           uint32_t timeoutSeconds) {
    std::unique_ptr<QKZ_SourceCircBuf> ring;
    if (name == "UDP")
        ring.reset(new (std::nothrow) QKZ_UDPSourceCircBuf("", ringSize));
    else if (isPipeName(name))
        ring.reset(new (std::nothrow) QKZ_NamedPipeSourceCircBuf(name));  // a fixed ring size
    else if (isUDPAddress(name))
        ring.reset(new (std::nothrow) QKZ_UDPSourceCircBuf(name, ringSize));
    else
        return std::unique_ptr<QKZ_BufferFiller>(new (std::nothrow) QKZ_FileFiller(name, 8192));
    if (!ring) return nullptr;
    ring->setTimeout(static_cast<int>(timeoutSeconds));
    return std::unique_ptr<QKZ_BufferFiller>(new (std::nothrow) QKZ_StreamFiller(std::move(ring)));
}

// Outputs. The live sinks are tested in this order before the file: the name "UDP", a UDP
// address, a named-pipe name (UDP before pipes, unlike the inputs); each gets a stream
// flusher over its ring.
bool QKZ_DataSink::isLiveName(const std::string& name) {
    return name == "UDP" || isUDPAddress(name) || isPipeName(name);
}

std::unique_ptr<QKZ_BufferFlusher> QKZ_DataSink::create(const std::string& name, uint32_t ringSize,
                                                        uint32_t timeoutSeconds) {
    std::unique_ptr<QKZ_SinkCircBuf> ring;
    if (name == "UDP")
        ring.reset(new (std::nothrow) QKZ_UDPSinkCircBuf("", ringSize));
    else if (isUDPAddress(name))
        ring.reset(new (std::nothrow) QKZ_UDPSinkCircBuf(name, ringSize));
    else if (isPipeName(name))
        ring.reset(new (std::nothrow) QKZ_NamedPipeSinkCircBuf(name));  // a fixed ring size
    else
        return std::unique_ptr<QKZ_BufferFlusher>(new (std::nothrow) FileFlusher(name));
    if (!ring) return nullptr;
    ring->setTimeout(static_cast<int>(timeoutSeconds));
    return std::unique_ptr<QKZ_BufferFlusher>(new (std::nothrow) QKZ_StreamFlusher(std::move(ring)));
}
