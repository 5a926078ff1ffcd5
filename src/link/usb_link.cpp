// The USB link: one packet NAD PCB LEN data each way, on the reader's USB
// device.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>

#include "common/wipe.h"
#include "link/links.h"
#include "platform/platform.h"
#include "reader/reader_commands.h"

namespace divor {
namespace {

// An answer the link stopped waiting for. The reader still owes it, and the
// packet it comes in belongs to no later command.
struct AbandonedAnswer {
    bool owed = false;
    uint32_t since_ms = 0;  // tick of the read that gave up
    uint32_t limit_ms = 0;  // the answer time it was awaited with
};

class UsbDevice final : public LinkState {
  public:
    ~UsbDevice() override {
        if (OsHandle.valid()) platform::ClosePort(OsHandle);
    }
    platform::OsPort OsHandle;
    AbandonedAnswer Late;
    uint8_t Packet[3 + 255] = {};
    uint8_t Answer[260 + 1] = {};
};

constexpr int kRequestLimit = 100;  // write and read requests per sending
constexpr int kBusySendings = 4;
constexpr size_t kReadSize = 260;  // the largest answer packet

std::atomic<uint32_t> g_answer_limit_ms{kUsbAnswerLimitMs};

bool WritePacket(UsbDevice& reader, const uint8_t* packet, size_t len) {
    for (int request = 0; request < kRequestLimit; ++request) {
        if (platform::WriteUsb(reader.OsHandle, packet, len) > 0) return true;
    }
    return false;
}

// The answer time of a command: a card's, or the reader's short one for a
// command the reader answers itself.
uint32_t AnswerLimit(const ReaderCommand& cmd) {
    const uint32_t limit = g_answer_limit_ms.load(std::memory_order_relaxed);
    return cmd.reader_answers ? std::min(limit, kUsbReaderAnswerLimitMs) : limit;
}

// Reads the answer packet; 0 when none came. A read that waited out the
// answer time leaves the answer owed: it is dropped when it comes.
long ReadPacket(UsbDevice& reader, uint32_t limit, uint8_t* buf, size_t room) {
    for (int request = 0; request < kRequestLimit; ++request) {
        std::memset(buf, 0, room);
        const long got = platform::ReadUsb(reader.OsHandle, buf, room, limit);
        if (got > 0) return got;
        if (got == platform::kUsbTimedOut) {
            reader.Late = AbandonedAnswer{true, platform::TickMs(), limit};
            break;
        }
    }
    return 0;
}

// Before a command goes out, the answer the link stopped waiting for earlier
// is taken off the device and dropped: the device keeps packets apart and
// answers in order, so the first packet with bytes is that answer. It is
// awaited until one answer time (its own) after the read that gave up; a
// reader that has not sent it by then has lost it. The next command waits
// for it no longer than its own answer time: false when the answer is still
// owed after that, and nothing may be sent.
bool DropLateAnswer(UsbDevice& reader, uint32_t budget_ms) {
    if (!reader.Late.owed) return true;
    const uint32_t start = platform::TickMs();
    uint8_t scratch[kReadSize + 1];
    for (int request = 0; request < kRequestLimit; ++request) {
        const uint32_t now = platform::TickMs();
        const uint32_t waited = now - reader.Late.since_ms;
        const uint32_t left = waited >= reader.Late.limit_ms ? 0 : reader.Late.limit_ms - waited;
        const uint32_t spent = now - start;
        const uint32_t budget = spent >= budget_ms ? 0 : budget_ms - spent;
        const long got =
            platform::ReadUsb(reader.OsHandle, scratch, sizeof scratch, std::min(left, budget));
        if (got == platform::kUsbTimedOut) {
            if (left > budget) return false;  // still owed when this command's time is over
            break;                            // lost
        }
        if (got != 0) break;  // the late answer, or a device gone wrong
    }
    reader.Late.owed = false;
    return true;
}

}  // namespace

void SetUsbAnswerLimit(uint32_t ms) {
    g_answer_limit_ms.store(ms, std::memory_order_relaxed);
}

namespace {

uint16_t ExchangePackets(UsbDevice& reader, uint32_t limit, const uint8_t* packet,
                         size_t packet_len, uint8_t* answer, size_t answer_room, uint8_t& resp_len,
                         uint8_t* resp) {
    uint16_t sw = kSwLinkFailure;
    for (int sending = 1; sending <= kBusySendings; ++sending) {
        resp_len = 0;
        if (!WritePacket(reader, packet, packet_len)) return kSwLinkFailure;
        const long n = ReadPacket(reader, limit, answer, answer_room);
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

uint16_t Exchange(LinkState& link, uint8_t nad, const ReaderCommand& cmd, uint8_t& resp_len,
                  uint8_t* resp) {
    auto& device = static_cast<UsbDevice&>(link);
    uint8_t* packet = device.Packet;
    packet[0] = nad;
    packet[1] = 0x00;
    packet[2] = cmd.len;
    if (cmd.len > 0) std::memcpy(packet + 3, cmd.bytes, cmd.len);
    const size_t packet_len = static_cast<size_t>(cmd.len) + 3;

    const uint32_t limit = AnswerLimit(cmd);
    resp_len = 0;
    if (!DropLateAnswer(device, limit)) return kSwLinkFailure;
    // One byte more than the largest packet shows a packet that was cut.
    return ExchangePackets(device, limit, packet, packet_len, device.Answer, sizeof device.Answer,
                           resp_len, resp);
}

void Purge(LinkState& link) {
    platform::PurgePort(static_cast<UsbDevice&>(link).OsHandle);
}

bool Close(LinkState& link) {
    auto& device = static_cast<UsbDevice&>(link);
    const platform::OsPort port = device.OsHandle;
    device.OsHandle = platform::OsPort{};
    return platform::ClosePort(port);
}

void Wipe(LinkState& link) {
    auto& device = static_cast<UsbDevice&>(link);
    WipeObject(device.Packet);
    WipeObject(device.Answer);
}

bool TakesUsbName(const char* port) {
    const char usb[] = "usb";
    for (size_t i = 0; i < 3; ++i) {
        if (port[i] == '\0') return false;
        if (std::tolower(static_cast<unsigned char>(port[i])) != usb[i]) return false;
    }
    return true;
}

// The fourth character is the device number; characters after it are
// ignored, so "usb12" opens device 1. CT_open's parameter 1 opens the device
// shared. The device must answer the version command before it counts as
// open.
std::unique_ptr<LinkState> Open(const char* port, int32_t share_flag) {
    const char digit = port[3];
    if (digit < '0' || digit > '9') return nullptr;
    // The state comes first, so that the device it opens is closed with it
    // on every failure after.
    auto device = std::make_unique<UsbDevice>();
    device->OsHandle = platform::OpenUsbDevice(digit - '0', share_flag == 1);
    if (!device->OsHandle.valid()) return nullptr;
    uint8_t resp_len = 0;
    uint8_t resp[255];
    // The probe is a command the reader answers itself: a silent device
    // fails the opening in the reader's answer time, not in a card's.
    const ReaderCommand version =
        ClassifyCommand(sizeof kVersionCommand, kVersionCommand, CommandSource::kReader);
    if (Exchange(*device, kDefaultNad, version, resp_len, resp) != kSwOk) return nullptr;
    return device;
}

}  // namespace

const Link kUsbLink = {"usb", TakesUsbName, Open, Exchange, Purge, Close, Wipe};

}  // namespace divor
