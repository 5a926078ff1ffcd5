#include <atomic>
#include <cstring>

#include "common/secret_scope.h"
#include "common/wipe.h"
#include "link/links.h"

namespace divor {
namespace {

constexpr int kRequestLimit = 100;  // write and read requests per sending
constexpr int kBusySendings = 4;
constexpr size_t kReadSize = 260;  // the largest answer packet

std::atomic<uint32_t> g_answer_limit_ms{kUsbAnswerLimitMs};

bool WritePacket(ReaderHandle& reader, const uint8_t* packet, size_t len) {
    for (int request = 0; request < kRequestLimit; ++request) {
        if (platform::WriteUsb(reader.OsHandle, packet, len) > 0) return true;
    }
    return false;
}

// Reads the answer packet; 0 when none came. A read that waited out the
// answer time leaves the answer owed: it is dropped when it comes.
long ReadPacket(ReaderHandle& reader, uint8_t* buf, size_t room) {
    const uint32_t limit = g_answer_limit_ms.load(std::memory_order_relaxed);
    for (int request = 0; request < kRequestLimit; ++request) {
        std::memset(buf, 0, room);
        const long got = platform::ReadUsb(reader.OsHandle, buf, room, limit);
        if (got > 0) return got;
        if (got == platform::kUsbTimedOut) {
            reader.Late = AbandonedAnswer{true, platform::TickMs()};
            break;
        }
    }
    return 0;
}

// Before a command goes out, the answer the link stopped waiting for earlier
// is taken off the device and dropped: the device keeps packets apart and
// answers in order, so the first packet with bytes is that answer. It is
// awaited until one answer time after the read that gave up; a reader that
// has not sent it by then has lost it.
void DropLateAnswer(ReaderHandle& reader) {
    if (!reader.Late.owed) return;
    const uint32_t limit = g_answer_limit_ms.load(std::memory_order_relaxed);
    uint8_t scratch[kReadSize + 1];
    for (int request = 0; request < kRequestLimit; ++request) {
        const uint32_t waited = platform::TickMs() - reader.Late.since_ms;
        const uint32_t left = waited >= limit ? 0 : limit - waited;
        const long got = platform::ReadUsb(reader.OsHandle, scratch, sizeof scratch, left);
        if (got > 0 || got < 0) break;  // the late answer, or a device gone wrong
    }
    reader.Late.owed = false;
}

}  // namespace

void SetUsbAnswerLimit(uint32_t ms) {
    g_answer_limit_ms.store(ms, std::memory_order_relaxed);
}

namespace {

uint16_t ExchangePackets(ReaderHandle& reader, const uint8_t* packet, size_t packet_len,
                         uint8_t* answer, size_t answer_room, uint8_t& resp_len, uint8_t* resp) {
    uint16_t sw = kSwLinkFailure;
    for (int sending = 1; sending <= kBusySendings; ++sending) {
        resp_len = 0;
        if (!WritePacket(reader, packet, packet_len)) return kSwLinkFailure;
        const long n = ReadPacket(reader, answer, answer_room);
        // Fewer than five bytes leave no room for header and status word
        // together, and a packet longer than the largest answer is damaged:
        // both are link failures.
        if (n < 5 || static_cast<size_t>(n) > kReadSize) return kSwLinkFailure;
        const auto count = static_cast<size_t>(n);
        std::memcpy(resp, answer + 3, count - 5);
        resp_len = static_cast<uint8_t>(count - 5);
        sw = static_cast<uint16_t>(answer[count - 2] << 8 | answer[count - 1]);
        if (sw != kSwBusy) break;
    }
    return sw;
}

}  // namespace

uint16_t UsbExchange(ReaderHandle& reader, uint8_t len, const uint8_t* cmd, uint8_t& resp_len,
                     uint8_t* resp) {
    // The packet is built before anything is answered: the answer may be
    // written over the command.
    uint8_t packet[3 + 255];
    packet[0] = reader.Nad;
    packet[1] = 0x00;
    packet[2] = len;
    if (len > 0) std::memcpy(packet + 3, cmd, len);
    const size_t packet_len = static_cast<size_t>(len) + 3;

    DropLateAnswer(reader);
    // One byte more than the largest packet shows a packet that was cut.
    uint8_t answer[kReadSize + 1];
    const uint16_t sw =
        ExchangePackets(reader, packet, packet_len, answer, sizeof answer, resp_len, resp);
    if (SecretScope::Active()) {
        WipeObject(packet);
        WipeObject(answer);
    }
    return sw;
}

}  // namespace divor
