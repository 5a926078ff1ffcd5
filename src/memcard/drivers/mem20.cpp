// Type 20: serial flash card, 2048 pages of 264 bytes.
//
// The card has a chip select (aux line 5, active low), a serial clock (the
// I/O line), a data input (aux line 6) and a data output (aux line 7). A
// command is the chip select going low, an opcode and three address bytes
// clocked in most significant bit first, then data in or out, and the chip
// select going high, which starts internal operations such as a transfer or a
// program. The caller sees one linear byte space; the driver cuts it at page
// boundaries, reads in transfers of at most 88 bytes, and writes a page
// fragment by loading the page into a device buffer, programming the page
// through that buffer with the new bytes and reading the fragment back.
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

constexpr uint32_t kPages = 2048;
constexpr uint32_t kPageSize = 264;
constexpr uint32_t kCapacity = kPages * kPageSize;  // 540,672 bytes
constexpr uint32_t kReadChunk = 88;                 // data bytes per read transfer
constexpr size_t kWriteChunk = 16;                  // data bytes per write script

// Device opcodes.
constexpr uint8_t kOpPageRead = 0x52;
constexpr uint8_t kOpStatusRead = 0x57;
constexpr uint8_t kOpToBuffer1 = 0x53;
constexpr uint8_t kOpToBuffer2 = 0x55;
constexpr uint8_t kOpProgramThroughBuffer1 = 0x82;
constexpr uint8_t kOpProgramThroughBuffer2 = 0x85;
// Opcodes the page command accepts: transfers, compares, rewrites and
// buffer-to-page programs, each with an address and no data.
constexpr uint8_t kPageOpcodes[] = {0x53, 0x55, 0x58, 0x59, 0x60, 0x61, 0x83, 0x86, 0x88, 0x89};

// Status register: density bits and the bit below them as the chip sets them.
constexpr uint8_t kStatusMask = 0x38;
constexpr uint8_t kStatusExpected = 0x18;

// ---- script rows (I/O = serial clock, aux 5 = chip select, 6 = data in, 7 = data out)

constexpr uint8_t kSelect[] = {0x00, 0x01, 0x45};
// Eight bits on data-in, each clocked in by a rising clock; the value follows.
constexpr uint8_t kShiftIn[] = {0x3A, 0x04, 0x16, 0x52, 0x42};
// Outputs on, the card reset and selected anew.
constexpr uint8_t kResetPrologue[] = {0x03, 0x04, 0x72, 0x73, 0x75, 0x76, 0x04,
                                      0x05, 0x45, 0x43, 0x55, 0x53, 0x45};
// 32 clocks over the don't-care bits of a page read.
constexpr uint8_t kDontCare[] = {0xF9, 0x02, 0x52, 0x42};
// Four bytes out: clock, then sample the data output.
constexpr uint8_t kShiftOut4[] = {0xFA, 0x03, 0x52, 0x42, 0x07};
constexpr uint8_t kDeselectClose[] = {0x00, 0x01, 0x55, 0x78, 0x01, 0x07};
// Status read: clock high, select, clock low; eight bits sampled while high.
constexpr uint8_t kStatusPrologue[] = {0x02, 0x03, 0x52, 0x45, 0x42};
constexpr uint8_t kShiftOutStatus[] = {0x3A, 0x03, 0x52, 0x07, 0x42};
// Page command end: deselect (the operation starts), one byte sampled.
constexpr uint8_t kDeselectSample[] = {0x00, 0x01, 0x55, 0xB8, 0x01, 0x07};
constexpr uint8_t kCloseFlash[] = {0x78, 0x01, 0x07};
// Page-read data: two bits per unit, clock then sample.
constexpr uint8_t kReadUnit[] = {0x52, 0x42, 0x07, 0x52, 0x42, 0x07};
constexpr uint8_t kDeselectCloseIo[] = {0x00, 0x01, 0x55, 0x78, 0x01, 0x02};
// End of a page write: deselect (programming starts) and wait.
constexpr uint8_t kProgramEnd[] = {0x78, 0x01, 0x07, 0x01, 0x02, 0x55, 0xE3};
// Chip select high: whatever command was under way ends there.
constexpr uint8_t kDeselect[] = {0x00, 0x01, 0x55};
// 1 ms before a status read that waits for the ready bit.
constexpr uint8_t kReadyWait[] = {0x00, 0x01, 0xC1};
constexpr uint8_t kReady = 0x80;  // status bit 7: no internal operation under way
constexpr int kReadyPolls = 32;   // more than the longest program time, in 1 ms steps

