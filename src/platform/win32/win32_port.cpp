// Win32 layer: COM ports through the communications API, the USB reader as
// the file device \\.\rudurN of its driver.
//
// Names: a serial port name goes to CreateFileA as the caller gave it, except
// that COM10 and above need the device namespace prefix (\\.\COM10), which is
// added. The serial link reads and writes one byte per request; the read
// timeout set at opening (1000 ms per byte) paces every awaited byte.
#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace divor::platform {
namespace {

constexpr DWORD kPerByteReadMs = 1000;  // read total timeout multiplier
// A USB reader whose driver presents itself as a serial-class device (a
// read would otherwise wait for all 260 bytes): a read ends once the packet
// has arrived and the line is quiet this long, or when the link's answer
// time has passed (set before every read).
constexpr DWORD kUsbPacketGapMs = 20;

HANDLE Handle(OsPort port) {
    return reinterpret_cast<HANDLE>(port.value);
}

OsPort FromHandle(HANDLE h) {
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return {};
    return OsPort{reinterpret_cast<intptr_t>(h), false};
}

// "COMn" (any letter case) with n >= 10 only opens in the device namespace.
std::string SerialPath(const char* name) {
    const size_t len = std::strlen(name);
    if (len >= 5 && std::toupper(static_cast<unsigned char>(name[0])) == 'C' &&
        std::toupper(static_cast<unsigned char>(name[1])) == 'O' &&
        std::toupper(static_cast<unsigned char>(name[2])) == 'M') {
        bool digits = true;
        for (size_t i = 3; i < len; ++i) {
            digits = digits && std::isdigit(static_cast<unsigned char>(name[i])) != 0;
        }
        if (digits) return std::string("\\\\.\\") + name;
    }
    return name;
}

bool ConfigureLine(HANDLE h, int32_t baud) {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) return false;
    // The rate goes to the driver as given; one it cannot run fails here.
    dcb.BaudRate = static_cast<DWORD>(baud);
    dcb.ByteSize = 8;
    dcb.Parity = EVENPARITY;
    dcb.fParity = TRUE;
    dcb.StopBits = ONESTOPBIT;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    // Hardware flow control, DTR/RTS handling, abort on error and the
    // XON/XOFF, error and event characters stay as the port had them.
    if (!SetCommState(h, &dcb)) return false;

    COMMTIMEOUTS t;
    std::memset(&t, 0, sizeof t);
    if (!GetCommTimeouts(h, &t)) return false;
    t.ReadIntervalTimeout = 0;
    t.ReadTotalTimeoutMultiplier = kPerByteReadMs;
    // The read constant and both write timeouts stay as the port had them.
    return SetCommTimeouts(h, &t) != FALSE;
}

}  // namespace

OsPort OpenSerialPort(const char* name, int32_t baud) {
    const std::string path = SerialPath(name);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    if (!ConfigureLine(h, baud)) {
        CloseHandle(h);
        return {};
    }
    OsPort port = FromHandle(h);
    // 11 bits a byte: start, 8 data, parity, stop.
    port.byte_time_us = static_cast<uint32_t>((11'000'000LL + baud - 1) / baud);
    return port;
}

OsPort OpenUsbDevice(int number, bool shared) {
    char path[16];
    std::snprintf(path, sizeof path, "\\\\.\\rudur%d", number);
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                           shared ? (FILE_SHARE_READ | FILE_SHARE_WRITE) : 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    // The reader's own driver knows nothing of communication timeouts and
    // refuses them (its reads wait for the packet); a serial-class device
    // takes them and then delivers one packet per read.
    OsPort port = FromHandle(h);
    COMMTIMEOUTS t;
    std::memset(&t, 0, sizeof t);
    port.timed_reads = GetCommTimeouts(h, &t) != FALSE;
    return port;
}

bool ClosePort(OsPort port) {
    if (!port.valid()) return false;
    return CloseHandle(Handle(port)) != FALSE;
}

void PurgePort(OsPort port) {
    (void)PurgeComm(Handle(port), PURGE_TXCLEAR | PURGE_RXCLEAR);
}

long WriteSerial(OsPort port, const uint8_t* data, size_t len) {
    // One byte per write request, as the reader is paced on this link.
    size_t done = 0;
    while (done < len) {
        DWORD written = 0;
        if (!WriteFile(Handle(port), data + done, 1, &written, nullptr) || written != 1) break;
        ++done;
    }
    return done == 0 && len != 0 ? -1 : static_cast<long>(done);
}

long ReadSerial(OsPort port, uint8_t* buf, size_t max, uint32_t timeout_ms) {
    // The port's per-byte timeout set at opening is the wait for a byte
    // timeout; a shorter wait looks at the driver's queue once more after
    // it. What the driver holds already is taken in one request (within
    // that timeout); otherwise one byte is awaited.
    if (max == 0) return 0;
    COMSTAT status;
    std::memset(&status, 0, sizeof status);
    DWORD errors = 0;
    const bool queued = ClearCommError(Handle(port), &errors, &status) != 0;
    if (queued && status.cbInQue == 0 && timeout_ms < kPerByteReadMs) {
        Sleep(timeout_ms);
        std::memset(&status, 0, sizeof status);
        if (ClearCommError(Handle(port), &errors, &status) && status.cbInQue == 0) return 0;
    }
    DWORD want = 1;
    if (status.cbInQue > 1) {
        want = status.cbInQue < max ? status.cbInQue : static_cast<DWORD>(max);
    }
    DWORD got = 0;
    if (!ReadFile(Handle(port), buf, want, &got, nullptr)) return -1;
    return static_cast<long>(got);
}

