/*
 * Turns UDP names into open IPv4 sockets and moves datagrams between those sockets and ring
 * buffers on worker threads. A name is split at its first colon, port and host are checked as
 * text, and a host that is not a dotted quad goes to a replaceable resolver kept under a mutex.
 * openUDP creates the socket, then openUDPRd or openUDPWt binds it. Each ring class opens its
 * socket in the constructor, starts its worker only if that succeeded, and ends the worker before
 * closing the socket. A failed open leaves socket_ at -1 and its records on the error stack.
 */
#include "kernel/Udp.h"

#include "kernel/ErrorStack.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>

namespace {

// Failures give an empty string and push no record; hostIPAddress reports them. Of several
// addresses, the first IPv4 one that converts to text wins.
std::string systemResolve(const std::string& host) {
    std::string name = host;
    if (name.empty()) {
        // gethostname need not terminate a name it cuts short, so the last byte of the zeroed
        // buffer is withheld from it.
        char buf[HOST_NAME_MAX + 1] = {};
        if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
        name = buf;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return std::string();
    std::string out;
    for (addrinfo* a = res; a; a = a->ai_next) {
        if (a->ai_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) {
            out = text;
            break;
        }
    }
    freeaddrinfo(res);
    return out;
}

// Built at first use, like the resolver below, so both exist even for a call made during static
// initialisation.
std::mutex& resolverLock() {
    static std::mutex m;
    return m;
}

QKZ_HostResolver& currentResolver() {
    static QKZ_HostResolver r;
    return r;
}

bool isDigitChar(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The whole text as a port in the base its prefix gives: 1 to 65535, else -1.
int parsePort(const std::string& t) {
    if (t.empty() || t.size() > 12) return -1;
    int base = 10;
    size_t i = 0;
    // The prefix picks the base: "6543", "0x198F" and "014617" all give 6543. A bare "0x" has no
    // digits left and is refused further down.
    if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        i = 2;
    } else if (t[0] == '0') {
        base = 8;
        i = 1;
        if (t.size() == 1) return -1;  // plain 0
    }
    if (i >= t.size()) return -1;
    long value = 0;
    for (; i < t.size(); ++i) {
        char c = t[i];
        int d;
        if (isDigitChar(c)) d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return -1;
        // Rejects digits the base lacks, such as the 8 in "08" or the a in "1a".
        if (d >= base) return -1;
        value = value * base + d;
        // Testing after each digit keeps value small enough that the next multiplication cannot
        // overflow.
        if (value > 65535) return -1;
    }
    return value >= 1 ? static_cast<int>(value) : -1;
}

enum class HostKind { Empty, Quad, Name, Bad };

// Looks at the text only and resolves nothing. One character outside letters, digits, '.' and '-'
// makes the host Bad, which rules out paths containing '/' or '_'.
HostKind classifyHost(const std::string& h) {
    if (h.empty()) return HostKind::Empty;
    bool digitsAndDots = true;
    for (char c : h) {
        if (isDigitChar(c) || c == '.') continue;
        digitsAndDots = false;
        if (!isLetter(c) && c != '-') return HostKind::Bad;
    }
    // A host of digits and dots must be a full quad: "10.0.0" is Bad and is not tried as a name.
    if (digitsAndDots) {
        in_addr a;
        return inet_pton(AF_INET, h.c_str(), &a) == 1 ? HostKind::Quad : HostKind::Bad;
    }
    return h.size() <= 253 ? HostKind::Name : HostKind::Bad;
}

std::string errnoText(int e) { return std::to_string(e); }

}  // namespace

// The swap happens under the lock. A lookup already running keeps the copy of the resolver it
// took.
QKZ_HostResolver qkz::setHostResolver(QKZ_HostResolver resolver) {
    std::lock_guard<std::mutex> g(resolverLock());
    QKZ_HostResolver old = std::move(currentResolver());
    currentResolver() = std::move(resolver);
    return old;
}

int startSocketLayer() { return 0; }

std::string hostIPAddress(const std::string& host) {
    QKZ_HostResolver r;
    {
        // Only the copy is made under the lock. The lookup runs after its release, so a slow one
        // blocks no other thread and a resolver may itself call setHostResolver.
        std::lock_guard<std::mutex> g(resolverLock());
        r = currentResolver();
    }
    std::string ip = r ? r(host) : systemResolve(host);
    in_addr a;
    // An installed resolver's answer gets the same check as the system's, so a non-empty result is
    // a valid dotted quad.
    if (ip.empty() || inet_pton(AF_INET, ip.c_str(), &a) != 1) {
        qkzErrors().push(
            QKZ_ErrorRecord("Cannot determine IP address of host.", "", "UDPHelper", "hostIPAddress", 0, ""));
        return std::string();
    }
    return ip;
}

int parseUDPAddress(const std::string& text, std::string& ip, int& port) {
    if (startSocketLayer() != 0) return -1;
    size_t colon = text.find(':');
    bool hasPort = colon != std::string::npos;
    std::string host = hasPort ? text.substr(0, colon) : text;
    int p = -1;
    // The port is checked before the host, so text with a bad port, such as "movie:part1", costs
    // no lookup and pushes no record.
    if (hasPort) {
        p = parsePort(text.substr(colon + 1));
        if (p < 0) return -1;
    }
    std::string address;
    switch (classifyHost(host)) {
    case HostKind::Quad:
        address = host;
        break;
    case HostKind::Empty:
    case HostKind::Name:
        // Without a port, a plain word such as "movie" is refused here before any lookup.
        if (!hasPort) return -1;
        address = hostIPAddress(host);
        if (address.empty()) return -1;
        break;
    case HostKind::Bad:
        return -1;
    }
    // Results are stored only after every check has passed, which keeps the caller's values intact
    // on failure.
    ip = address;
    if (hasPort) port = p;
    return 0;
}

// A host name with a port is resolved here, so the answer can depend on the lookup and take as
// long as it does. A failed lookup pushes a record, which the mark removes.
bool isUDPAddress(const std::string& name) {
    if (name == "UDP") return true;
    QKZ_ErrorMark mark;
    std::string ip;
    int port = kDefaultUDPPort;
    bool yes = parseUDPAddress(name, ip, port) == 0;
    if (!yes) mark.discard();
    return yes;
}

int openUDP(const std::string& name, std::string& ipText, int& port) {
    if (startSocketLayer() != 0) return -1;
    // Set first because parseUDPAddress leaves port alone when the text has none.
    port = kDefaultUDPPort;
    // If this computer's address cannot be found, text is empty and the parse below fails, leaving
    // two records: the lookup's and this function's.
    std::string text = (name.empty() || name == "UDP") ? hostIPAddress("") : name;
    if (parseUDPAddress(text, ipText, port) != 0) {
        qkzErrors().push(QKZ_ErrorRecord(name + " is not a valid UDP address", "", "UDPHelper", "openUDP", 0, ""));
        return -1;
    }
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        QKZ_PUSH_ERROR("Internal error: Cannot open datagram socket. errno=" + errnoText(errno), "UDPHelper",
                       "openUDP");
        return -1;
    }
    int on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        QKZ_PUSH_WARNING("Internal error: Reuse of local addresses not supported. IP address=" + ipText +
                             " port=" + std::to_string(port),
                         "UDPHelper", "openUDP");
    }
    return s;
}

