// Type 21: AT88SC1608-class cards.
//
// Eight user zones of 256 bytes and a configuration zone of 128 bytes, with
// the control byte at configuration address 0x80. A user zone is selected
// first (set user zone) and then read or written with the user-zone
// commands; the configuration zone has commands of its own. The card keeps
// its selected zone between scripts and calls.
//
// The card speaks a two-wire protocol, most significant bit first: a start
// condition (I/O falling while CLK is high), a command byte, an address or
// data bytes, each byte followed by a ninth clock in which the receiver
// acknowledges by holding I/O low, and a stop condition (I/O rising while CLK
// is high), which starts a write cycle after a write. Every value goes into
// a script bit reversed, and every data byte read comes back bit reversed;
// acknowledge bytes and attempts counters are taken as they come.
//
// Page writes hold up to 8 bytes and never cross a multiple of 8. Writes to
// a user zone need its write password presented; a wrong password costs a bit
// of its attempts counter, a right one restores the counter.
//
// A card can be left inside a transfer: putting out data that nobody clocks
// any more, or taking the bytes of a write or a password. The row's recovery
// ends either without letting it take effect; it runs after a failed
// operation and before the first one after the reader was opened or the type
// set. Passwords, the authentication's random and host answer, and the
// configuration bytes that hold the passwords travel as secret exchanges.
//
// Contact operations: 50 / 40 CLK high / low, 52 / 42 I/O high / low,
// 72 / 73 I/O / RST driven by the reader, 62 I/O released to the card, 53 / 43
// RST high / low, 12 I/O from the group's data, 02 I/O sampled, 81 10 us,
// C5 5 ms, E3 30 ms.
#include "memcard/drivers/at1608.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/status_words.h"
#include "common/wipe.h"
#include "divor.h"
#include "link/guard.h"
#include "memcard/drivers/at1608_cipher.h"
#include "memcard/drivers/drivers.h"
#include "memcard/script.h"

