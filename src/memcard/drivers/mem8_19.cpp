// Types 8 and 19: two-wire serial EEPROM cards.
//
// SCL is the card's CLK contact, SDA its I/O contact. Both chips speak the
// same bus protocol: a start condition, the device-select byte (1010 bbb R/W),
// the word address, a repeated start and the device-select byte for reading,
// then data bytes acknowledged by whoever receives them, and a stop. They
// differ in how the address is carried (24C16-class: three block bits in the
// device select and one word-address byte; 24C64-class: fixed device select
// and two word-address bytes) and in a few status words; those differences are
// the `Chip` rows below, the protocol is written once.
//
// The reader sends data bits least significant first and the chips want the
// most significant bit first, so every value byte goes into a script through
// ReverseBits and every received byte comes out through it.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "divor.h"
#include "memcard/drivers/drivers.h"
#include "memcard/script.h"

namespace divor {
namespace {

using Row = std::span<const uint8_t>;

// ---- script rows (contact operations; CLK = SCL, I/O = SDA)

// Outputs on, start condition (SDA falls while SCL is high), SCL low.
constexpr uint8_t kOpening[] = {0x01, 0x02, 0x70, 0x72, 0x03, 0x04, 0x52, 0x50, 0x42, 0x40};
// Repeated start before the device select for reading.
constexpr uint8_t kRepeatedStart[] = {0x03, 0x04, 0x52, 0x50, 0x42, 0x40};
// Eight bits on SDA, each clocked by an SCL pulse; the value byte follows.
constexpr uint8_t kSendByte[] = {0x3A, 0x04, 0x12, 0x50, 0x40};
// Ninth clock with SDA released, the acknowledge sampled into one answer byte.
constexpr uint8_t kAckSampled[] = {0x01, 0x02, 0x62, 0x50, 0x38, 0x01,
                                   0x02, 0x01, 0x02, 0x40, 0x72};
// The same, with SDA's latch set high before the sample (24C64-class read).
constexpr uint8_t kAckSampledLatchHigh[] = {0x02, 0x03, 0x62, 0x50, 0x52, 0x38,
                                            0x01, 0x02, 0x01, 0x02, 0x40, 0x72};
// Ninth clock with SDA released, acknowledge not looked at.
constexpr uint8_t kAckClocked[] = {0x03, 0x04, 0x62, 0x50, 0x40, 0x72};
// Ninth clock after the read device select; SDA stays released for the data.
constexpr uint8_t kAckBeforeData[] = {0x02, 0x03, 0x62, 0x50, 0x40};
// One byte received, acknowledged by the reader (SDA low on the ninth clock).
constexpr uint8_t kReceiveAck[] = {0x3A, 0x03, 0x50, 0x02, 0x40, 0x04,
                                   0x05, 0x72, 0x42, 0x50, 0x40, 0x62};
// The last byte received: no acknowledge, then a stop condition.
constexpr uint8_t kReceiveLast[] = {0x3A, 0x03, 0x50, 0x02, 0x40, 0x06, 0x07,
                                    0x72, 0x52, 0x50, 0x40, 0x42, 0x50, 0x52};
// The fourth answer-to-reset byte: no acknowledge, stop.
constexpr uint8_t kReceiveLastOfReset[] = {0x3A, 0x03, 0x50, 0x02, 0x40, 0x03, 0x04, 0x72,
                                           0x52, 0x50, 0x40, 0x02, 0x03, 0x42, 0x50, 0x52};
// Contact set-up before the reset reads.
constexpr uint8_t kResetSetup[] = {0x80, 0xFF, 0x00, 0x00, 0x07, 0x01,
                                   0x02, 0x71, 0x41, 0x78, 0x01, 0x02};
constexpr uint8_t kReleaseSda[] = {0x00, 0x01, 0x62};

// Bus recovery: ten times SCL low, SDA released, SCL high, then SDA low and
// high again while SCL is high, a start and a stop condition. A card that is
// sending holds SDA low for at most eight data bits and lets it go for the
// acknowledge, which it then sees missing; a card taking bytes lets it go
// after its acknowledge. The first pass with SDA free ends the transfer: the
// start abandons a page write before the stop could start its cycle, and
// the stop leaves the bus idle. Passes after that change nothing.
constexpr uint8_t kRecoverBus[] = {0x4C, 0x05, 0x40, 0x62, 0x50, 0x42, 0x52};
// The longest write cycle of these chips, for a write whose stop went in.
constexpr uint8_t kWriteCycleWait[] = {0x00, 0x01, 0xCA};  // 10 ms

// Acknowledge polling after a write: start, the write select, the
// acknowledge sampled into one answer byte, stop, 2 ms; while its write
// cycle runs the chip does not acknowledge its select.
constexpr uint8_t kStop[] = {0x02, 0x03, 0x42, 0x50, 0x52};
constexpr uint8_t kPollWait[] = {0x00, 0x01, 0xC2};  // 2 ms
constexpr size_t kPolls = 7;                         // the first at once, the last after 12 ms

// Last data byte of a write: ninth clock, acknowledge sampled, stop. The two
// chips' scripts sample it with different groups.
constexpr uint8_t kWriteTail8[] = {0x01, 0x02, 0x62, 0x50, 0xB8, 0x01, 0x02,
                                   0x04, 0x05, 0x40, 0x72, 0x42, 0x50, 0x52};
constexpr uint8_t kWriteTail19[] = {0x01, 0x02, 0x62, 0x50, 0x38, 0x01, 0x02, 0x04, 0x05,
                                    0x40, 0x72, 0x42, 0x50, 0x52, 0x78, 0x01, 0x02};

// Reset address commands: memory byte 0 addressed for reading.
constexpr uint8_t kResetOpening8[] = {0x01, 0x02, 0x70, 0x72, 0x04, 0x05,
                                      0x50, 0x42, 0x52, 0x42, 0x40};
constexpr uint8_t kResetOpening19[] = {0x05, 0x06, 0x72, 0x42, 0x50, 0x52, 0x42, 0x40};
constexpr uint8_t kResetAckBeforeData8[] = {0x01, 0x02, 0x62, 0x50, 0x38,
                                            0x01, 0x02, 0x00, 0x01, 0x40};

constexpr uint8_t kSelectWrite = 0xA0;
constexpr uint8_t kSelectRead = 0xA1;
constexpr size_t kSegment = 8;  // write and read unit

// What tells the two chips apart.
struct Chip {
    uint32_t capacity;
    size_t address_bytes;        // word-address bytes; the address bits above go into the select
    Row select_ack_in_read;      // after the write select of the read address command
    Row write_tail;              // after the last data byte
    uint16_t sw_read_not_acked;  // read: the card did not acknowledge its select
    uint16_t sw_short_chunk;     // read: a chunk answered short (see ReadChip)
    uint16_t sw_write_bad_length;
    // Reset address command: its opening, and whether every acknowledge is
    // sampled (24C16-class) or only the first (24C64-class).
    Row reset_opening;
    bool reset_samples_all_acks;
    bool reset_releases_sda_first;  // the four-byte read starts by releasing SDA
};

constexpr Chip k24C16{.capacity = 2048,
                      .address_bytes = 1,
                      .select_ack_in_read = kAckSampled,
                      .write_tail = kWriteTail8,
                      .sw_read_not_acked = kSwFailed,
                      .sw_short_chunk = kSwPartRead,
                      .sw_write_bad_length = kSwBadLength,
                      .reset_opening = kResetOpening8,
                      .reset_samples_all_acks = true,
                      .reset_releases_sda_first = true};

constexpr Chip k24C64{.capacity = 8192,
                      .address_bytes = 2,
                      .select_ack_in_read = kAckSampledLatchHigh,
                      .write_tail = kWriteTail19,
                      .sw_read_not_acked = kSwNotAcknowledged,
                      .sw_short_chunk = kSwFailed,
                      .sw_write_bad_length = kSwLengthTooLong,
                      .reset_opening = kResetOpening19,
                      .reset_samples_all_acks = false,
                      .reset_releases_sda_first = false};

// The device-select values and word-address bytes for address `a`.
struct Addressing {
    uint8_t select_write;
    uint8_t select_read;
    std::array<uint8_t, 2> word{};
    size_t words;
};

Addressing AddressOf(const Chip& chip, uint32_t a) {
    Addressing out{};
    const auto block = static_cast<uint8_t>((a >> (8 * chip.address_bytes)) << 1);
    out.select_write = static_cast<uint8_t>(kSelectWrite | block);
    out.select_read = static_cast<uint8_t>(kSelectRead | block);
    out.words = chip.address_bytes;
    for (size_t i = 0; i < out.words; ++i) {
        out.word[i] = static_cast<uint8_t>(a >> (8 * (out.words - 1 - i)));
    }
    return out;
}

Script& SendByte(Script& s, uint8_t value) {
    return s.Add(kSendByte).Add(ReverseBits(value));
}

Script& SendWordAddress(Script& s, const Addressing& at) {
    for (size_t i = 0; i < at.words; ++i) SendByte(s, at.word[i]).Add(kAckClocked);
    return s;
}

// The common range checks; a bad length answers the chip's own status.
uint16_t CheckChipRange(const Chip& chip, uint32_t addr, uint32_t len, uint16_t sw_bad_length) {
    const uint16_t sw = CheckRange(static_cast<int32_t>(addr), static_cast<int32_t>(len),
                                   AreaLimits{.size = chip.capacity});
    return sw == kSwBadLength ? sw_bad_length : sw;
}

void TakeReversed(const Answer& a, size_t n, uint8_t* out) {
    for (size_t i = 0; i < n; ++i) out[i] = ReverseBits(a.data[i]);
}

// The family's recovery. A failed exchange, or an earlier user of the
// reader, may have left the card sending data (holding SDA low for its 0
// bits, so that no start condition gets through) or taking a write; the bus
// recovery ends either, and the wait lets a write cycle that was started
// run out. Its answer does not matter.
void Recover(CardOperation& r) {
    Send(r, Script{}.Add(kRecoverBus).Add(kWriteCycleWait).Close());
}

// ---- read: address command, then chunks of eight bytes

uint16_t ReadTransfer(CardOperation& r, const Chip& chip, uint32_t addr, uint32_t len,
                      uint8_t* buf) {
    const Addressing at = AddressOf(chip, addr);
    Script address;
    address.Add(kOpening);
    SendByte(address, at.select_write).Add(chip.select_ack_in_read);
    SendWordAddress(address, at).Add(kRepeatedStart);
    SendByte(address, at.select_read).Add(kAckBeforeData).Close();
    const Answer ack = Send(r, address);
    if (!ack.Is(1)) return ack.Failure(kSwFailed);
    if (ack.data[0] != 0x00) return chip.sw_read_not_acked;

    const size_t rest = len % kSegment;
    const size_t middle = rest == 0 ? len / kSegment - 1 : len / kSegment;
    const size_t last = rest == 0 ? kSegment : rest;

    Script chunk;
    for (size_t i = 0; i < kSegment; ++i) chunk.Add(kReceiveAck);
    chunk.Close();
    // A chunk answered short may leave the card sending: whatever the
    // status, the read fails as an operation does.
    for (size_t c = 0; c < middle; ++c) {
        const Answer a = Send(r, chunk);
        if (!a.Is(kSegment)) return r.Fail(a.Failure(rest == 0 ? kSwFailed : chip.sw_short_chunk));
        TakeReversed(a, kSegment, buf);
        buf += kSegment;
    }

    Script final_chunk;
    for (size_t i = 1; i < last; ++i) final_chunk.Add(kReceiveAck);
    final_chunk.Add(kReceiveLast).Close();
    const Answer a = Send(r, final_chunk);
    if (!a.Is(last)) return r.Fail(a.Failure(chip.sw_short_chunk));
    TakeReversed(a, last, buf);
    return kSwOk;
}

uint16_t ReadChip(CardOperation& r, const Chip& chip, uint32_t addr, uint32_t len, uint8_t* buf) {
    if (const uint16_t sw = CheckChipRange(chip, addr, len, kSwBadLength); sw != kSwOk) return sw;
    return ReadTransfer(r, chip, addr, len, buf);
}

// ---- write: segments that never cross a multiple of eight, each read back

// Waits for the write cycle that the data command's stop started: the chip
// acknowledges its select again once the cycle is over.
uint16_t AwaitWriteCycle(CardOperation& r, const Addressing& at) {
    Script poll;
    for (size_t i = 0; i < kPolls; ++i) {
        poll.Add(kRepeatedStart);
        SendByte(poll, at.select_write).Add(kAckSampled).Add(kStop).Add(kPollWait);
    }
    const Answer a = Send(r, poll.Close());
    if (!a.Is(kPolls)) return a.Failure(kSwFailed);
    const auto acks = std::span<const uint8_t>(a.data).first(kPolls);
    return std::find(acks.begin(), acks.end(), 0x00) != acks.end() ? kSwOk : kSwFailed;
}

uint16_t WriteSegments(CardOperation& r, const Chip& chip, uint32_t addr, uint32_t len,
                       const uint8_t* data) {
    while (len > 0) {
        const auto k = std::min<uint32_t>(kSegment - addr % kSegment, len);
        const Addressing at = AddressOf(chip, addr);

        Script open;
        open.Add(kOpening);
        SendByte(open, at.select_write).Add(kAckSampled);
        SendWordAddress(open, at).Close();
        if (const Answer a = Send(r, open); !a.IsByte(0x00)) return a.Failure(kSwFailed);

        Script bytes;
        for (uint32_t i = 0; i + 1 < k; ++i) SendByte(bytes, data[i]).Add(kAckClocked);
        SendByte(bytes, data[k - 1]).Add(chip.write_tail);
        if (const Answer a = Send(r, bytes); !a.IsByte(0x00)) return a.Failure(kSwFailed);
        if (const uint16_t sw = AwaitWriteCycle(r, at); sw != kSwOk) return sw;

        std::array<uint8_t, kSegment> back{};
        if (const uint16_t sw = ReadTransfer(r, chip, addr, k, back.data()); sw != kSwOk) return sw;
        if (!std::equal(data, data + k, back.begin())) return kSwNotWritten;

        addr += k;
        data += k;
        len -= k;
    }
    return kSwOk;
}

uint16_t WriteChip(CardOperation& r, const Chip& chip, uint32_t addr, uint32_t len,
                   const uint8_t* data) {
    if (const uint16_t sw = CheckChipRange(chip, addr, len, chip.sw_write_bad_length);
        sw != kSwOk) {
        return sw;
    }
    return WriteSegments(r, chip, addr, len, data);
}

// ---- reset: memory bytes 0 to 3 as the answer to reset

uint16_t ReadFirstBytes(CardOperation& r, const Chip& chip, uint8_t& resp_len, uint8_t* resp) {
    const Addressing at = AddressOf(chip, 0);
    Script address;
    address.Add(chip.reset_opening);
    SendByte(address, at.select_write).Add(kAckSampled);
    for (size_t i = 0; i < at.words; ++i) {
        SendByte(address, at.word[i])
            .Add(chip.reset_samples_all_acks ? Row{kAckSampled} : Row{kAckClocked});
    }
    address.Add(kRepeatedStart);
    SendByte(address, at.select_read)
        .Add(chip.reset_samples_all_acks ? Row{kResetAckBeforeData8} : Row{kAckBeforeData})
        .Close();
    const size_t acks = chip.reset_samples_all_acks ? 2 + at.words : 1;
    const Answer ack = Send(r, address);
    if (!ack.Is(acks)) return ack.Failure(kSwFailed);
    for (size_t i = 0; i < acks; ++i) {
        if (ack.data[i] != 0x00) return kSwFailed;
    }

    Script read;
    if (chip.reset_releases_sda_first) read.Add(kReleaseSda);
    for (int i = 0; i < 3; ++i) read.Add(kReceiveAck);
    read.Add(kReceiveLastOfReset).Close();
    const Answer a = Send(r, read);
    if (!a.Is(4)) return a.Failure(kSwFailed);
    TakeReversed(a, 4, resp);
    resp_len = 4;
    return kSwOk;
}

uint16_t ResetChip(CardOperation& r, const Chip& chip, uint8_t& resp_len, uint8_t* resp) {
    if (const uint16_t sw = Sent(SendCommand(r, kResetSetup)); sw != kSwOk) return sw;
    return ReadFirstBytes(r, chip, resp_len, resp);
}

uint16_t MEM8_Read(CardOperation& r, int32_t addr, int32_t len, uint8_t* buf) {
    return ReadChip(r, k24C16, static_cast<uint32_t>(addr), static_cast<uint32_t>(len), buf);
}

uint16_t MEM8_Write(CardOperation& r, int32_t addr, int32_t len, const uint8_t* data) {
    return WriteChip(r, k24C16, static_cast<uint32_t>(addr), static_cast<uint32_t>(len), data);
}

// The 24C16-class reset clears bit 1 of the contact register and insists on
// both register commands going through.
uint16_t MEM8_Reset(CardOperation& r, uint8_t& resp_len, uint8_t* resp) {
    const Answer v = RegisterRead(r, kRegContacts);
    if (v.sw != kSwOk) return v.sw;
    if (!v.Is(1)) return kSwFailed;  // a success without the byte: nothing sound to write back
    const Answer w = RegisterWrite(r, kRegContacts, static_cast<uint8_t>(v.data[0] & 0xFD));
    if (w.sw != kSwOk) return w.sw;
    return ResetChip(r, k24C16, resp_len, resp);
}

uint16_t MEM19_Read(CardOperation& r, int32_t addr, int32_t len, uint8_t* buf) {
    return ReadChip(r, k24C64, static_cast<uint32_t>(addr), static_cast<uint32_t>(len), buf);
}

uint16_t MEM19_Write(CardOperation& r, int32_t addr, int32_t len, const uint8_t* data) {
    return WriteChip(r, k24C64, static_cast<uint32_t>(addr), static_cast<uint32_t>(len), data);
}

// The 24C64-class reset sets the contact register as detection does; the
// register statuses are not looked at. Without a byte from the read there is
// no value to derive a setting from, so the register is left alone.
uint16_t MEM19_Reset(CardOperation& r, uint8_t& resp_len, uint8_t* resp) {
    const Answer v = RegisterRead(r, kRegContacts);
    if (v.LinkFailed()) return kSwLinkFailure;
    if (v.Is(1)) {
        const Answer w =
            RegisterWrite(r, kRegContacts, static_cast<uint8_t>((v.data[0] & 0x7C) | 0x01));
        if (w.LinkFailed()) return kSwLinkFailure;
    }
    return ResetChip(r, k24C64, resp_len, resp);
}

}  // namespace

const CardDriver kMem8Driver{
    .read = MEM8_Read,
    .write = MEM8_Write,
    .reset = MEM8_Reset,
    .recover = Recover,
    .recover_when_unknown = true,
};

const CardDriver kMem19Driver{
    .read = MEM19_Read,
    .write = MEM19_Write,
    .reset = MEM19_Reset,
    .recover = Recover,
    .recover_when_unknown = true,
};

namespace {
// Neither has an answer to reset of its own: detection finds them by the
// device select they acknowledge.
constexpr FamilyType kTypes[] = {
    {
        .code = DIVOR_CARD_EEPROM_2K,
        .name = "two-wire EEPROM 2 KiB",
        .driver = &kMem8Driver,
        .bytes = 2048,
        .page = 16,
        .sim_card = "eeprom24c16",
        .storage = {.served = true, .bus = 0x0D},
    },
    {
        .code = DIVOR_CARD_EEPROM_8K,
        .name = "two-wire EEPROM 8 KiB",
        .driver = &kMem19Driver,
        .bytes = 8192,
        .page = 32,
        .sim_card = "eeprom24c64",
        .storage = {.served = true, .bus = 0x0E},
    },
};
}  // namespace

extern const CardFamily kTwoWireEepromFamily{.name = "two-wire EEPROM", .types = kTypes};

}  // namespace divor
