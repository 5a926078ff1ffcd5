// Type 10: SLE4442-class cards.
//
// 256 bytes of main memory, one protection bit for each of the first 32
// bytes, and a security memory of four bytes: the error counter (bits 0 to 2)
// and the 3-byte code. Every card operation starts with a 3-byte command
// (control, address, data) clocked in on I/O between a start and a stop
// condition; the card then either shifts data out on I/O (outgoing data
// mode) or processes an update while it holds I/O low (processing mode).
//
// The card takes and gives bits least significant first, as the reader does,
// so bytes go into the scripts and come out of the answers as they are.
//
// Contact operations: 50 / 40 CLK high / low, 52 / 42 I/O high / low,
// 72 I/O driven by the reader, 62 I/O released to the card, 12 I/O from
// the group's data, 02 I/O sampled.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "divor.h"
#include "memcard/drivers/drivers.h"
#include "memcard/script.h"

namespace divor {
namespace {

constexpr uint32_t kMainSize = 256;
constexpr uint32_t kProtectedSize = 32;  // bytes that have a protection bit
constexpr uint8_t kMaxCodeLength = 3;

// Control bytes of the card commands.
constexpr uint8_t kReadMain = 0x30;
constexpr uint8_t kReadSecurity = 0x31;
constexpr uint8_t kCompareCode = 0x33;
constexpr uint8_t kReadProtection = 0x34;
constexpr uint8_t kUpdateMain = 0x38;
constexpr uint8_t kUpdateSecurity = 0x39;
constexpr uint8_t kWriteProtection = 0x3C;

// Security memory: the error counter at 0, the code at 1 to 3.
constexpr uint8_t kErrorCounter = 0;
constexpr uint8_t kCounterBits = 0x07;

// ---- script rows

// I/O driven and high with CLK high, then I/O falling while CLK is high: the
// start condition; CLK low.
constexpr uint8_t kStart[] = {0x04, 0x05, 0x72, 0x50, 0x52, 0x42, 0x40};
// The same start with I/O raised before CLK, as the byte write opens.
constexpr uint8_t kStartForWrite[] = {0x04, 0x05, 0x72, 0x52, 0x50, 0x42, 0x40};
// Eight bits of the following byte on I/O, each taken by a CLK pulse.
constexpr uint8_t kSendByte[] = {0x3A, 0x04, 0x12, 0x50, 0x40};
// I/O rising while CLK is high: the stop condition that starts the command.
constexpr uint8_t kStop[] = {0x02, 0x03, 0x42, 0x50, 0x52};
// Stop condition, then I/O released: the card enters processing mode and
// holds I/O low while it works.
constexpr uint8_t kStopAndRelease[] = {0x05, 0x06, 0x42, 0x50, 0x52, 0x40, 0x42, 0x62};
// Eight samples of I/O in one answer byte: 00 while the card processes.
constexpr uint8_t kAcknowledge[] = {0x38, 0x01, 0x02};
// I/O released to the card for outgoing data.
constexpr uint8_t kRelease[] = {0x00, 0x01, 0x62};
// Eight CLK pulses with I/O sampled after each rising edge: one byte.
constexpr uint8_t kSampleByte[] = {0x3A, 0x03, 0x02, 0x50, 0x40};
// Two bits in one pass; AddSampleGroups repeats it for whole bytes.
constexpr uint8_t kSampleUnit[] = {0x02, 0x50, 0x40, 0x02, 0x50, 0x40};
// Start and stop for the protection read, I/O released, 32 bits sampled.
constexpr uint8_t kProtectionOut[] = {0x06, 0x07, 0x72, 0x42, 0x50, 0x52, 0x42,
                                      0x40, 0x62, 0xFA, 0x03, 0x02, 0x50, 0x40};
// Processing: I/O driven low; 256 CLK pulses; I/O high again.
constexpr uint8_t kProcessingOpen[] = {0x02, 0x03, 0x72, 0x40, 0x42};
constexpr uint8_t kProcessingClose[] = {0x00, 0x01, 0x52};
constexpr size_t kProcessingPulses = 256;

constexpr uint32_t kReadChunk = 96;  // bytes per read script
constexpr size_t kOneMorePulse = 1;  // leaves outgoing data mode after the last bit

// ---- the scripts

// The command entry: start, control, address, data, stop.
Script CommandEntry(uint8_t control, uint8_t address, uint8_t data) {
    Script s;
    s.Add(kStart);
    s.Add(kSendByte).Add(control);
    s.Add(kSendByte).Add(address);
    s.Add(kSendByte).Add(data);
    s.Add(kStop).Close();
    return s;
}

// The first CLK pulses of outgoing data mode, after a read command.
Script ReadStart() {
    return Script{}.Add(kStart).Close();
}

Script ReadOneByte() {
    return Script{}.Add(kRelease).Add(kSampleByte).Close();
}

// n bytes (1 to 96) of outgoing data.
Script ReadBytes(size_t n) {
    Script s;
    s.Add(kRelease);
    AddSampleGroups(s, n, kSampleUnit);
    s.Close();
    return s;
}

Script ProtectionRead() {
    return Script{}.Add(kProtectionOut).Close();
}

// Update of one main-memory byte with its 256 processing pulses; the card's
// I/O is sampled right after the command as the acknowledge.
Script ByteWrite(uint8_t address, uint8_t data) {
    Script s;
    s.Add(kStartForWrite);
    s.Add(kSendByte).Add(kUpdateMain);
    s.Add(kSendByte).Add(address);
    s.Add(kSendByte).Add(data);
    s.Add(kStopAndRelease).Add(kAcknowledge);
    AddClockPulses(s, kProcessingPulses);
    s.Close();
    return s;
}

// Clock pulses for the card's processing after a command entry.
Script Processing() {
    Script s;
    s.Add(kProcessingOpen);
    AddClockPulses(s, kProcessingPulses);
    s.Add(kProcessingClose).Close();
    return s;
}

Script Pulses(size_t n) {
    Script s;
    AddClockPulses(s, n);
    s.Close();
    return s;
}

// ---- steps
//
// Every step answers kSwOk to go on, or the status that ends the operation:
// 0xFFFF as soon as an exchange fails at the link, 0x6FF0 for an answer of
// the wrong length. A command entry or processing script samples nothing, so
// only a link failure counts there.

uint16_t MEM10_Command(CardOperation& r, uint8_t control, uint8_t address, uint8_t data) {
    return Sent(Send(r, CommandEntry(control, address, data)));
}

// A command entry that updates the card, then the processing pulses.
uint16_t Update(CardOperation& r, uint8_t control, uint8_t address, uint8_t data) {
    if (const uint16_t sw = MEM10_Command(r, control, address, data); sw != kSwOk) return sw;
    return Sent(Send(r, Processing()));
}

// Clocks the card on by n pulses: the fixed 1024, 512, 256 and 128 pulse
// scripts, then exactly the pulses left over (0 to 128) in one script.
uint16_t MEM10_Clock(CardOperation& r, size_t n) {
    for (; n >= 1024; n -= 1024) {
        if (const uint16_t sw = Sent(Send(r, Pulses(1024))); sw != kSwOk) return sw;
    }
    for (const size_t block : {size_t{512}, size_t{256}, size_t{128}}) {
        if (n > block) {
            if (const uint16_t sw = Sent(Send(r, Pulses(block))); sw != kSwOk) return sw;
            n -= block;
        }
    }
    return n != 0 ? Sent(Send(r, Pulses(n))) : kSwOk;
}

// The longest the card can still want clocking after a command: the whole
// main memory put out and the pulse that releases I/O (an update's
// processing needs fewer).
constexpr size_t kPulsesToIdle = kMainSize * 8 + kOneMorePulse;

// The family's recovery. After a failed exchange the card may be left
// sending data, which it does not interrupt for a start condition, or in the
// middle of its processing: one script of pulses runs either out, so that
// the next operation finds the card idle. Its answer does not matter.
void Recover(CardOperation& r) {
    Send(r, Pulses(kPulsesToIdle));
}

// The four security bytes: error counter, then the code. Each byte must come
// as one answer byte. A card the code was presented to shows the code in
// clear, so the code bytes are read as secret exchanges.
uint16_t MEM10_ReadSecurity(CardOperation& r, std::array<uint8_t, 4>& security) {
    if (const uint16_t sw = MEM10_Command(r, kReadSecurity, 0x00, 0x00); sw != kSwOk) return sw;
    if (const uint16_t sw = Sent(Send(r, ReadStart())); sw != kSwOk) return sw;
    for (size_t i = 0; i < security.size(); ++i) {
        const Answer a = i == kErrorCounter ? Send(r, ReadOneByte()) : r.SendSecret(ReadOneByte());
        if (!a.Is(1)) return a.Failure(kSwFailed);
        security[i] = a.data[0];
    }
    return MEM10_Clock(r, kOneMorePulse);
}

uint16_t ReadCounter(CardOperation& r, uint8_t& counter) {
    std::array<uint8_t, 4> security{};
    const uint16_t sw = MEM10_ReadSecurity(r, security);
    counter = security[kErrorCounter] & kCounterBits;
    return sw;
}

// One flag per protected byte: 1 writable, 0 protected.
uint16_t MEM10_ReadProtectionBits(CardOperation& r, std::array<uint8_t, kProtectedSize>& flags) {
    if (const uint16_t sw = MEM10_Command(r, kReadProtection, 0x00, 0x00); sw != kSwOk) return sw;
    const Answer a = Send(r, ProtectionRead());
    if (!a.Is(4)) return a.Failure(kSwFailed);
    for (size_t i = 0; i < flags.size(); ++i) {
        flags[i] = static_cast<uint8_t>((a.data[i / 8] >> (i % 8)) & 1u);
    }
    return kSwOk;
}

uint16_t MEM10_ProtectByte(CardOperation& r, uint32_t address, uint8_t data) {
    if (address >= kProtectedSize) return kSwBadAddress;
    return Update(r, kWriteProtection, static_cast<uint8_t>(address), data);
}

constexpr AreaLimits kMainArea{.size = kMainSize};
constexpr AreaLimits kProtectedArea{.size = kProtectedSize};
// The protected read lets a length of 0 through to the byte read, which
// refuses it after the protection bits were read.
constexpr AreaLimits kProtectedReadArea{.size = kProtectedSize, .min_len = 0};

// ---- the operations

uint16_t ReadMain(CardOperation& r, uint32_t addr, uint32_t n, uint8_t* buf) {
    if (const uint16_t sw = MEM10_Command(r, kReadMain, static_cast<uint8_t>(addr), 0x00);
        sw != kSwOk) {
        return sw;
    }
    if (const uint16_t sw = Sent(Send(r, ReadStart())); sw != kSwOk) return sw;
    for (uint32_t done = 0; done < n;) {
        const uint32_t k = std::min(kReadChunk, n - done);
        const Answer a = Send(r, ReadBytes(k));
        if (!a.Is(k)) return a.Failure(kSwFailed);
        std::copy_n(a.data.begin(), k, buf + done);
        done += k;
    }
    // The card shifts out up to the end of its memory; clock it past there.
    return MEM10_Clock(r, (kMainSize - addr - n) * 8 + kOneMorePulse);
}

uint16_t WriteMain(CardOperation& r, uint32_t addr, uint32_t n, const uint8_t* data) {
    for (uint32_t i = 0; i < n; ++i) {
        const Answer ack = Send(r, ByteWrite(static_cast<uint8_t>(addr + i), data[i]));
        if (!ack.Is(1)) return ack.Failure(kSwFailed);
        if (ack.data[0] != 0x00) return kSwNotWritten;
    }
    std::array<uint8_t, kMainSize> back{};
    if (const uint16_t sw = ReadMain(r, addr, n, back.data()); sw != kSwOk) return sw;
    return std::equal(data, data + n, back.begin()) ? kSwOk : kSwNotWritten;
}

uint16_t MEM10_Read(CardOperation& r, int32_t address, int32_t len, uint8_t* buf) {
    if (const uint16_t sw = CheckRange(address, len, kMainArea); sw != kSwOk) return sw;
    return ReadMain(r, static_cast<uint32_t>(address), static_cast<uint32_t>(len), buf);
}

uint16_t ReadWithFlags(CardOperation& r, uint32_t addr, uint32_t n, uint8_t* pairs) {
    std::array<uint8_t, kProtectedSize> flags{};
    if (const uint16_t sw = MEM10_ReadProtectionBits(r, flags); sw != kSwOk) return sw;
    std::array<uint8_t, kProtectedSize> data{};
    if (const uint16_t sw =
            MEM10_Read(r, static_cast<int32_t>(addr), static_cast<int32_t>(n), data.data());
        sw != kSwOk) {
        return sw;
    }
    for (uint32_t i = 0; i < n; ++i) {
        pairs[2 * i] = data[i];
        pairs[2 * i + 1] = flags[addr + i];
    }
    return kSwOk;
}

uint16_t WriteWithFlags(CardOperation& r, uint32_t addr, uint32_t n, const uint8_t* pairs) {
    std::array<uint8_t, kProtectedSize> data{};
    for (uint32_t i = 0; i < n; ++i) data[i] = pairs[2 * i];
    if (const uint16_t sw = WriteMain(r, addr, n, data.data()); sw != kSwOk) return sw;
    // A flag 0 protects the byte; any other flag leaves its protection as it is.
    for (uint32_t i = 0; i < n; ++i) {
        if (pairs[2 * i + 1] != 0) continue;
        if (const uint16_t sw = MEM10_ProtectByte(r, addr + i, data[i]); sw != kSwOk) return sw;
    }
    std::array<uint8_t, 2 * kProtectedSize> back{};
    if (const uint16_t sw = ReadWithFlags(r, addr, n, back.data()); sw != kSwOk) return sw;
    return std::equal(pairs, pairs + 2 * n, back.begin()) ? kSwOk : kSwNotWritten;
}

// Presents the code: one attempt is taken from the error counter, the code
// bytes are compared, and the counter is written back to 7; the card lets
// that last update through only after a right code. The verdict rests on
// what the card shows: the attempt seen spent after the first counter write
// (a card that does not keep it, or that never drives I/O, gets no verdict),
// then the counter seen restored with the code readable (right code) or the
// counter still spent (wrong code).
uint16_t PresentCode(CardOperation& r, uint8_t code_len, const uint8_t* code, uint8_t& remaining) {
    uint8_t counter = 0;
    if (const uint16_t sw = ReadCounter(r, counter); sw != kSwOk) return sw;
    if (counter == 0) {
        remaining = 0;
        return kSwNoAttempts;
    }
    const auto spent = static_cast<uint8_t>(counter & (counter - 1));
    if (const uint16_t sw = Update(r, kUpdateSecurity, kErrorCounter, spent); sw != kSwOk)
        return sw;
    uint8_t seen = 0;
    if (const uint16_t sw = ReadCounter(r, seen); sw != kSwOk) return sw;
    if (seen != spent) return kSwFailed;

    {
        const SecretScope secret;  // the code is never traced
        for (uint8_t i = 1; i <= code_len; ++i) {
            if (const uint16_t sw = Update(r, kCompareCode, i, code[i - 1]); sw != kSwOk) return sw;
        }
    }
    if (const uint16_t sw = Update(r, kUpdateSecurity, kErrorCounter, 0xFF); sw != kSwOk) return sw;

    std::array<uint8_t, 4> security{};
    if (const uint16_t sw = MEM10_ReadSecurity(r, security); sw != kSwOk) return sw;
    const uint8_t after = security[kErrorCounter] & kCounterBits;
    if (after == spent) {
        remaining = static_cast<uint8_t>(std::popcount(after));
        return WrongCode(remaining);
    }
    // Restored, and unlocked: the card now lets its code be read, and it is
    // the code presented (a card that stopped answering reads all ones).
    if (after != kCounterBits || !std::equal(code, code + code_len, security.begin() + 1)) {
        return kSwFailed;
    }
    remaining = static_cast<uint8_t>(std::popcount(after));
    return kSwOk;
}

// Writes a new code (after a successful presentation) and reads it back.
// Only the bytes written are compared, so a shorter code is judged by what
// was given. A locked card shows its code as zeros, so a read-back of zeros
// only cannot tell the new code from a card that took nothing: no verdict.
uint16_t WriteCode(CardOperation& r, uint8_t code_len, const uint8_t* code) {
    {
        const SecretScope secret;
        for (uint8_t i = 1; i <= code_len; ++i) {
            if (const uint16_t sw = Update(r, kUpdateSecurity, i, code[i - 1]); sw != kSwOk) {
                return sw;
            }
        }
    }
    std::array<uint8_t, 4> security{};
    if (const uint16_t sw = MEM10_ReadSecurity(r, security); sw != kSwOk) return sw;
    if (!std::equal(code, code + code_len, security.begin() + 1)) return kSwNotWritten;
    const bool shows_unlocked =
        std::any_of(security.begin() + 1, security.end(), [](uint8_t b) { return b != 0x00; });
    return shows_unlocked ? kSwOk : kSwFailed;
}

uint16_t MEM10_Write(CardOperation& r, int32_t address, int32_t len, const uint8_t* data) {
    if (const uint16_t sw = CheckRange(address, len, kMainArea); sw != kSwOk) return sw;
    return WriteMain(r, static_cast<uint32_t>(address), static_cast<uint32_t>(len), data);
}

uint16_t MEM10_ReadProtected(CardOperation& r, int32_t address, int32_t length, uint8_t* pairs) {
    if (const uint16_t sw = CheckRange(address, length, kProtectedReadArea); sw != kSwOk) return sw;
    return ReadWithFlags(r, static_cast<uint32_t>(address), static_cast<uint32_t>(length), pairs);
}

uint16_t MEM10_WriteProtected(CardOperation& r, int32_t address, int32_t len,
                              const uint8_t* pairs) {
    if (const uint16_t sw = CheckRange(address, len, kProtectedArea); sw != kSwOk) return sw;
    return WriteWithFlags(r, static_cast<uint32_t>(address), static_cast<uint32_t>(len), pairs);
}

uint16_t MEM10_Verify(CardOperation& r, uint8_t code_len, const uint8_t* code, uint8_t& remaining) {
    if (code_len == 0) return kSwBadLength;
    return PresentCode(r, code_len, code, remaining);
}

uint16_t MEM10_ChangeCode(CardOperation& r, uint8_t code_len, const uint8_t* code) {
    if (code_len == 0 || code_len > kMaxCodeLength) return kSwBadLength;
    return WriteCode(r, code_len, code);
}

uint16_t VerifyCode(CardOperation& r, const CodeSlot&, uint8_t, const uint8_t* code,
                    uint8_t& remaining) {
    return MEM10_Verify(r, kMaxCodeLength, code, remaining);
}

// The old code first; the new one only after it was right.
uint16_t ChangeCode(CardOperation& r, const uint8_t* old_code, const uint8_t* new_code) {
    uint8_t remaining = 0;
    if (const uint16_t sw = MEM10_Verify(r, kMaxCodeLength, old_code, remaining); sw != kSwOk) {
        return sw;
    }
    return MEM10_ChangeCode(r, kMaxCodeLength, new_code);
}

// The error counter can be read without presenting the code: one 1 bit
// for every attempt left.
uint16_t AttemptsLeft(CardOperation& r, const CodeSlot&, uint8_t& left) {
    uint8_t counter = 0;
    if (const uint16_t sw = ReadCounter(r, counter); sw != kSwOk) return sw;
    left = static_cast<uint8_t>(std::popcount(counter));
    return kSwOk;
}

constexpr CodeSlot kCodes[] = {{.selector = 3,
                                .selector_mask = 0xFF,
                                .code_address = 1,
                                .length = 3,
                                .max_attempts = 3,
                                .default_code = true,
                                .verify = VerifyCode,
                                .attempts = AttemptsLeft,
                                .guards = "writes to the card"}};
constexpr uint16_t kAtrIds[] = {0xA213};

}  // namespace

const CardDriver kMem10Driver{
    .read = MEM10_Read,
    .write = MEM10_Write,
    .read_protected = MEM10_ReadProtected,
    .write_protected = MEM10_WriteProtected,
    .wrong_code_selector = kSwBadSelector,
    .change_pin = ChangeCode,
    .recover = Recover,
    .recover_when_unknown = true,
};

namespace {
constexpr FamilyType kTypes[] = {{
    .code = DIVOR_CARD_SLE4442,
    .name = "SLE4442-class",
    .driver = &kMem10Driver,
    .bytes = 256,
    .protected_bytes = 32,
    .codes = kCodes,
    .atr_ids = kAtrIds,
    .sim_card = "sle4442",
    .storage = {.served = true, .bus = 0x0F},
}};
}  // namespace

extern const CardFamily kSle4442Family{.name = "SLE4442-class", .types = kTypes};

}  // namespace divor