// For example, a request of 262144 read back as 425984 means 212992 was granted, which pushes the
// warning. If the read-back fails, got stays 0 and the warning is pushed too.
static int setBuf(int s, int option, int size, const char* text, const char* op) {
    int v = size;
    setsockopt(s, SOL_SOCKET, option, &v, sizeof v);
    int got = 0;
    socklen_t len = sizeof got;
    getsockopt(s, SOL_SOCKET, option, &got, &len);
    // The kernel doubles the value it grants, for its own bookkeeping.
    int granted = got / 2;
    if (granted < size) qkzWarnings().push(QKZ_ErrorRecord(text, "", "UDPHelper", op, 0, ""));
    return granted;
}

int setSocketBufSize(int socket, int size) {
    return setBuf(socket, SO_RCVBUF, size, "Failed to set socket receive buffer size.", "setSocketBufSize");
}

int setSndSocketBufSize(int socket, int size) {
    return setBuf(socket, SO_SNDBUF, size, "Failed to set socket send buffer size.", "setSndSocketBufSize");
}

int openUDPRd(const std::string& name, std::string& ipText, int& port) {
    int s = openUDP(name, ipText, port);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ipText.c_str(), &a.sin_addr);
    // The bind is to the named address itself, so on Linux a socket bound to a multicast group
    // receives only what is sent to that group.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        QKZ_PUSH_ERROR("Internal error: Cannot bind socket. IP address=" + ipText + " port=" + std::to_string(port),
                       "UDPHelper", "openUDPRd");
        close(s);
        return -1;
    }
    setSocketBufSize(s, kUDPSocketBufferSize);
    unsigned first = ntohl(a.sin_addr.s_addr) >> 24;
    if (first == 224 || first == 225 || first == 232 || first == 239) {
        ip_mreq m{};
        m.imr_multiaddr = a.sin_addr;
        m.imr_interface.s_addr = htonl(INADDR_ANY);
        // A failed join is only a warning, and the bound socket is still returned.
        if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
            QKZ_PUSH_WARNING("Internal error: Cannot join multicast group. IP address=" + ipText +
                                 " port=" + std::to_string(port),
                             "UDPHelper", "openUDPRd");
        }
    }
    return s;
}

