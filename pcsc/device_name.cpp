#include "pcsc/device_name.h"

#include <cctype>

namespace divor::pcsc {
namespace {

constexpr int32_t kMaxBaud = 4000000;

// usb0 to usb9, the letters in any case.
bool IsUsbReader(std::string_view port) {
    if (port.size() != 4) return false;
    for (size_t i = 0; i < 3; ++i) {
        if (std::tolower(static_cast<unsigned char>(port[i])) != "usb"[i]) return false;
    }
    return port[3] >= '0' && port[3] <= '9';
}

std::optional<int32_t> Decimal(std::string_view text, int32_t max) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > max) return std::nullopt;
    return static_cast<int32_t>(value);
}

// A serial device server, "rfc2217://HOST:PORT" or "socket://HOST:PORT"
// (HOST may be [an IPv6 address]): the address ends at its port, and a
// further ":BAUD" is the rate. Returns the length of the address part.
std::optional<size_t> ServerAddressLength(std::string_view name) {
    size_t start = 0;
    for (std::string_view scheme : {"rfc2217://", "socket://"}) {
        if (name.size() < scheme.size()) continue;
        bool same = true;
        for (size_t i = 0; i < scheme.size(); ++i) {
            same = same && std::tolower(static_cast<unsigned char>(name[i])) == scheme[i];
        }
        if (same) start = scheme.size();
    }
    if (start == 0) return std::nullopt;
    size_t host_end = start;
    if (host_end < name.size() && name[host_end] == '[') {
        const size_t close = name.find(']', host_end);
        if (close == std::string_view::npos) return name.size();
        host_end = close;
    }
    const size_t port_colon = name.find(':', host_end);
    if (port_colon == std::string_view::npos) return name.size();
    const size_t baud_colon = name.find(':', port_colon + 1);
    return baud_colon == std::string_view::npos ? name.size() : baud_colon;
}

}  // namespace

std::optional<OpenArguments> ParseDeviceName(std::string_view name) {
    if (const std::optional<size_t> address = ServerAddressLength(name)) {
        if (*address == name.size()) return OpenArguments{std::string(name), kDefaultBaud};
        const std::optional<int32_t> baud = Decimal(name.substr(*address + 1), kMaxBaud);
        if (!baud || *baud == 0) return std::nullopt;
        return OpenArguments{std::string(name.substr(0, *address)), *baud};
    }
    const size_t colon = name.rfind(':');
    if (colon == std::string_view::npos) {
        if (name.empty()) return std::nullopt;
        return OpenArguments{std::string(name), kDefaultBaud};
    }
    const std::string_view port = name.substr(0, colon);
    const std::string_view value = name.substr(colon + 1);
    if (port.empty()) return std::nullopt;
    if (IsUsbReader(port)) {
        if (value != "0" && value != "1") return std::nullopt;
        return OpenArguments{std::string(port), value == "1" ? 1 : 0};
    }
    const std::optional<int32_t> baud = Decimal(value, kMaxBaud);
    if (!baud || *baud == 0) return std::nullopt;
    return OpenArguments{std::string(port), *baud};
}

OpenArguments ChannelPort(uint32_t channel) {
    return OpenArguments{"COM" + std::to_string(channel), kDefaultBaud};
}

}  // namespace divor::pcsc
