// POSIX layer: serial ports through termios, the USB reader as a device node
// or a SOCK_SEQPACKET socket.
//
// Names: "COMn" (any letter case, n >= 1) is /dev/ttyS(n-1); a name with a
// '/' is a path used as it stands; any other name is /dev/NAME. USB reader N
// is rudurN in /dev, or in the directory named by DIVOR_DEVICE_DIR.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace divor::platform {
namespace {

constexpr cc_t kByteTimeoutDeciseconds = 10;

std::string SerialPath(const char* name) {
    const size_t len = std::strlen(name);
    if (len > 3 && std::toupper(static_cast<unsigned char>(name[0])) == 'C' &&
        std::toupper(static_cast<unsigned char>(name[1])) == 'O' &&
        std::toupper(static_cast<unsigned char>(name[2])) == 'M') {
        char* end = nullptr;
        const long n = std::strtol(name + 3, &end, 10);
        if (end != nullptr && *end == '\0' && n >= 1 &&
            std::isdigit(static_cast<unsigned char>(name[3]))) {
            return "/dev/ttyS" + std::to_string(n - 1);
        }
    }
    if (std::strchr(name, '/') != nullptr) return name;
    return std::string("/dev/") + name;
}

bool BaudConstant(int32_t baud, speed_t& out) {
    struct Rate {
        int32_t value;
        speed_t code;
    };
    static constexpr Rate kRates[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},
        {150, B150},         {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},
#ifdef B460800
        {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
        {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
#endif
    };
    for (const Rate& r : kRates) {
        if (r.value == baud) {
            out = r.code;
            return true;
        }
    }
    return false;
}

bool IsPseudoTerminal(int fd) {
    char name[64] = {};
    return ttyname_r(fd, name, sizeof name) == 0 && std::strncmp(name, "/dev/pts/", 9) == 0;
}

bool ConfigureLine(int fd, int32_t baud) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return false;
    speed_t speed{};
    if (!BaudConstant(baud, speed)) return false;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) return false;
    // 8 data bits, even parity checked on input, one stop bit.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARODD | CSTOPB);
    tio.c_cflag |= CS8 | PARENB | CREAD;
    tio.c_iflag |= INPCK;
    // No XON/XOFF, nothing stripped, translated or discarded; raw input and
    // output. Hardware flow control and modem lines stay as they were.
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | ISTRIP | INLCR | IGNCR | ICRNL |
                                          IGNBRK | BRKINT | PARMRK | IGNPAR);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
    // A read returns as soon as one byte has come, with whatever has come by
    // then, or empty after one second: the per-byte timeout in one request.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = kByteTimeoutDeciseconds;
    const bool set = tcsetattr(fd, TCSANOW, &tio) == 0;
    // Some drivers accept a rate they cannot run and keep the old one.
    termios check{};
    if (tcgetattr(fd, &check) != 0 || cfgetospeed(&check) != speed) return false;
    // A pseudo-terminal has no line to put parity on and drops the parity
    // flag, which the C library reports as a failure; everything else must
    // have taken.
    return set || (IsPseudoTerminal(fd) && (check.c_cflag & CSIZE) == CS8);
}