Script& ShiftIn(Script& s, uint8_t value) {
    return s.Add(kShiftIn).Add(ReverseBits(value));
}

// Opcode and the three address bytes of (page, offset).
Script& Command(Script& s, uint8_t opcode, uint32_t page, uint32_t offset) {
    ShiftIn(s, opcode);
    ShiftIn(s, static_cast<uint8_t>((page >> 7) & 0x0F));
    ShiftIn(s, static_cast<uint8_t>((page << 1) | (offset >> 8)));
    return ShiftIn(s, static_cast<uint8_t>(offset));
}

// The status read script, after `wait` (a time-only group, or nothing).
Script StatusRead(std::span<const uint8_t> wait) {
    Script s;
    s.Add(wait).Add(kStatusPrologue);
    ShiftIn(s, kOpStatusRead).Add(kShiftOutStatus).Add(kDeselectClose);
    return s;
}

uint16_t ReadStatus(CardOperation& r, std::span<const uint8_t> wait, uint8_t& status) {
    const Answer a = Send(r, StatusRead(wait));
    if (!a.Is(1)) return a.Failure(kSwFailed);
    status = ReverseBits(a.data[0]);
    return kSwOk;
}

// Waits for the ready bit: the chip executes no command but the status read
// while a transfer or a program runs.
uint16_t AwaitReady(CardOperation& r) {
    for (int poll = 0; poll < kReadyPolls; ++poll) {
        uint8_t status = 0;
        if (const uint16_t sw = ReadStatus(r, kReadyWait, status); sw != kSwOk) return sw;
        if ((status & kReady) != 0) return kSwOk;
    }
    return kSwFailed;
}

// The family's recovery. A failed exchange, or an earlier user of the
// reader, may have left the chip selected in the middle of a page read or a
// page write, where it would take the next command's bits as more of the
// same (a selection needs chip select to fall); chip select high ends that.
// An internal operation the chip is busy with cannot be cut short: the
// status read at the start of every read and write waits for it. Its answer
// does not matter.
void Recover(CardOperation& r) {
    Send(r, Script{}.Add(kDeselect).Add(kCloseFlash));
}

// A page operation has two address parts, so its start check is its own;
// length and end are checked within the page, in the common order.
uint16_t CheckPageRange(uint32_t page, uint32_t offset, uint32_t len) {
    if (page >= kPages || offset >= kPageSize) return kSwBadAddress;
    if (len == 0 || len > kPageSize) return kSwBadLength;
    if (offset + len > kPageSize) return kSwPastEnd;
    return kSwOk;
}

// The whole card as one byte range; a length of 0 does nothing.
uint16_t CheckLinearRange(uint32_t addr, uint32_t len) {
    return CheckRange(static_cast<int32_t>(addr), static_cast<int32_t>(len),
                      AreaLimits{.size = kCapacity, .min_len = 0});
}

// Cuts [addr, addr + len) at page boundaries and runs `op(page, offset, n,
// done)` on each piece, `done` being the bytes covered before it.
template <typename PageOp>
uint16_t EachPage(uint32_t addr, uint32_t len, PageOp op) {
    const uint32_t first = addr / kPageSize;
    const uint32_t end = (addr + len) / kPageSize;
    const uint32_t offset = addr % kPageSize;
    if (end == first) return op(first, offset, len, 0);

    uint32_t done = kPageSize - offset;
    if (const uint16_t sw = op(first, offset, done, 0); sw != kSwOk) return sw;
    for (uint32_t page = first + 1; page < end; ++page) {
        if (const uint16_t sw = op(page, 0, kPageSize, done); sw != kSwOk) return sw;
        done += kPageSize;
    }
    if (const uint32_t tail = addr + len - end * kPageSize; tail > 0) {
        return op(end, 0, tail, done);
    }
    return kSwOk;
}

