// UDP transport: IPv4 datagrams of at most 8192 bytes, without a header of their own.
//
// Names: an optional host, then an optional ':' and port, over the whole text. The host is a
// dotted quad, empty (this computer; only with a port) or a host name of letters, digits,
// '-' and '.' that is not all digits and dots (only with a port). The port is decimal, 0x
// hexadecimal or 0-prefixed octal, 1 to 65535; without one the caller's default (6543)
// stays. Anything else is no UDP address (a file, for the factories). "UDP" alone is this
// computer's first address, port 6543.
//
// Host names and this computer's own address go through a resolver that tests replace
// (setHostResolver), so that no test depends on DNS.
#pragma once

#include "kernel/CircBuf.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <string>

constexpr int kDefaultUDPPort = 6543;
constexpr int kUDPSocketBufferSize = 262144;

// Resolves a host name (empty: this computer) to dotted IPv4 text; empty when unknown.
using QKZ_HostResolver = std::function<std::string(const std::string& host)>;
// Installs a resolver (an empty function restores the system's); returns the previous one.
namespace qkz {
QKZ_HostResolver setHostResolver(QKZ_HostResolver resolver);
}  // namespace qkz

// The socket layer needs no start or clean-up here; kept for the callers' symmetry.
int startSocketLayer();
// Dotted text of a host's first IPv4 address (empty host: this computer's); on failure pushes
// "Cannot determine IP address of host." and returns an empty string.
std::string hostIPAddress(const std::string& host);

// 0 when text is a UDP address (ip and port set; port untouched when the text has none),
// else -1 and ip / port unchanged.
int parseUDPAddress(const std::string& text, std::string& ip, int& port);
// "UDP", or a text parseUDPAddress accepts. Leaves no record when the answer is no.
bool isUDPAddress(const std::string& name);

// Sockets (SOCK_DGRAM, close-on-exec, address reuse) named by a UDP name; -1 on failure with
// the records on the error stack.
int openUDP(const std::string& name, std::string& ipText, int& port);
int openUDPRd(const std::string& name, std::string& ipText, int& port);
int openUDPWt(const std::string& name, std::string& ipText, int& port, sockaddr_in& destination,
              socklen_t& length);
// One request and one read-back; the size granted. A grant below the request pushes a warning.
int setSocketBufSize(int socket, int size);
int setSndSocketBufSize(int socket, int size);

// Receives datagrams on the named address (joining the group of a multicast address) and
// stages them for the consumer; datagrams that find the 4 MiB staging full are dropped.
class QKZ_UDPSourceCircBuf : public QKZ_SourceCircBuf {
public:
    QKZ_UDPSourceCircBuf(const std::string& name, uint32_t ringSize);
    ~QKZ_UDPSourceCircBuf() override;

    std::string name() override { return name_; }
    int write(const void*, int) override { return 0; }
    bool isOpen() const { return socket_ >= 0; }
    int port() const { return port_; }

protected:
    void readThrLoop() override;

private:
    int socket_ = -1;
    int port_ = kDefaultUDPPort;
    std::string ipText_;
    std::string name_;
};

// Sends the output as datagrams of 8192 bytes (the last of a hand-over shorter) to the named
// address, paced by setRate.
class QKZ_UDPSinkCircBuf : public QKZ_SinkCircBuf {
public:
    QKZ_UDPSinkCircBuf(const std::string& name, uint32_t ringSize);
    ~QKZ_UDPSinkCircBuf() override;

    std::string name() override { return name_; }
    int read(int64_t, void*, int) override { return 0; }
    bool isOpen() const { return socket_ >= 0; }

protected:
    int sendPiece(const uint8_t* data, int n) override;

private:
    int socket_ = -1;
    int port_ = kDefaultUDPPort;
    std::string ipText_;
    std::string name_;
    sockaddr_in destination_{};
    socklen_t destinationLength_ = sizeof(sockaddr_in);
};
