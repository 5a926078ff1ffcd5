#include "cli/ports.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <netdb.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "link/tcp_stream.h"

namespace divor::cli {
namespace {

constexpr const char* kDeviceDir = "/dev";
constexpr const char* kUsbNode = "rudur";

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string UsbDir() {
    const char* dir = std::getenv("DIVOR_DEVICE_DIR");
    return dir != nullptr && *dir != '\0' ? dir : kDeviceDir;
}

bool IsComName(const std::string& port) {
    return port.size() > 3 && Lower(port.substr(0, 3)) == "com" &&
           std::all_of(port.begin() + 3, port.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }) &&
           std::strtol(port.c_str() + 3, nullptr, 10) >= 1;
}

std::string SystemReason(int error) {
    switch (error) {
        case ENOENT:
            return "no such device";
        case EACCES:
        case EPERM:
            return "permission denied";
        case EBUSY:
            return "busy: another program holds it";
        default:
            return std::strerror(error);
    }
}

std::string WhyUsbNotOpened(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return SystemReason(errno);
    if (S_ISSOCK(st.st_mode)) {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) return SystemReason(errno);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) {
            close(fd);
            return "the path is too long for a socket";
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        const int error = errno;
        close(fd);
        if (connected != 0) {
            return error == ECONNREFUSED ? "nothing serves the socket" : SystemReason(error);
        }
        return "no reader answered (busy with another program, or not a reader)";
    }
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return SystemReason(errno);
    close(fd);
    return "no reader answered the version command (not a reader?)";
}

std::string WhySerialNotOpened(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return SystemReason(errno);
    std::string reason = "the port could not be set up";
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        reason = "not a serial port";
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        reason = "busy: another program holds it";
    }
    close(fd);
    return reason;
}

// A ttyS node is present for every possible port; only those with a UART
// behind them count.
bool HasUart(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == EACCES || errno == EBUSY;  // there, but not for us
    serial_struct info{};
    const bool has = ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
    close(fd);
    return has;
}

bool IsNetworkName(const std::string& port) {
    return HasScheme(port.c_str(), "rfc2217://") || HasScheme(port.c_str(), "socket://");
}

// Connects once to the server, as the link does (within the one-second
// per-byte time), to tell an unusable address, a host that does not resolve,
// a port nobody serves and a server that does not answer from a server that
// took the connection and then failed the reader's own opening.
std::string WhyNetworkNotOpened(const std::string& port) {
    const bool telnet = HasScheme(port.c_str(), "rfc2217://");
    const char* address = port.c_str() + (telnet ? 10 : 9);
    std::string host;
    std::string service;
    if (!SplitHostPort(address, host, service)) {
        return "not a server address: give HOST:PORT, an IPv6 address in brackets, a port of "
               "1 to 65535";
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (resolved != 0) return "the host " + host + " is not known: " + gai_strerror(resolved);
    std::string reason = "nothing serves that port (connection refused)";
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd =
            socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int error = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        if (error == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            socklen_t len = sizeof error;
            if (poll(&p, 1, 1000) != 1) {
                error = ETIMEDOUT;
            } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
                error = errno;
            }
        }
        close(fd);
        if (error == 0) {
            reason = telnet ? "the server took the connection but did not confirm the line "
                              "settings, or no reader answered the version command"
                            : "the server took the connection but no reader answered the "
                              "version command (busy with another client, or not a reader?)";
            break;
        }
        if (error == ETIMEDOUT) {
            reason =
                "the server does not answer (no connection within the one-second per-byte "
                "time)";
        } else if (error != ECONNREFUSED) {
            reason = SystemReason(error);
        }
    }
    freeaddrinfo(found);
    return reason;
}

}  // namespace

bool IsUsbName(const std::string& port) {
    return port.size() == 4 && Lower(port.substr(0, 3)) == "usb" && port[3] >= '0' &&
           port[3] <= '9';
}

std::string ReaderPath(const std::string& port) {
    if (port.size() >= 4 && Lower(port.substr(0, 3)) == "usb" && port[3] >= '0' && port[3] <= '9') {
        return UsbDir() + "/" + kUsbNode + port[3];
    }
    if (IsComName(port))
        return std::string(kDeviceDir) + "/ttyS" +
               std::to_string(std::strtol(port.c_str() + 3, nullptr, 10) - 1);
    if (port.find('/') != std::string::npos) return port;  // a path or a server's address
    return std::string(kDeviceDir) + "/" + port;
}

std::string WhyNotOpened(const std::string& port) {
    if (IsNetworkName(port)) return WhyNetworkNotOpened(port);
    const std::string path = ReaderPath(port);
    return IsUsbName(port.substr(0, 4)) ? WhyUsbNotOpened(path) : WhySerialNotOpened(path);
}

std::vector<PortEntry> PresentPorts() {
    std::vector<PortEntry> ports;
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(kDeviceDir, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = std::string(kDeviceDir) + "/" + name;
        const bool adapter = name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0;
        if (adapter || (name.rfind("ttyS", 0) == 0 && HasUart(path))) {
            ports.push_back({path, path, "serial"});
        }
    }
    const std::string dir = UsbDir();
    for (char n = '0'; n <= '9'; ++n) {
        const std::string path = dir + "/" + kUsbNode + n;
        if (std::filesystem::exists(path, ec))
            ports.push_back({std::string("usb") + n, path, "usb"});
    }
    return ports;
}

}  // namespace divor::cli
