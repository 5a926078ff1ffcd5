#include "pcsc/driver_log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "src/apdu/secret_apdu.h"

namespace divor::pcsc {

unsigned LogMaskFrom(const char* value) {
    if (value == nullptr || value[0] == '\0') return kLogDefault;
    char* end = nullptr;
    const unsigned long mask = std::strtoul(value, &end, 0);
    if (*end != '\0' || mask > 0xFF) return kLogDefault;
    return static_cast<unsigned>(mask);
}

namespace {

std::atomic<unsigned>& Mask() {
    static std::atomic<unsigned> mask{LogMaskFrom(std::getenv("DIVOR_IFD_LOG_LEVEL"))};
    return mask;
}

}  // namespace

unsigned LogMask() {
    return Mask().load(std::memory_order_relaxed);
}

void SetLogMask(unsigned mask) {
    Mask().store(mask, std::memory_order_relaxed);
}

bool Logging(unsigned level) {
    return (LogMask() & level) != 0;
}

void Log(unsigned level, const char* what, const char* detail) {
    if (!Logging(level)) return;
    std::fprintf(stderr, "ifd-divor: %s%s%s\n", what, detail[0] != '\0' ? ": " : "", detail);
}

std::string WireLine(bool command, std::span<const uint8_t> bytes, bool secret) {
    // What stays readable: a command's header and length byte, an answer's status word.
    const size_t shown_head = command ? std::min<size_t>(bytes.size(), 5) : 0;
    const size_t shown_tail = command ? 0 : std::min<size_t>(bytes.size(), 2);
    std::string line = command ? ">" : "<";
    char hex[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        const bool clear = !secret || i < shown_head || i >= bytes.size() - shown_tail;
        if (clear) {
            std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
            line += hex;
        } else {
            line += " **";
        }
    }
    return line;
}

bool SecretExchange(std::span<const uint8_t> apdu, bool card_has_codes) {
    return card_has_codes || apdu::CarriesSecret(apdu);
}

}  // namespace divor::pcsc