void AwaitLineTime(OsPort port, size_t bytes) {
    // The system sleeps in whole milliseconds at best; a shorter wait is
    // left to the byte-by-byte read.
    const uint64_t us = static_cast<uint64_t>(port.byte_time_us) * bytes;
    if (us >= 2000) Sleep(static_cast<DWORD>((us + 999) / 1000));
}

long WriteUsb(OsPort port, const uint8_t* data, size_t len) {
    DWORD written = 0;
    if (!WriteFile(Handle(port), data, static_cast<DWORD>(len), &written, nullptr)) return -1;
    return static_cast<long>(written);
}

namespace {

// Times the next read of a serial-class USB device: the packet, once it
// has begun, ends at a quiet gap; nothing at all within `timeout_ms` ends the
// read empty. Zero asks only for what has arrived already.
bool TimeUsbRead(HANDLE h, uint32_t timeout_ms) {
    COMMTIMEOUTS t;
    std::memset(&t, 0, sizeof t);
    if (!GetCommTimeouts(h, &t)) return false;
    if (timeout_ms == 0) {
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutMultiplier = 0;
        t.ReadTotalTimeoutConstant = 0;
    } else {
        t.ReadIntervalTimeout = kUsbPacketGapMs;
        t.ReadTotalTimeoutMultiplier = 0;
        t.ReadTotalTimeoutConstant = static_cast<DWORD>(timeout_ms);
    }
    return SetCommTimeouts(h, &t) != FALSE;
}

}  // namespace

long ReadUsb(OsPort port, uint8_t* buf, size_t max, uint32_t timeout_ms) {
    if (port.timed_reads && !TimeUsbRead(Handle(port), timeout_ms)) return -1;
    DWORD got = 0;
    if (!ReadFile(Handle(port), buf, static_cast<DWORD>(max), &got, nullptr)) return -1;
    // A timed read that ends empty is the answer time running out, as a
    // silent device on POSIX: not worth repeating.
    if (got == 0 && port.timed_reads) return kUsbTimedOut;
    return static_cast<long>(got);
}

uint32_t TickMs() {
    return static_cast<uint32_t>(GetTickCount());
}

// ------------------------------------------------------------------- TCP

namespace {

// Winsock is started once, the first time a link connects, and stays up.
bool WinsockReady() {
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

SOCKET Sock(OsPort port) {
    return static_cast<SOCKET>(port.value);
}

bool SetBlocking(SOCKET s, bool blocking) {
    u_long mode = blocking ? 0 : 1;
    return ioctlsocket(s, static_cast<long>(FIONBIO), &mode) == 0;
}

SOCKET ConnectOne(const addrinfo& ai, uint32_t deadline_ms) {
    const SOCKET s = socket(ai.ai_family, ai.ai_socktype, ai.ai_protocol);
    if (s == INVALID_SOCKET) return INVALID_SOCKET;
    if (!SetBlocking(s, false)) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    if (connect(s, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            closesocket(s);
            return INVALID_SOCKET;
        }
        const auto left = static_cast<int32_t>(deadline_ms - TickMs());
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval tv{left > 0 ? left / 1000 : 0, left > 0 ? (left % 1000) * 1000 : 0};
        if (select(0, nullptr, &writable, &failed, &tv) <= 0 || FD_ISSET(s, &failed) ||
            !FD_ISSET(s, &writable)) {
            closesocket(s);
            return INVALID_SOCKET;
        }
    }
    BOOL one = TRUE;
    (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return s;
}

// Waits until `s` can be read (or written) or `timeout_ms` has passed.
bool AwaitSocket(SOCKET s, bool write, uint32_t timeout_ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{static_cast<long>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000) * 1000};
    return select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &tv) > 0;
}

}  // namespace

OsPort ConnectTcp(const char* host, const char* service, uint32_t timeout_ms) {
    if (!WinsockReady()) return {};
    const uint32_t deadline = TickMs() + timeout_ms;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, service, &hints, &found) != 0) return {};
    SOCKET s = INVALID_SOCKET;
    for (const addrinfo* ai = found; ai != nullptr && s == INVALID_SOCKET; ai = ai->ai_next) {
        s = ConnectOne(*ai, deadline);
    }
    freeaddrinfo(found);
    if (s == INVALID_SOCKET) return {};
    OsPort port;
    port.value = static_cast<intptr_t>(s);
    return port;
}

bool SendTcp(OsPort socket, const uint8_t* data, size_t len) {
    size_t done = 0;
    while (done < len) {
        const int n = send(Sock(socket), reinterpret_cast<const char*>(data + done),
                           static_cast<int>(len - done), 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
            if (!AwaitSocket(Sock(socket), true, 1000)) return false;
        } else {
            return false;
        }
    }
    return true;
}

long ReceiveTcp(OsPort socket, uint8_t* buf, size_t max, uint32_t timeout_ms) {
    for (;;) {
        const int n = recv(Sock(socket), reinterpret_cast<char*>(buf), static_cast<int>(max), 0);
        if (n > 0) return n;
        if (n == 0) return -1;  // the other side closed the connection
        if (WSAGetLastError() != WSAEWOULDBLOCK) return -1;
        if (timeout_ms == 0 || !AwaitSocket(Sock(socket), false, timeout_ms)) return 0;
        timeout_ms = 0;  // the data (or the end) is there now
    }
}

bool CloseTcp(OsPort socket) {
    if (!socket.valid()) return false;
    return closesocket(Sock(socket)) == 0;
}

void SleepUs(uint64_t us) {
    // Whole milliseconds at best; a shorter wait is left to the next read.
    if (us >= 2000) Sleep(static_cast<DWORD>((us + 999) / 1000));
}

}  // namespace divor::platform