namespace divor {
namespace {

constexpr uint32_t kZoneSize = 256;
constexpr uint32_t kUserZones = 8;
constexpr uint32_t kConfigurationZone = 8;  // zone number of the configuration zone
constexpr uint32_t kCardSize = kUserZones * kZoneSize + 128;  // 2176
constexpr uint32_t kPageSize = 8;
constexpr size_t kAuthBlock = 8;

// Card command bytes, bit reversed as they go into the scripts.
constexpr uint8_t kWriteUserZone = 0x0D;         // B0
constexpr uint8_t kReadUserZone = 0x8D;          // B1
constexpr uint8_t kSetUserZone = 0x4D;           // B2
constexpr uint8_t kVerifyPassword = 0xCD;        // B3
constexpr uint8_t kWriteConfiguration = 0x2D;    // B4
constexpr uint8_t kReadConfiguration = 0xAD;     // B5
constexpr uint8_t kInitAuthentication = 0x6D;    // B6
constexpr uint8_t kVerifyAuthentication = 0xED;  // B7

// Configuration addresses.
constexpr uint8_t kControlByteReversed = 0x01;  // 0x80
constexpr uint8_t kAuthCounter = 0x20;
constexpr uint8_t kCardValue = 40;

constexpr uint8_t kAcknowledged = 0x00;
constexpr uint8_t kCounterFull = 0xFF;
constexpr uint8_t kAttemptsWhenFull = 8;

// ---- script pieces

// Opening sequences: a stop and a start condition, with CLK low at the end.
// Zone reads and writes and the password scripts:
constexpr uint8_t kOpenTransfer[] = {0x05, 0x06, 0x72, 0x50, 0x52, 0x81, 0x42, 0x40};
// Zone selection and the authentication commands:
constexpr uint8_t kOpenSelect[] = {0x07, 0x08, 0x72, 0x50, 0x81, 0x52, 0x81, 0x42, 0x81, 0x40};
// The control byte:
constexpr uint8_t kOpenControl[] = {0x05, 0x06, 0x72, 0x42, 0x50, 0x52, 0x42, 0x40};

// Eight bits of the following byte on I/O, each taken by a CLK pulse.
constexpr uint8_t kSendByte[] = {0x3A, 0x04, 0x12, 0x50, 0x40};
// I/O released, its acknowledge sampled with CLK low, the ninth clock, I/O
// driven again.
constexpr uint8_t kAckBeforeNinthClock[] = {0x00, 0x01, 0x62, 0x38, 0x01, 0x02,
                                            0x02, 0x03, 0x50, 0x40, 0x72};
// I/O released and the ninth clock raised, or the other way round; the
// acknowledge is then sampled with CLK high.
constexpr uint8_t kReleaseThenClockHigh[] = {0x01, 0x02, 0x62, 0x50};
constexpr uint8_t kClockHighThenRelease[] = {0x01, 0x02, 0x50, 0x62};
constexpr uint8_t kSampleAck[] = {0x38, 0x01, 0x02};
constexpr uint8_t kSampleAckSettled[] = {0xB8, 0x01, 0x02};
constexpr uint8_t kClockLowThenDrive[] = {0x01, 0x02, 0x40, 0x72};
constexpr uint8_t kClockLow[] = {0x00, 0x01, 0x40};
// The ninth clock with I/O released and its acknowledge not looked at; I/O
// driven again, or left to the card, which starts putting out data.
constexpr uint8_t kNinthClockThenDrive[] = {0x03, 0x04, 0x62, 0x50, 0x40, 0x72};
constexpr uint8_t kNinthClockThenListen[] = {0x02, 0x03, 0x62, 0x50, 0x40};
// A stop condition.
constexpr uint8_t kStop[] = {0x03, 0x04, 0x42, 0x50, 0x52, 0x40};
// A stop condition and the card's write cycle: 30 ms or 5 ms of waiting
// before CLK goes low, or 30 ms after it.
constexpr uint8_t kStopWriteCycle30[] = {0x06, 0x07, 0x40, 0x72, 0x42, 0x50, 0x52, 0xE3, 0x40};
constexpr uint8_t kStopWriteCycle5[] = {0x06, 0x07, 0x40, 0x72, 0x42, 0x50, 0x52, 0xC5, 0x40};
constexpr uint8_t kStopThenWriteCycle30[] = {0x06, 0x07, 0x40, 0x72, 0x42, 0x50, 0x52, 0x40, 0xE3};
// The end of the initialize-authentication transfer: a stop, 5 ms.
constexpr uint8_t kInitEnd[] = {0x05, 0x06, 0x72, 0x42, 0x50, 0x52, 0xC5, 0x40};

// Receiving a byte the card puts out: eight bits sampled before each rising
// CLK edge, or with CLK high.
constexpr uint8_t kReceiveByte[] = {0x3A, 0x03, 0x02, 0x50, 0x40};
constexpr uint8_t kReceiveByteClockHigh[] = {0x3A, 0x03, 0x50, 0x02, 0x40};
// The reader's acknowledge: more bytes follow; I/O released to the card.
constexpr uint8_t kAckByReader[] = {0x04, 0x05, 0x72, 0x42, 0x50, 0x40, 0x62};
// No acknowledge from the reader, then a stop: the last byte.
constexpr uint8_t kNoAckThenStop[] = {0x07, 0x08, 0x72, 0x52, 0x50, 0x40, 0x42, 0x50, 0x52, 0x40};

// The recovery. CLK low and I/O released, then nine clocks: a card putting
// out data ends its output at the ninth, which the reader does not
// acknowledge. Then a start and a stop: a card taking a transfer drops it at
// the start, so a cut page write or password presentation never takes
// effect, and the stop after a start asks for nothing. The card may hold I/O
// low for an acknowledge through the first start, so all of it runs twice.
constexpr uint8_t kClockLowThenRelease[] = {0x01, 0x02, 0x40, 0x62};
constexpr uint8_t kNineClocks[] = {0x41, 0x02, 0x50, 0x40};
constexpr uint8_t kStartThenStop[] = {0x04, 0x05, 0x52, 0x50, 0x42, 0x52, 0x40};
constexpr int kRecoveryRounds = 2;

// The reset: RST high with a clock pulse, then the 32 bits of the answer.
constexpr uint8_t kResetPulse[] = {0x06, 0x07, 0x62, 0x73, 0x40, 0x53, 0x50, 0x40, 0x43};
constexpr uint8_t kReceive4Bytes[] = {0xFA, 0x03, 0x02, 0x50, 0x40};

// ---- the scripts

Script RecoveryScript() {
    Script s;
    for (int i = 0; i < kRecoveryRounds; ++i) {
        s.Add(kClockLowThenRelease).Add(kNineClocks).Add(kStartThenStop);
    }
    return s.Close();
}

Script& SendByte(Script& s, uint8_t value) {
    return s.Add(kSendByte).Add(value);
}

Script ResetScript() {
    return Script{}.Add(kResetPulse).Add(kReceive4Bytes).Close();
}

// Set user zone Z: command and zone, each acknowledged, then a stop.
Script SetZoneScript(uint8_t zone) {
    Script s;
    s.Add(kOpenSelect);
    SendByte(s, kSetUserZone).Add(kAckBeforeNinthClock);
    SendByte(s, ReverseBits(static_cast<uint8_t>(zone & 7))).Add(kAckBeforeNinthClock);
    return s.Add(kStop).Close();
}

// The command C and address A of a read; the command's acknowledge is the
// answer, and the card puts out data from the ninth clock of A on.
Script ReadAddressScript(uint8_t command, uint8_t address) {
    Script s;
    s.Add(kOpenTransfer);
    SendByte(s, command).Add(kReleaseThenClockHigh).Add(kSampleAck).Add(kClockLowThenDrive);
    SendByte(s, ReverseBits(address)).Add(kNinthClockThenListen);
    return s.Close();
}

// k bytes (1 to 8) of the card's output; `last` ends the transfer after them.
Script ReceiveScript(uint32_t k, bool last) {
    Script s;
    for (uint32_t i = 1; i < k; ++i) s.Add(kReceiveByte).Add(kAckByReader);
    s.Add(kReceiveByte)
        .Add(last ? std::span<const uint8_t>(kNoAckThenStop)
                  : std::span<const uint8_t>(kAckByReader));
    return s.Close();
}

Script WriteAddressScript(uint8_t command, uint8_t address) {
    Script s;
    s.Add(kOpenTransfer);
    SendByte(s, command).Add(kReleaseThenClockHigh).Add(kSampleAck).Add(kClockLowThenDrive);
    SendByte(s, ReverseBits(address)).Add(kNinthClockThenDrive);
    return s.Close();
}

// The page's data bytes; the acknowledge of the last one is the answer, and
// its stop starts the write cycle.
Script WriteDataScript(std::span<const uint8_t> page) {
    Script s;
    for (size_t i = 0; i + 1 < page.size(); ++i) {
        SendByte(s, ReverseBits(page[i])).Add(kNinthClockThenDrive);
    }
    SendByte(s, ReverseBits(page.back()));
    s.Add(kReleaseThenClockHigh).Add(kSampleAckSettled).Add(kStopWriteCycle30);
    return s;
}

// The password presentation; the acknowledge of the last password byte is
// the answer.
Script VerifyPasswordScript(uint8_t index, const uint8_t* password) {
    Script s;
    s.Add(kOpenTransfer);
    SendByte(s, kVerifyPassword).Add(kClockHighThenRelease).Add(kSampleAck).Add(kClockLowThenDrive);
    SendByte(s, ReverseBits(static_cast<uint8_t>(index & 0x0F))).Add(kNinthClockThenDrive);
    SendByte(s, ReverseBits(password[0])).Add(kNinthClockThenDrive);
    SendByte(s, ReverseBits(password[1])).Add(kNinthClockThenDrive);
    SendByte(s, ReverseBits(password[2]));
    s.Add(kClockHighThenRelease).Add(kSampleAck).Add(kStopThenWriteCycle30);
    s.Close();
    return s;
}

// Reads one configuration byte: the command's acknowledge, then the byte.
Script CounterReadScript(uint8_t address) {
    Script s;
    s.Add(kOpenTransfer);
    SendByte(s, kReadConfiguration)
        .Add(kReleaseThenClockHigh)
        .Add(kSampleAck)
        .Add(kClockLowThenDrive);
    SendByte(s, ReverseBits(address)).Add(kNinthClockThenListen);
    s.Add(kReceiveByteClockHigh).Add(kNoAckThenStop);
    return s.Close();
}

// The control byte: both acknowledges, then the byte.
Script ControlReadScript() {
    Script s;
    s.Add(kOpenControl);
    SendByte(s, kReadConfiguration)
        .Add(kReleaseThenClockHigh)
        .Add(kSampleAck)
        .Add(kClockLowThenDrive);
    SendByte(s, kControlByteReversed).Add(kReleaseThenClockHigh).Add(kSampleAck).Add(kClockLow);
    s.Add(kReceiveByteClockHigh).Add(kNoAckThenStop);
    return s.Close();
}

// A configuration write at 0x80 without data: the card changes its control
// byte in the write cycle after the stop.
Script ControlWriteScript() {
    Script s;
    s.Add(kOpenControl);
    SendByte(s, kWriteConfiguration)
        .Add(kReleaseThenClockHigh)
        .Add(kSampleAck)
        .Add(kClockLowThenDrive);
    SendByte(s, kControlByteReversed).Add(kReleaseThenClockHigh).Add(kSampleAck);
    s.Add(kStopWriteCycle5);
    return s.Close();
}

// The command byte of an authentication step, acknowledged; the transfer
// stays open for its data.
Script AuthHeaderScript(uint8_t command) {
    Script s;
    s.Add(kOpenSelect);
    SendByte(s, command).Add(kAckBeforeNinthClock);
    return s.Close();
}

Script AuthByteScript(uint8_t value) {
    Script s;
    SendByte(s, ReverseBits(value)).Add(kAckBeforeNinthClock);
    return s.Close();
}

Script InitEndScript() {
    return Script{}.Add(kInitEnd).Close();
}

// The 8 bytes of the host answer; the acknowledge of the last is the answer.
Script AuthAnswerScript(std::span<const uint8_t, kAuthBlock> answer) {
    Script s;
    for (size_t i = 0; i + 1 < answer.size(); ++i) {
        SendByte(s, ReverseBits(answer[i])).Add(kNinthClockThenDrive);
    }
    SendByte(s, ReverseBits(answer.back()));
    s.Add(kReleaseThenClockHigh).Add(kSampleAckSettled).Add(kStopWriteCycle5);
    return s;
}

// ---- steps

// Brings a card left inside a transfer back to idle; its answer does not
// matter.
void Recover(CardOperation& r) {
    Send(r, RecoveryScript());
}

// The password sets lie from configuration address 0x40 on (reads past
// 0x7F wrap back into them): a zone script that reads or writes there
// carries password bytes.
constexpr uint32_t kPasswordSets = 0x40;
bool HoldsPasswords(bool configuration, uint32_t address, uint32_t length) {
    return configuration && address + length > kPasswordSets;
}
Answer SendZoneScript(CardOperation& r, const Script& script, bool secret) {
    return secret ? r.SendSecret(script) : Send(r, script);
}

// A zone transfer met an answer it cannot use: the card may still be inside
// the transfer, whatever status the whole-card operation makes of this one.
uint16_t TransferBroken(CardOperation& r, const Answer& a) {
    r.LeftInTransfer();
    return a.Failure(kSwFailed);
}

uint8_t PasswordCounterAddress(uint8_t index) {
    index &= 0x0F;
    return static_cast<uint8_t>(index < 8 ? 64 + 8 * index : 8 * index + 4);
}

// An attempts counter: FF is full (8 attempts), otherwise its bits are
// counted.
uint16_t CounterVerdict(uint8_t counter, uint8_t& attempts) {
    if (counter == kCounterFull) {
        attempts = kAttemptsWhenFull;
        return kSwOk;
    }
    attempts = static_cast<uint8_t>(std::popcount(counter));
    return WrongCode(attempts);
}

// Reads an attempts counter at a configuration address.
uint16_t ReadCounter(CardOperation& r, uint8_t address, uint8_t& attempts) {
    const Answer a = Send(r, CounterReadScript(address));
    if (!a.Is(2)) return a.Failure(kSwFailed);
    if (a.data[0] != kAcknowledged) return kSwCommandNotAcknowledged;
    return CounterVerdict(a.data[1], attempts);
}

enum class PageKind { kFirst, kWhole, kLast };

// The status of a page write that failed in a step, by page kind.
uint16_t AddressRefused(PageKind kind) {
    return kind == PageKind::kWhole ? kSwFailed : kSwCommandNotAcknowledged;
}
uint16_t DataRefused(PageKind kind) {
    return kind == PageKind::kLast ? kSwWriteRefused : kSwFailed;
}

uint16_t WritePage(CardOperation& r, uint8_t address, std::span<const uint8_t> page,
                   bool configuration, PageKind kind) {
    const Answer at =
        Send(r, WriteAddressScript(configuration ? kWriteConfiguration : kWriteUserZone, address));
    if (!at.Is(1)) return TransferBroken(r, at);
    if (at.data[0] != kAcknowledged) return AddressRefused(kind);

    const bool secret = HoldsPasswords(configuration, address, static_cast<uint32_t>(page.size()));
    const Answer data = SendZoneScript(r, WriteDataScript(page), secret);
    if (!data.Is(1)) return TransferBroken(r, data);
    if (data.data[0] != kAcknowledged) return DataRefused(kind);

    std::array<uint8_t, kPageSize> back{};
    if (const uint16_t sw = AT1608_ReadZone(r, address, static_cast<int32_t>(page.size()),
                                            back.data(), configuration);
        sw != kSwOk) {
        return sw;
    }
    return std::equal(page.begin(), page.end(), back.begin()) ? kSwOk : kSwNotWritten;
}

// ---- the zone split of whole-card reads and writes

enum class SegmentRole {
    kOnly,    // the range lies in one zone
    kFirst,   // from the start address to the end of its zone
    kMiddle,  // a whole zone strictly between the first and the last
    kRest,    // from address 0 of the last zone
};

struct Segment {
    uint32_t zone;
    uint8_t address;  // inside the zone
    uint32_t length;
    uint32_t offset;  // into the caller's buffer
    SegmentRole role;
};

struct ZoneSplit {
    std::array<Segment, kUserZones + 1> segments{};
    size_t count = 0;
    uint32_t span = 0;  // zones from the first to that of the first byte after the range
};

// The range (checked already) cut at zone boundaries. The zone of the first
// byte after the range counts in the span, so a range that ends on the last
// byte of a zone spans two zones with nothing left for the second.
ZoneSplit SplitByZone(uint32_t address, uint32_t length) {
    ZoneSplit split;
    const uint32_t first = address / kZoneSize;
    const uint32_t last = (address + length) / kZoneSize;
    split.span = last - first + 1;
    auto add = [&](uint32_t zone, uint32_t at, uint32_t n, uint32_t offset, SegmentRole role) {
        split.segments[split.count++] = {zone, static_cast<uint8_t>(at), n, offset, role};
    };
    if (split.span == 1) {
        add(first, address % kZoneSize, length, 0, SegmentRole::kOnly);
        return split;
    }
    const uint32_t head = kZoneSize - address % kZoneSize;
    add(first, address % kZoneSize, head, 0, SegmentRole::kFirst);
    uint32_t done = head;
    for (uint32_t zone = first + 1; zone < last; ++zone, done += kZoneSize) {
        add(zone, 0, kZoneSize, done, SegmentRole::kMiddle);
    }
    if (done < length) add(last, 0, length - done, done, SegmentRole::kRest);
    return split;
}

// What a failed zone read answers in a whole-card read: 0x6281 while the
// data read so far lies in the first zone of a range over at most two
// zones, 0x6282 otherwise.
uint16_t ReadFailure(const Segment& segment, uint32_t span) {
    const bool early =
        segment.role == SegmentRole::kOnly || (segment.role == SegmentRole::kFirst && span == 2);
    return early ? kSwPartRead : kSwPastEnd;
}

// A user zone is selected before each of its segments; the configuration
// zone needs no selection.
uint16_t SelectFor(CardOperation& r, const Segment& segment) {
    return segment.zone == kConfigurationZone ? kSwOk : AT1608_SetZone(r, segment.zone);
}

// ---- the row's operations

uint16_t RowRead(CardOperation& r, int32_t addr, int32_t len, uint8_t* out) {
    return AT1608_Read(r, static_cast<uint32_t>(addr), len, out);
}

uint16_t RowWrite(CardOperation& r, int32_t addr, int32_t len, const uint8_t* in) {
    return AT1608_Write(r, static_cast<uint32_t>(addr), len, in);
}

uint16_t RowWriteControl(CardOperation& r, int32_t, int32_t, const uint8_t*) {
    return AT1608_WriteControl(r);
}

uint16_t RowReset(CardOperation& r, uint8_t& resp_len, uint8_t* resp) {
    return AT1608_Reset(r, resp_len, resp);
}

// The selector's low four bits are 3; its high four bits are the index.
uint16_t RowVerify(CardOperation& r, const CodeSlot&, uint8_t selector, const uint8_t* code,
                   uint8_t& remaining) {
    return AT1608_VerifyPassword(r, static_cast<uint8_t>(selector >> 4), code, remaining);
}

constexpr CodeSlot kPasswords[] = {{.selector = 0x03,
                                    .selector_mask = 0x0F,
                                    .code_address = 0,
                                    .length = 3,
                                    .max_attempts = kAttemptsWhenFull,
                                    .default_code = true,
                                    .verify = RowVerify,
                                    .guards = "the zone access password N opens"}};
constexpr uint16_t kAtrIds[] = {0x2CAA};

// The seed, the cipher's results and the working copies of the inputs,
// wiped however the authentication ends.
struct AuthSecrets {
    std::array<uint8_t, kAuthBlock> random{};
    std::array<uint8_t, kAuthBlock> seed{};
    std::array<uint8_t, kAuthBlock> card_value{};
    std::array<uint8_t, kAuthBlock> host_answer{};
    std::array<uint8_t, kAuthBlock> expected{};

