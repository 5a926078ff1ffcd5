#include "link/tcp_stream.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/wipe.h"

namespace divor {

bool HasScheme(const char* port, const char* scheme) {
    for (size_t i = 0; scheme[i] != '\0'; ++i) {
        if (port[i] == '\0') return false;
        if (std::tolower(static_cast<unsigned char>(port[i])) != scheme[i]) return false;
    }
    return true;
}

bool SplitHostPort(const char* address, std::string& host, std::string& service) {
    const char* colon = nullptr;
    if (address[0] == '[') {
        const char* close = std::strchr(address, ']');
        if (close == nullptr || close[1] != ':') return false;
        host.assign(address + 1, close);
        colon = close + 1;
    } else {
        colon = std::strrchr(address, ':');
        if (colon == nullptr) return false;
        host.assign(address, colon);
        // An IPv6 address needs its brackets, to tell it from the port.
        if (host.find(':') != std::string::npos) return false;
    }
    if (host.empty()) return false;
    service = colon + 1;
    if (service.empty() || service.size() > 5) return false;
    for (char c : service) {
        if (c < '0' || c > '9') return false;
    }
    const long number = std::strtol(service.c_str(), nullptr, 10);
    return number >= 1 && number <= 65535;
}

TcpStream::~TcpStream() {
    if (socket_.valid()) platform::CloseTcp(socket_);
}

bool TcpStream::Connect(const char* address, int32_t baud) {
    std::string host;
    std::string service;
    if (!SplitHostPort(address, host, service)) return false;
    socket_ = platform::ConnectTcp(host.c_str(), service.c_str(), kByteTimeoutMs);
    // 11 bits a byte: start, 8 data, parity, stop.
    if (baud > 0) byte_time_us_ = static_cast<uint32_t>((11'000'000LL + baud - 1) / baud);
    return socket_.valid();
}

bool TcpStream::WriteRaw(const uint8_t* data, size_t len) {
    if (broken_) return false;
    if (!platform::SendTcp(socket_, data, len)) broken_ = true;
    return !broken_;
}

long TcpStream::ReadRaw(uint8_t* buf, size_t max, uint32_t timeout_ms) {
    if (broken_) return -1;
    const long got = platform::ReceiveTcp(socket_, buf, max, timeout_ms);
    if (got < 0) broken_ = true;
    return got;
}

bool TcpStream::Write(const uint8_t* data, size_t len) {
    return WriteRaw(data, len);
}

long TcpStream::Read(uint8_t* buf, size_t max, uint32_t timeout_ms) {
    const uint32_t start = platform::TickMs();
    for (;;) {
        const uint32_t waited = platform::TickMs() - start;
        const uint32_t left = waited >= timeout_ms ? 0 : timeout_ms - waited;
        const long got = ReadRaw(buf, max, left);
        if (got <= 0) return got;
        const size_t data = Decode(buf, static_cast<size_t>(got));
        if (data > 0) return static_cast<long>(data);
        if (left == 0) return 0;
    }
}

void TcpStream::Purge() {
    // A socket has no buffer to flush: what has come in already is read and
    // dropped.
    uint8_t scratch[512];
    while (Read(scratch, sizeof scratch, 0) > 0) {
    }
    WipeObject(scratch);
    DropStale();
}

void TcpStream::AwaitLineTime(size_t bytes) {
    if (byte_time_us_ != 0) platform::SleepUs(static_cast<uint64_t>(byte_time_us_) * bytes);
}

bool TcpStream::Close() {
    const platform::OsPort socket = socket_;
    socket_ = platform::OsPort{};
    return platform::CloseTcp(socket);
}

}  // namespace divor