int OpenDeviceNode(const char* path, bool shared) {
    const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    // Shared openers hold the node's lock together; an exclusive one holds
    // it alone. Either order of the two kinds is refused.
    if (flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A socket device cannot be locked by its clients, so a client says how it
// opens in its own address: an abstract name "divor-usb-shared-..." or
// "divor-usb-exclusive-...", unique in the system. The device admits or
// refuses it by that word (the virtual reader's ServeUsb).
bool BindOpeningMode(int fd, bool shared) {
    static std::atomic<unsigned> serial{0};
    char name[80];
    const int n =
        std::snprintf(name, sizeof name, "divor-usb-%s-%ld-%u", shared ? "shared" : "exclusive",
                      static_cast<long>(getpid()), serial.fetch_add(1));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof name) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto len = static_cast<size_t>(n);
    if (len + 1 > sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path + 1, name, len);  // sun_path[0] = 0: abstract
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
    return bind(fd, reinterpret_cast<sockaddr*>(&addr), size) == 0;
}

int ConnectPacketSocket(const char* path, bool shared) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t len = std::strlen(path);
    if (len >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path, len + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (!BindOpeningMode(fd, shared) ||
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int Fd(OsPort port) {
    return static_cast<int>(port.value);
}

}  // namespace

OsPort OpenSerialPort(const char* name, int32_t baud) {
    const std::string path = SerialPath(name);
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    // Exclusive: a second opener of the same port is refused. The terminal
    // keeps its exclusive flag beyond this descriptor, so a port that fails
    // here gets the flag cleared before it is closed.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return {};
    }
    if (ioctl(fd, TIOCEXCL) != 0 || !ConfigureLine(fd, baud)) {
        (void)ioctl(fd, TIOCNXCL);
        close(fd);
        return {};
    }
    // Opened without waiting for the modem lines; from now on reads wait as
    // the line settings say.
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // 11 bits a byte: start, 8 data, parity, stop.
    const auto byte_time_us = static_cast<uint32_t>((11'000'000LL + baud - 1) / baud);
    return OsPort{fd, false, false, byte_time_us};
}

OsPort OpenUsbDevice(int number, bool shared) {
    const char* dir = std::getenv("DIVOR_DEVICE_DIR");
    std::string path = (dir != nullptr && *dir != '\0') ? dir : "/dev";
    path += "/rudur" + std::to_string(number);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {};
    if (S_ISSOCK(st.st_mode)) {
        const int fd = ConnectPacketSocket(path.c_str(), shared);
        return fd < 0 ? OsPort{} : OsPort{fd, true, false};
    }
    const int fd = OpenDeviceNode(path.c_str(), shared);
    return fd < 0 ? OsPort{} : OsPort{fd, false, false};
}

bool ClosePort(OsPort port) {
    if (!port.valid()) return false;
    // The exclusive flag belongs to the terminal, not to this descriptor:
    // clear it so that the port can be opened again.
    if (!port.packet_socket && isatty(Fd(port)) != 0) (void)ioctl(Fd(port), TIOCNXCL);
    return close(Fd(port)) == 0;
}

void PurgePort(OsPort port) {
    (void)tcflush(Fd(port), TCIOFLUSH);
}

long WriteSerial(OsPort port, const uint8_t* data, size_t len) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = write(Fd(port), data + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{Fd(port), POLLOUT, 0};
            if (poll(&p, 1, 1000) <= 0) break;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return done == 0 && len != 0 ? -1 : static_cast<long>(done);
}

long ReadSerial(OsPort port, uint8_t* buf, size_t max, uint32_t timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    // The port's own wait is its byte timeout; a shorter wait is the poll's.
    if (timeout_ms < kByteTimeoutDeciseconds * 100u) {
        pollfd p{Fd(port), POLLIN, 0};
        int ready;
        do {
            ready = poll(&p, 1, static_cast<int>(timeout_ms));
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) return 0;
    }
    ssize_t n;
    do {
        n = read(Fd(port), buf, max);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return static_cast<long>(n);
    // Nothing: the byte time ran out, or the other side hung up (which ends a
    // read at once); a hung-up line waits out the byte time as a silent one.
    const auto waited = Clock::now() - start;
    const auto limit = std::chrono::milliseconds(timeout_ms);
    if (waited < limit) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(limit - waited);
        timespec ts{static_cast<time_t>(left.count() / 1'000'000'000),
                    static_cast<long>(left.count() % 1'000'000'000)};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
    return n == 0 ? 0 : -1;
}

void AwaitLineTime(OsPort port, size_t bytes) {
    const uint64_t ns = static_cast<uint64_t>(port.byte_time_us) * bytes * 1000u;
    timespec ts{static_cast<time_t>(ns / 1'000'000'000u), static_cast<long>(ns % 1'000'000'000u)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

long WriteUsb(OsPort port, const uint8_t* data, size_t len) {
    const ssize_t n =
        port.packet_socket ? send(Fd(port), data, len, MSG_NOSIGNAL) : write(Fd(port), data, len);
    return n < 0 ? -1 : static_cast<long>(n);
}

long ReadUsb(OsPort port, uint8_t* buf, size_t max, uint32_t timeout_ms) {
    pollfd p{Fd(port), POLLIN, 0};
    const int wait_ms = timeout_ms > 0x7FFFFFFFu ? -1 : static_cast<int>(timeout_ms);
    int ready;
    do {
        ready = poll(&p, 1, wait_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return kUsbTimedOut;
    if (ready < 0) return -1;
    // A socket reports the whole packet's size even when it did not fit.
    ssize_t n;
    do {
        n = port.packet_socket ? recv(Fd(port), buf, max, MSG_TRUNC) : read(Fd(port), buf, max);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<long>(n);
}

uint32_t TickMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

}  // namespace divor::platform

// ------------------------------------------------------------------- TCP

namespace divor::platform {
namespace {

int ConnectOne(const addrinfo& ai, uint32_t deadline_ms) {
    const int fd =
        socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
    if (fd < 0) return -1;
    if (connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            close(fd);
            return -1;
        }
        for (;;) {
            const uint32_t now = TickMs();
            const auto left = static_cast<int32_t>(deadline_ms - now);
            if (left <= 0) {
                close(fd);
                return -1;
            }
            pollfd p{fd, POLLOUT, 0};
            const int ready = poll(&p, 1, left);
            if (ready < 0 && errno == EINTR) continue;
            int error = 0;
            socklen_t len = sizeof error;
            if (ready <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 ||
                error != 0) {
                close(fd);
                return -1;
            }
            break;
        }
    }
    const int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

OsPort ConnectTcp(const char* host, const char* service, uint32_t timeout_ms) {
    const uint32_t deadline = TickMs() + timeout_ms;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, service, &hints, &found) != 0) return {};
    int fd = -1;
    for (const addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = ConnectOne(*ai, deadline);
    }
    freeaddrinfo(found);
    if (fd < 0) return {};
    OsPort port;
    port.value = fd;
    return port;
}

bool SendTcp(OsPort socket, const uint8_t* data, size_t len) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = send(Fd(socket), data + done, len - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{Fd(socket), POLLOUT, 0};
            if (poll(&p, 1, 1000) <= 0) return false;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

long ReceiveTcp(OsPort socket, uint8_t* buf, size_t max, uint32_t timeout_ms) {
    for (;;) {
        const ssize_t n = recv(Fd(socket), buf, max, 0);
        if (n > 0) {
            // Acknowledge at once: a server that sends an answer in pieces
            // without TCP_NODELAY (ser2net by default) holds each later piece
            // until the earlier one is acknowledged, and a delayed
            // acknowledgement would add some 40 ms to every exchange. The
            // kernel clears the flag again, so it is set after each read.
            const int one = 1;
            (void)setsockopt(Fd(socket), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            return static_cast<long>(n);
        }
        if (n == 0) return -1;  // the other side closed the connection
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (timeout_ms == 0) return 0;
        pollfd p{Fd(socket), POLLIN, 0};
        int ready;
        do {
            ready = poll(&p, 1, static_cast<int>(timeout_ms));
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) return 0;
        if (ready < 0) return -1;
        timeout_ms = 0;  // the data (or the end) is there now
    }
}

bool CloseTcp(OsPort socket) {
    if (!socket.valid()) return false;
    return close(Fd(socket)) == 0;
}

void SleepUs(uint64_t us) {
    timespec ts{static_cast<time_t>(us / 1'000'000u), static_cast<long>(us % 1'000'000u) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace divor::platform