    AuthSecrets() = default;
    AuthSecrets(const AuthSecrets&) = delete;
    AuthSecrets& operator=(const AuthSecrets&) = delete;
    ~AuthSecrets() { WipeObject(*this); }
};

}  // namespace

uint16_t AT1608_Reset(CardOperation& r, uint8_t& resp_len, uint8_t* resp) {
    const Answer a = Send(r, ResetScript());
    if (!a.Is(4)) return a.Failure(kSwFailed);
    std::copy_n(a.data.begin(), 4, resp);
    resp_len = 4;
    return kSwOk;
}

uint16_t AT1608_SetZone(CardOperation& r, uint32_t zone) {
    const Answer a = Send(r, SetZoneScript(static_cast<uint8_t>(zone & 7)));
    if (!a.Is(2)) return a.Failure(kSwFailed);
    const bool taken = a.data[0] == kAcknowledged && a.data[1] == kAcknowledged;
    return taken ? kSwOk : kSwFailed;
}

uint16_t AT1608_ReadZone(CardOperation& r, uint32_t address, int32_t length, uint8_t* buf,
                         bool configuration) {
    // The zone's own limits: at most 256 bytes, not past address 255.
    if (length < 1 || length > static_cast<int32_t>(kZoneSize)) return kSwBadLength;
    const auto n = static_cast<uint32_t>(length);
    const auto at = static_cast<uint8_t>(address & 0xFF);
    if (at + n > kZoneSize) return kSwPastEnd;

    const Answer ack =
        Send(r, ReadAddressScript(configuration ? kReadConfiguration : kReadUserZone, at));
    if (!ack.Is(1)) return TransferBroken(r, ack);
    if (ack.data[0] != kAcknowledged) return kSwCommandNotAcknowledged;

    // Scripts of 8 bytes, then one that ends the transfer with 1 to 8.
    for (uint32_t done = 0; done < n;) {
        const uint32_t k = std::min(kPageSize, n - done);
        const bool last = done + k == n;
        const bool secret = HoldsPasswords(configuration, at + done, k);
        const Answer a = SendZoneScript(r, ReceiveScript(k, last), secret);
        if (!a.Is(k)) return TransferBroken(r, a);
        for (uint32_t i = 0; i < k; ++i) buf[done + i] = ReverseBits(a.data[i]);
        done += k;
    }
    return kSwOk;
}

uint16_t AT1608_WriteZone(CardOperation& r, uint32_t address, int32_t length, const uint8_t* data,
                          bool configuration) {
    if (length < 1 || length > static_cast<int32_t>(kZoneSize)) return kSwBadLength;
    const auto n = static_cast<uint32_t>(length);
    const uint32_t start = address & 0xFF;
    if (start + n > kZoneSize) return kSwPastEnd;

    for (uint32_t done = 0; done < n;) {
        const uint32_t at = start + done;
        const uint32_t room = kPageSize - at % kPageSize;
        const uint32_t k = std::min(room, n - done);
        const PageKind kind = at % kPageSize != 0 && done == 0 ? PageKind::kFirst
                              : k == kPageSize                 ? PageKind::kWhole
                                                               : PageKind::kLast;
        if (const uint16_t sw =
                WritePage(r, static_cast<uint8_t>(at), {data + done, k}, configuration, kind);
            sw != kSwOk) {
            return sw;
        }
        done += k;
    }
    return kSwOk;
}

uint16_t AT1608_Read(CardOperation& r, uint32_t address, int32_t length, uint8_t* buf) {
    if (const uint16_t sw = CheckRange(static_cast<int32_t>(address), length, {kCardSize});
        sw != kSwOk) {
        return sw;
    }
    const ZoneSplit split = SplitByZone(address, static_cast<uint32_t>(length));
    for (size_t i = 0; i < split.count; ++i) {
        const Segment& seg = split.segments[i];
        if (const uint16_t sw = SelectFor(r, seg); sw != kSwOk) return sw;
        if (const uint16_t sw = AT1608_ReadZone(r, seg.address, static_cast<int32_t>(seg.length),
                                                buf + seg.offset, seg.zone == kConfigurationZone);
            sw != kSwOk) {
            return sw == kSwLinkFailure ? sw : ReadFailure(seg, split.span);
        }
    }
    return kSwOk;
}

uint16_t AT1608_Write(CardOperation& r, uint32_t address, int32_t length, const uint8_t* data) {
    if (const uint16_t sw = CheckRange(static_cast<int32_t>(address), length, {kCardSize});
        sw != kSwOk) {
        return sw;
    }
    const ZoneSplit split = SplitByZone(address, static_cast<uint32_t>(length));
    for (size_t i = 0; i < split.count; ++i) {
        const Segment& seg = split.segments[i];
        if (const uint16_t sw = SelectFor(r, seg); sw != kSwOk) return sw;
        if (const uint16_t sw = AT1608_WriteZone(r, seg.address, static_cast<int32_t>(seg.length),
                                                 data + seg.offset, seg.zone == kConfigurationZone);
            sw != kSwOk) {
            const bool as_is = seg.role == SegmentRole::kMiddle || sw == kSwLinkFailure;
            return as_is ? sw : kSwNotWritten;
        }
    }
    return kSwOk;
}

uint16_t AT1608_VerifyPassword(CardOperation& r, uint8_t index, const uint8_t* password,
                               uint8_t& attempts) {
    const Answer a = r.SendSecret(VerifyPasswordScript(index, password));
    if (!a.Is(2)) return a.Failure(kSwFailed);
    if (a.data[0] != kAcknowledged || a.data[1] != kAcknowledged) return kSwCommandNotAcknowledged;
    return ReadCounter(r, PasswordCounterAddress(index), attempts);
}

uint16_t AT1608_ReadControl(CardOperation& r, uint8_t& control) {
    const Answer a = Send(r, ControlReadScript());
    if (!a.Is(3)) return a.Failure(kSwFailed);
    if (a.data[0] != kAcknowledged || a.data[1] != kAcknowledged) return kSwFailed;
    control = ReverseBits(a.data[2]);
    return kSwOk;
}

uint16_t AT1608_WriteControl(CardOperation& r) {
    uint8_t before = 0;
    if (const uint16_t sw = AT1608_ReadControl(r, before); sw != kSwOk) return sw;
    if (before == 0) return kSwNoAttempts;

    const Answer a = Send(r, ControlWriteScript());
    if (!a.Is(2)) return a.Failure(kSwFailed);
    if (a.data[0] != kAcknowledged || a.data[1] != kAcknowledged) return kSwFailed;

    uint8_t after = 0;
    if (const uint16_t sw = AT1608_ReadControl(r, after); sw != kSwOk) return sw;
    return after != before ? kSwOk : kSwNotWritten;
}

uint16_t AT1608_InitAuth(CardOperation& r, const uint8_t* random) {
    if (const Answer a = Send(r, AuthHeaderScript(kInitAuthentication)); !a.IsByte(kAcknowledged)) {
        return a.Failure(kSwFailed);
    }
    for (size_t i = 0; i < kAuthBlock; ++i) {
        if (const Answer a = r.SendSecret(AuthByteScript(random[i])); !a.IsByte(kAcknowledged)) {
            return a.Failure(kSwFailed);
        }
    }
    return Sent(Send(r, InitEndScript()));  // the card answers nothing that counts here
}

uint16_t AT1608_VerifyAuth(CardOperation& r, const uint8_t* host_answer, uint8_t& attempts) {
    if (const Answer a = Send(r, AuthHeaderScript(kVerifyAuthentication));
        !a.IsByte(kAcknowledged)) {
        return a.Failure(kSwFailed);
    }
    const Answer a = r.SendSecret(
        AuthAnswerScript(std::span<const uint8_t, kAuthBlock>(host_answer, kAuthBlock)));
    if (!a.Is(1)) return a.Failure(kSwFailed);
    if (a.data[0] != kAcknowledged) return kSwCommandNotAcknowledged;
    return ReadCounter(r, kAuthCounter, attempts);
}

// Authenticates host and card: the card value is read, the cipher gives the
// host answer and the card value to expect, the card takes the random and
// the host answer, and the card value it holds afterwards must be the one
// expected.
uint16_t AT1608_Auth(CardOperation& r, const uint8_t* random, const uint8_t* seed) {
    AuthSecrets secrets;
    std::copy_n(random, kAuthBlock, secrets.random.begin());
    std::copy_n(seed, kAuthBlock, secrets.seed.begin());

    if (const uint16_t sw =
            AT1608_ReadZone(r, kCardValue, kAuthBlock, secrets.card_value.data(), true);
        sw != kSwOk) {
        return sw;
    }
    AT1608_Cipher(secrets.card_value.data(), secrets.random.data(), secrets.seed.data(),
                  secrets.host_answer.data(), secrets.expected.data());
    WipeObject(secrets.seed);

    if (const uint16_t sw = AT1608_InitAuth(r, secrets.random.data()); sw != kSwOk) return sw;
    uint8_t attempts = 0;
    if (const uint16_t sw = AT1608_VerifyAuth(r, secrets.host_answer.data(), attempts);
        sw != kSwOk) {
        return sw;
    }
    // A read the card refused leaves the old card value in place, which then
    // differs; only a link failure ends the authentication without a verdict.
    if (AT1608_ReadZone(r, kCardValue, kAuthBlock, secrets.card_value.data(), true) ==
        kSwLinkFailure) {
        return kSwLinkFailure;
    }
    return secrets.card_value == secrets.expected ? kSwOk : kSwOkUnchanged;
}

const CardDriver kAt1608Driver{
    .read = RowRead,
    .write = RowWrite,
    .write_protected = RowWriteControl,
    .write_protected_buffer = BufferUse::kUnused,
    .wrong_code_selector = kSwBadSelector,
    .reset = RowReset,
    .recover = Recover,
    .recover_when_unknown = true,
};

namespace {
constexpr FamilyType kTypes[] = {{
    .code = DIVOR_CARD_AT88SC1608,
    .name = "AT88SC1608-class",
    .driver = &kAt1608Driver,
    .bytes = kCardSize,
    .page = 8,
    .codes = kPasswords,
    .atr_ids = kAtrIds,
    .sim_card = "at88sc1608",
    .storage = {.served = true, .bus = 0x0D, .own_atr = true, .authentication = true},
}};
}  // namespace

extern const CardFamily kAt1608Family{.name = "AT88SC1608-class", .types = kTypes};

}  // namespace divor

// The card type in the handle is not looked at; an unknown or closed handle
// finds no reader to answer, which shows as 0x6FF0 without any traffic.
extern "C" DIVOR_API int32_t DIVOR_CALL AT1608_Auth(int32_t handle, const uint8_t* random,
                                                    const uint8_t* seed) {
    using namespace divor;
    return GuardedCall<int32_t>(handle, kSwFailed, [&](ReaderHandle& reader) -> int32_t {
        if (random == nullptr || seed == nullptr) return kSwLinkFailure;
        return RunCardOperation(reader, &kAt1608Driver, [&](CardOperation& op) {
            return divor::AT1608_Auth(op, random, seed);
        });
    });
}