int openUDPWt(const std::string& name, std::string& ipText, int& port, sockaddr_in& destination,
              socklen_t& length) {
    int s = openUDP(name, ipText, port);
    if (s < 0) return -1;
    destination = sockaddr_in{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ipText.c_str(), &destination.sin_addr);
    length = sizeof destination;
    // Port 0 lets the kernel choose the sending port; the named address and port go only into
    // destination.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        QKZ_PUSH_ERROR("Failed to bind socket to IP address and port.", "UDPHelper", "openUDPWt");
        close(s);
        return -1;
    }
    setSndSocketBufSize(s, kUDPSocketBufferSize);
    return s;
}

// ---------------------------------------------------------------------------------------

QKZ_UDPSourceCircBuf::QKZ_UDPSourceCircBuf(const std::string& name, uint32_t ringSize)
    : QKZ_SourceCircBuf(std::max<uint32_t>(ringSize, kStagingSize)) {
    // The worker uses socket_, so it starts last. After a failed open no thread runs, and name_
    // may lack an address.
    socket_ = openUDPRd(name, ipText_, port_);
    name_ = ipText_ + ":" + std::to_string(port_);
    if (socket_ >= 0) startWorker();
}

QKZ_UDPSourceCircBuf::~QKZ_UDPSourceCircBuf() {
    // The worker must end before close, or it could poll a descriptor number the system has
    // already reused. It must also end while this class's readThrLoop still exists.
    stopWorker();
    if (socket_ >= 0) close(socket_);
}

void QKZ_UDPSourceCircBuf::readThrLoop() {
    for (;;) {
        // Waiting at most 1000 at a time, the loop treats 0 as nothing yet and -2 as the order to
        // stop.
        int r = control_.pollFd(socket_, POLLIN, 1000);
        if (r == -2) return;
        if (r == 0) continue;
        if (r < 0) {
            qkzErrors().push(QKZ_ErrorRecord("Internal error: poll error. errno=" + errnoText(errno), "",
                                             "UDPSourceCircBuf", "readThrLoop", 0, ""));
            return;
        }
        // Take every datagram already waiting (a bounded batch), then wake the consumer once.
        for (int i = 0; i < 256; ++i) {
            // MSG_DONTWAIT makes an empty queue end the batch instead of blocking. Datagrams
            // beyond 256 stay queued, and the next poll returns at once for them.
            ssize_t k = recv(socket_, readBuffer_.get(), static_cast<size_t>(chunkSize_), MSG_DONTWAIT);
            if (k < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (errno == EINTR) continue;
                qkzErrors().push(QKZ_ErrorRecord("Internal error: recvfrom error. errno=" + errnoText(errno), "",
                                                 "UDPSourceCircBuf", "fillBuffer", 0, ""));
                // Datagrams staged earlier in this batch are still handed over before the thread
                // ends.
                publish();
                return;
            }
            stageChunk(readBuffer_.get(), static_cast<int>(k));
        }
        publish();
    }
}

QKZ_UDPSinkCircBuf::QKZ_UDPSinkCircBuf(const std::string& name, uint32_t ringSize)
    : QKZ_SinkCircBuf(std::max<uint32_t>(ringSize, kSinkBufferSize)) {
    socket_ = openUDPWt(name, ipText_, port_, destination_, destinationLength_);
    name_ = ipText_ + ":" + std::to_string(port_);
    if (socket_ >= 0) {
        setRate(0);
        startWorker();
    }
}

QKZ_UDPSinkCircBuf::~QKZ_UDPSinkCircBuf() {
    // Draining still sends through the socket, so close has to come after it.
    drainAndStop();
    if (socket_ >= 0) close(socket_);
}

// Sends one datagram and returns the bytes taken, or -1 on a stop or a lasting error. Temporary
// failures go back to pollFd, so a stop request is noticed between attempts.
int QKZ_UDPSinkCircBuf::sendPiece(const uint8_t* data, int n) {
    for (;;) {
        int r = control_.pollFd(socket_, POLLOUT, 1000);
        if (r == -2) return -1;
        if (r == 0) continue;
        if (r < 0) {
            qkzErrors().push(QKZ_ErrorRecord("Internal error: poll error. errno=" + errnoText(errno), "",
                                             "UDPSinkCircBuf", "writeThrLoop", 0, ""));
            return -1;
        }
        ssize_t k = sendto(socket_, data, static_cast<size_t>(n), MSG_DONTWAIT,
                           reinterpret_cast<const sockaddr*>(&destination_), destinationLength_);
        if (k >= 0) return static_cast<int>(k);
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        // The socket can poll as writable while the system is out of buffers, so a short sleep
        // keeps this loop from spinning.
        if (errno == ENOBUFS) {
            control_.sleepFor(1);
            continue;
        }
        qkzErrors().push(QKZ_ErrorRecord("Internal error: send error. errno=" + errnoText(errno), "",
                                         "UDPSinkCircBuf", "flushBuffer", 0, ""));
        return -1;
    }
}
