#include <cstring>

#include "link/links.h"

namespace divor {
namespace {

constexpr int kRequestLimit = 100;  // write and read requests per sending
constexpr int kBusySendings = 4;
constexpr size_t kReadSize = 260;

bool WritePacket(ReaderHandle& reader, const uint8_t* packet, size_t len) {
    for (int request = 0; request < kRequestLimit; ++request) {
        if (platform::WriteUsb(reader.OsHandle, packet, len) > 0) return true;
    }
    return false;
}

long ReadPacket(ReaderHandle& reader, uint8_t* buf) {
    for (int request = 0; request < kRequestLimit; ++request) {
        std::memset(buf, 0, kReadSize);
        const long got = platform::ReadUsb(reader.OsHandle, buf, kReadSize);
        if (got > 0) return got;
        if (got == platform::kUsbTimedOut) break;
    }
    return 0;
}

}  // namespace

uint16_t UsbExchange(ReaderHandle& reader, uint8_t len, const uint8_t* cmd, uint8_t& resp_len,
                     uint8_t* resp) {
    uint8_t packet[3 + 255];
    packet[0] = reader.Nad;
    packet[1] = 0x00;
    packet[2] = len;
    std::memcpy(packet + 3, cmd, len);
    const size_t packet_len = static_cast<size_t>(len) + 3;

    uint8_t answer[kReadSize];
    uint16_t sw = kSwLinkFailure;
    for (int sending = 1; sending <= kBusySendings; ++sending) {
        if (!WritePacket(reader, packet, packet_len)) return kSwLinkFailure;
        const long n = ReadPacket(reader, answer);
        // Fewer than five bytes leave no room for header and status word
        // together; such an answer is a link failure.
        if (n < 5) return kSwLinkFailure;
        const auto count = static_cast<size_t>(n);
        resp_len = static_cast<uint8_t>(count - 5);
        std::memcpy(resp, answer + 3, count - 5);
        sw = static_cast<uint16_t>(answer[count - 2] << 8 | answer[count - 1]);
        if (sw != kSwBusy) break;
    }
    return sw;
}

}  // namespace divor