// The status register, which must show this chip.
uint16_t MEM20_Status(CardOperation& r, uint8_t& status) {
    uint8_t value = 0;
    if (const uint16_t sw = ReadStatus(r, {}, value); sw != kSwOk) return sw;
    if ((value & kStatusMask) != kStatusExpected) return kSwFailed;
    status = value;
    return kSwOk;
}

// A linear read or write: the range, the status read (and, should the chip
// still be busy, its ready bit awaited), then the pages.
template <typename PageOp>
uint16_t ForEachPage(CardOperation& r, uint32_t addr, uint32_t len, PageOp op) {
    if (const uint16_t sw = CheckLinearRange(addr, len); sw != kSwOk) return sw;
    uint8_t status = 0;
    if (const uint16_t sw = MEM20_Status(r, status); sw != kSwOk) return sw;
    if ((status & kReady) == 0) {
        if (const uint16_t sw = AwaitReady(r); sw != kSwOk) return sw;
    }
    return EachPage(addr, len, op);
}

}  // namespace

// Reads the first four bytes of page 0 as the answer to reset, then asks for
// the status: a card that answers it as this chip does is taken as one.
uint16_t MEM20_Reset(CardOperation& r, uint8_t& resp_len, uint8_t* resp) {
    Script s;
    s.Add(kResetPrologue);
    Command(s, kOpPageRead, 0, 0).Add(kDontCare).Add(kShiftOut4).Add(kDeselectClose);
    const Answer a = Send(r, s);
    if (!a.Is(4)) return a.Failure(kSwFailed);
    for (size_t i = 0; i < 4; ++i) resp[i] = ReverseBits(a.data[i]);
    resp_len = 4;
    uint8_t status = 0;
    const uint16_t sw = MEM20_Status(r, status);
    return sw == kSwOk || sw == kSwLinkFailure ? sw : kSwFailed;
}

uint16_t MEM20_PageCommand(CardOperation& r, int32_t page, uint8_t code) {
    if (std::find(std::begin(kPageOpcodes), std::end(kPageOpcodes), code) ==
        std::end(kPageOpcodes)) {
        return kSwFailed;  // an operation the chip does not have
    }
    if (page < 0 || page >= static_cast<int32_t>(kPages)) return kSwBadAddress;
    Script s;
    s.Add(kSelect);
    Command(s, code, static_cast<uint32_t>(page), 0).Add(kDeselectSample);
    const Answer a = Send(r, s);
    return a.Is(1) ? kSwOk : a.Failure(kSwFailed);
}

uint16_t MEM20_ReadPage(CardOperation& r, uint32_t page, uint32_t offset, uint32_t len,
                        uint8_t* buf) {
    if (const uint16_t sw = CheckPageRange(page, offset, len); sw != kSwOk) return sw;
    while (len > 0) {
        const uint32_t n = std::min(len, kReadChunk);
        Script address;
        address.Add(kSelect);
        Command(address, kOpPageRead, page, offset).Add(kDontCare).Add(kCloseFlash);
        if (const uint16_t sw = Sent(Send(r, address)); sw != kSwOk) return sw;

        Script data;
        AddSampleGroups(data, n, kReadUnit).Add(kDeselectCloseIo);
        const Answer a = Send(r, data);
        if (!a.Is(n)) return a.Failure(kSwFailed);
        for (uint32_t i = 0; i < n; ++i) buf[i] = ReverseBits(a.data[i]);
        buf += n;
        offset += n;
        len -= n;
    }
    return kSwOk;
}

uint16_t MEM20_WritePage(CardOperation& r, uint8_t buffer, uint32_t page, uint32_t offset,
                         uint32_t len, const uint8_t* data) {
    if (const uint16_t sw = CheckPageRange(page, offset, len); sw != kSwOk) return sw;
    const auto page_number = static_cast<int32_t>(page);
    // Each transfer is waited for: a command sent while it runs would not be
    // executed.
    if (MEM20_PageCommand(r, page_number, kOpToBuffer1) == kSwLinkFailure) return kSwLinkFailure;
    if (const uint16_t sw = AwaitReady(r); sw != kSwOk) return sw;

    uint8_t program = 0;
    uint8_t transfer = 0;
    if (buffer == 1) {
        program = kOpProgramThroughBuffer1;
        transfer = kOpToBuffer1;
    } else if (buffer == 2) {
        program = kOpProgramThroughBuffer2;
        transfer = kOpToBuffer2;
    } else {
        return kSwFailed;
    }
    if (const uint16_t sw = MEM20_PageCommand(r, page_number, transfer); sw != kSwOk) return sw;
    if (const uint16_t sw = AwaitReady(r); sw != kSwOk) return sw;

    Script address;
    address.Add(kSelect);
    Command(address, program, page, offset).Add(kCloseFlash);
    if (const uint16_t sw = Sent(Send(r, address)); sw != kSwOk) return sw;

    const std::span<const uint8_t> bytes(data, len);
    size_t at = 0;
    for (; len - at >= kWriteChunk; at += kWriteChunk) {
        Script s;
        for (uint8_t b : bytes.subspan(at, kWriteChunk)) ShiftIn(s, b);
        if (const uint16_t sw = Sent(Send(r, s.Add(kCloseFlash))); sw != kSwOk) return sw;
    }
    Script last;
    for (uint8_t b : bytes.subspan(at)) ShiftIn(last, b);
    if (const uint16_t sw = Sent(Send(r, last.Add(kProgramEnd))); sw != kSwOk) return sw;

    std::array<uint8_t, kPageSize> back{};
    if (const uint16_t sw = MEM20_ReadPage(r, page, offset, len, back.data()); sw != kSwOk) {
        return sw;
    }
    return std::equal(bytes.begin(), bytes.end(), back.begin()) ? kSwOk : kSwNotWritten;
}

namespace {

uint16_t MEM20_Read(CardOperation& r, int32_t address, int32_t length, uint8_t* buf) {
    const auto addr = static_cast<uint32_t>(address);
    const auto len = static_cast<uint32_t>(length);
    return ForEachPage(r, addr, len,
                       [&](uint32_t page, uint32_t offset, uint32_t n, uint32_t done) {
                           return MEM20_ReadPage(r, page, offset, n, buf + done);
                       });
}

uint16_t MEM20_Write(CardOperation& r, int32_t address, int32_t length, const uint8_t* data) {
    const auto addr = static_cast<uint32_t>(address);
    const auto len = static_cast<uint32_t>(length);
    return ForEachPage(r, addr, len,
                       [&](uint32_t page, uint32_t offset, uint32_t n, uint32_t done) {
                           return MEM20_WritePage(r, 1, page, offset, n, data + done);
                       });
}

}  // namespace

const CardDriver kMem20Driver{
    .read = MEM20_Read,
    .write = MEM20_Write,
    .reset = MEM20_Reset,
    .recover = Recover,
    .recover_when_unknown = true,
};

namespace {
// No answer to reset of its own: detection finds it by its own reset.
constexpr FamilyType kTypes[] = {{
    .code = DIVOR_CARD_SERIAL_FLASH,
    .name = "serial flash 528 KiB",
    .driver = &kMem20Driver,
    .bytes = 540672,
    .page = 264,
    .sim_card = "flash45db041",
    .storage = {.served = true, .own_atr = true},
}};
}  // namespace

extern const CardFamily kSerialFlashFamily{.name = "serial flash, 2048 pages of 264 bytes",
                                           .types = kTypes};

}  // namespace divor
