// Type 11: bit-addressed cards of 416 bits (52 bytes).
//
// The card has no commands. A reset brings its bit pointer to bit 0 and
// shows the identification (bits 0 to 15) on I/O; every clock pulse moves
// the pointer on by one bit; the bit under the pointer is read from I/O,
// written to 0 or erased back to 1. So every operation starts by resetting
// the card, checking its identification and clocking the pointer forward to
// the bit it wants.
//
// Bytes 8 and 9 hold a 16-bit code with its 4-bit error counter at bits 80
// to 83; bytes 40 to 43 a 32-bit code with its 64-bit counter at bits 352 to
// 415. A code is presented by clocking its bits past the pointer; then one
// counter bit is spent, and the card shows that it took the code by letting
// that bit be erased again.
//
// Bytes go into the scripts and come out of the answers as they are: the
// least significant bit of a byte is the bit at the lowest address.
//
// Contact operations: 50 / 40 CLK high / low, 53 / 43 RST high / low,
// 56 / 46 the programming line (aux line 6) high / low, 72 I/O driven at its
// latch, 42 / 52 I/O driven low / high, 62 I/O released to the card, 12 I/O
// from the group's data, 02 I/O sampled, 73 74 76 77 RST and aux lines 4, 6, 7
// driven at their latches, 54 aux line 4 high, 47 aux line 7 low, 81 / C5
// waits of 10 us / 5 ms.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>

#include "divor.h"
#include "memcard/drivers/drivers.h"
#include "memcard/operation.h"
#include "memcard/script.h"

namespace divor {
namespace {

constexpr uint32_t kBits = 416;
constexpr uint32_t kBytes = 52;
constexpr AreaLimits kByteArea{.size = kBytes};
constexpr AreaLimits kBitArea{.size = kBits};

constexpr uint16_t kCode16Address = 8;   // byte address: bits 64 to 79
constexpr uint16_t kCode32Address = 40;  // bits 320 to 351
constexpr uint32_t kCode16FirstBit = 8 * kCode16Address;
constexpr uint32_t kCode16Bits = 16;
constexpr uint32_t kCode32FirstBit = 8 * kCode32Address;
constexpr uint32_t kCode32Bits = 32;
constexpr uint32_t kCounter16FirstBit = 80;
constexpr uint32_t kCounter16Bits = 4;
constexpr uint32_t kCounter32Bits = 64;  // follow the 32-bit code
constexpr uint8_t kCode16Selector = 2;
constexpr uint8_t kCode32Selector = 20;

// The identifications of the cards this driver serves (first byte * 256 +
// second byte of the reset answer); detection reads them from the family
// description.
constexpr uint16_t kIdentifications[] = {0x010C, 0x0D00, 0x80FF, 0x8124, 0xEBF5, 0xED05, 0xEDED};

constexpr uint8_t kSampledLow = 0x00;  // eight samples of a 0 bit
constexpr uint8_t kSampledHigh = 0xFF;
constexpr uint32_t kMaxBitsPerRead = 8;
constexpr uint32_t kPulsesPerGroup = 32;

// ---- script rows

// RST pulse with CLK low (pointer to bit 0); sixteen bits of identification,
// each sampled and clocked; a second RST pulse, so the pointer is at bit 0.
constexpr uint8_t kReset[] = {0x04, 0x05, 0x62, 0x40, 0x53, 0x81, 0x43,  //
                              0x7A, 0x03, 0x02, 0x50, 0x40,              //
                              0x02, 0x03, 0x40, 0x53, 0x43};
// RST low, aux line 4 high, the programming line and aux line 7 low.
constexpr uint8_t kPreReset[] = {0x07, 0x08, 0x73, 0x74, 0x76, 0x77, 0x43, 0x54, 0x46, 0x47};
// 32 clock pulses: the pointer moves 32 bits.
constexpr uint8_t kAdvance32[] = {0xF9, 0x02, 0x50, 0x40};
constexpr uint8_t kPulse[] = {0x50, 0x40};
constexpr uint8_t kReleaseIo[] = {0x00, 0x01, 0x62};
// A 5 ms CLK pulse with the programming line high and I/O low (write the bit
// at the pointer to 0) or high (erase it); the pointer stays.
constexpr uint8_t kWriteAtPointer[] = {0x07, 0x08, 0x76, 0x56, 0x72, 0x42, 0x50, 0xC5, 0x40, 0x46};
constexpr uint8_t kEraseAtPointer[] = {0x07, 0x08, 0x76, 0x56, 0x72, 0x52, 0x50, 0xC5, 0x40, 0x46};
// The write's steps with CLK held low instead of pulsed: without a rising
// edge the card programs nothing and the pointer stays. It takes the write's
// length and time, so that a write under a secret scope sends one script of
// one length per bit whatever the bit.
constexpr uint8_t kKeepAtPointer[] = {0x07, 0x08, 0x76, 0x56, 0x72, 0x42, 0x40, 0xC5, 0x40, 0x46};
// Two bits in one pass, each sampled and then clocked; AddSampleGroups
// repeats it for whole bytes.
constexpr uint8_t kSampleUnit[] = {0x02, 0x50, 0x40, 0x02, 0x50, 0x40};
// One bit as a byte of eight samples (00 or FF), then a clock pulse.
constexpr uint8_t kBitAsByte[] = {0x38, 0x01, 0x02, 0x01, 0x02, 0x50, 0x40};
// The write pulse, then the bit sampled with CLK high after a settling time
// (must read 00), then CLK low: the pointer moves on.
constexpr uint8_t kWriteZeroAndCheck[] = {0x07, 0x08, 0x76, 0x56, 0x42, 0x72, 0x50,
                                          0xC5, 0x40, 0x46, 0x01, 0x02, 0x62, 0x50,
                                          0xB8, 0x01, 0x02, 0x00, 0x01, 0x40};
// The bit sampled with CLK high (must read FF), then CLK low.
constexpr uint8_t kCheckOne[] = {0x00, 0x01, 0x50, 0xB8, 0x01, 0x02, 0x00, 0x01, 0x40};
// The same check after the write's steps with CLK held low (no programming):
// the length and time of kWriteZeroAndCheck, for bit writes under a secret
// scope.
constexpr uint8_t kKeepAndCheckOne[] = {0x07, 0x08, 0x76, 0x56, 0x42, 0x72, 0x40, 0xC5, 0x40, 0x46,
                                        0x01, 0x02, 0x62, 0x50, 0xB8, 0x01, 0x02, 0x00, 0x01, 0x40};
// Code presentation: I/O driven; each code byte goes out least significant
// bit first, a bit set while CLK is high and compared by the card at the
// next rising edge; a last pulse has the last bit compared.
constexpr uint8_t kDriveIo[] = {0x00, 0x01, 0x72};
constexpr uint8_t kCode16Byte[] = {0x3A, 0x04, 0x50, 0x12, 0x40};  // then the code byte
constexpr uint8_t kCode16End[] = {0x01, 0x02, 0x50, 0x40};
constexpr uint8_t kCode32Byte[] = {0x3B, 0x05, 0x50, 0x12, 0x81, 0x40};  // then the code byte
constexpr uint8_t kCode32End[] = {0x02, 0x03, 0x50, 0x81, 0x40};

// ---- the scripts

Script ResetScript() {
    Script s;
    return s.Add(kReset).Close();
}

Script PreResetScript() {
    Script s;
    return s.Add(kPreReset).Close();
}

// n clock pulses (1 to 512): whole groups of 32, then one group of the m
// left, its first byte (m - 1) * 8 + 1. The level answer is the bit the
// pointer reaches; under a secret scope that may be a code's bit, so the
// script closes on CLK instead.
Script AdvanceScript(uint32_t n) {
    Script s;
    for (uint32_t g = 0; g < n / kPulsesPerGroup; ++g) s.Add(kAdvance32);
    if (const uint32_t m = n % kPulsesPerGroup; m != 0) {
        s.Add({static_cast<uint8_t>((m - 1) * 8 + 1), 0x02}).Add(kPulse);
    }
    return SecretScope::Active() ? s.CloseOnClock() : s.Close();
}

// The bit at the pointer as the level of I/O.
Script ReadBitScript() {
    Script s;
    return s.Add(kReleaseIo).Close();
}

Script WriteAtPointerScript() {
    Script s;
    return s.Add(kWriteAtPointer).Close();
}

Script KeepAtPointerScript() {
    Script s;
    return s.Add(kKeepAtPointer).Close();
}

Script EraseAtPointerScript() {
    Script s;
    return s.Add(kEraseAtPointer).Close();
}

// n bytes (1 to 52) from the pointer on.
Script ReadBytesScript(uint32_t n) {
    Script s;
    s.Add(kReleaseIo);
    AddSampleGroups(s, n, kSampleUnit);
    return s.Close();
}

// k bits (1 to 8) from the pointer on, a byte each.
Script ReadBitsScript(uint32_t k) {
    Script s;
    s.Add(kReleaseIo);
    for (uint32_t i = 0; i < k; ++i) s.Add(kBitAsByte);
    return s.Close();
}

Script WriteZeroAndCheckScript() {
    return Script{}.Add(kWriteZeroAndCheck);
}

Script CheckOneScript() {
    return Script{}.Add(kCheckOne);
}

Script KeepAndCheckOneScript() {
    return Script{}.Add(kKeepAndCheckOne);
}

Script PresentCode16Script(const uint8_t* code) {
    Script s;
    s.Add(kDriveIo);
    s.Add(kCode16Byte).Add(code[0]);
    s.Add(kCode16Byte).Add(code[1]);
    return s.Add(kCode16End).CloseOnClock();
}

Script PresentCode32Script(const uint8_t* code) {
    Script s;
    s.Add(kDriveIo);
    for (size_t i = 0; i < 4; ++i) s.Add(kCode32Byte).Add(code[i]);
    return s.Add(kCode32End).CloseOnClock();
}

// ---- steps

constexpr uint32_t U(int32_t v) {
    return static_cast<uint32_t>(v);
}

// Resets the card and checks its identification: exactly two answer bytes,
// one of the accepted values. The pointer is then at bit 0.
uint16_t ResetAndIdentify(CardOperation& op) {
    const Answer a = op.Send(ResetScript());
    if (!a.Is(2)) return kSwFailed;
    const auto id = static_cast<uint16_t>(a.data[0] << 8 | a.data[1]);
    return std::ranges::find(kIdentifications, id) != std::end(kIdentifications) ? kSwOk
                                                                                 : kSwFailed;
}

// The answers of the advance, write, erase and presentation scripts say
// nothing about the card, only that the reader ran them (Run); what they did
// shows in the reads and checks that follow.
void Advance(CardOperation& op, uint32_t bits) {
    if (bits != 0) Run(op, AdvanceScript(bits));
}

// A fresh reset and identification, then the pointer clocked to `bit`.
uint16_t PointAt(CardOperation& op, uint32_t bit) {
    if (const uint16_t sw = ResetAndIdentify(op); sw != kSwOk) return sw;
    Advance(op, bit);
    return kSwOk;
}

// The bit at the pointer is the level of I/O; an answer that is not a level
// (the reader's "no card" among them) ends the operation.
bool BitAtPointer(CardOperation& op) {
    return op.Level(ReadBitScript());
}

// The code areas show a code once it is taken, and what is written there is
// a new code: the exchanges that read or write them carry a secret.
bool CoversCode(uint32_t first_bit, uint32_t bits) {
    const auto overlaps = [&](uint32_t area, uint32_t size) {
        return first_bit < area + size && area < first_bit + bits;
    };
    return overlaps(kCode16FirstBit, kCode16Bits) || overlaps(kCode32FirstBit, kCode32Bits);
}

void PresentCode16(CardOperation& op, const uint8_t* code) {
    const SecretScope secret;
    Run(op, PresentCode16Script(code));
}

void PresentCode32(CardOperation& op, const uint8_t* code) {
    const SecretScope secret;
    Run(op, PresentCode32Script(code));
}

// From the pointer on, reads bit by bit (advancing past each 0) until a bit
// reads 1, for at most `bits` bits. Returns the number of 0 bits passed:
// `bits` when none was 1; otherwise the pointer is on the 1 bit.
uint32_t FindSetBit(CardOperation& op, uint32_t bits) {
    uint32_t passed = 0;
    for (; passed < bits; ++passed) {
        if (BitAtPointer(op)) break;
        Advance(op, 1);
    }
    return passed;
}

struct CounterRead {
    uint32_t ones = 0;
    bool first_set = false;  // the bit at the pointer when the read began
};

// Reads `bits` bits from the pointer on, one at a time, counting the 1 bits.
CounterRead ReadCounter(CardOperation& op, uint32_t bits) {
    CounterRead counter;
    for (uint32_t i = 0; i < bits; ++i) {
        const bool set = BitAtPointer(op);
        if (i == 0) counter.first_set = set;
        counter.ones += set ? 1u : 0u;
        Advance(op, 1);
    }
    return counter;
}

// ---- the operations

uint16_t MEM11_Read(CardOperation& op, int32_t addr, int32_t len, uint8_t* out) {
    if (const uint16_t sw = CheckRange(addr, len, kByteArea); sw != kSwOk) return sw;
    const uint32_t n = U(len);
    std::optional<SecretScope> secret;
    if (CoversCode(8 * U(addr), 8 * n)) secret.emplace();
    if (const uint16_t sw = PointAt(op, 8 * U(addr)); sw != kSwOk) return sw;

    const Answer a = op.Send(ReadBytesScript(n));
    if (!a.Is(n)) return kSwFailed;
    std::copy_n(a.data.begin(), n, out);
    return kSwOk;
}

// Writing can only clear bits: a 0 bit of the data is written at the
// pointer, a 1 bit is left as the card has it. Over a code area (a secret
// scope) a 1 bit gets the write's steps without the clock pulse, so that the
// exchanges do not show the new code's bits. The bytes are then read back.
uint16_t MEM11_Write(CardOperation& op, int32_t addr, int32_t len, const uint8_t* data) {
    if (const uint16_t sw = CheckRange(addr, len, kByteArea); sw != kSwOk) return sw;
    const uint32_t n = U(len);
    std::optional<SecretScope> secret;
    if (CoversCode(8 * U(addr), 8 * n)) secret.emplace();
    if (const uint16_t sw = PointAt(op, 8 * U(addr)); sw != kSwOk) return sw;

    for (uint32_t i = 0; i < n; ++i) {
        for (unsigned bit = 0; bit < 8; ++bit) {
            if (((unsigned{data[i]} >> bit) & 1u) == 0) {
                Run(op, WriteAtPointerScript());
            } else if (secret) {
                Run(op, KeepAtPointerScript());
            }
            Advance(op, 1);
        }
    }
    std::array<uint8_t, kBytes> back{};
    if (const uint16_t sw = MEM11_Read(op, addr, len, back.data()); sw != kSwOk) return sw;
    return std::equal(data, data + n, back.begin()) ? kSwOk : kSwNotWritten;
}

uint16_t MEM11_ReadBits(CardOperation& op, int32_t addr, int32_t count, uint8_t* out) {
    if (const uint16_t sw = CheckRange(addr, count, kBitArea); sw != kSwOk) return sw;
    std::optional<SecretScope> secret;
    if (CoversCode(U(addr), U(count))) secret.emplace();
    if (const uint16_t sw = PointAt(op, U(addr)); sw != kSwOk) return sw;

    const uint32_t n = U(count);
    for (uint32_t done = 0; done < n;) {
        const uint32_t k = std::min(kMaxBitsPerRead, n - done);
        const Answer a = op.Send(ReadBitsScript(k));
        if (!a.Is(k)) return kSwFailed;
        for (uint32_t i = 0; i < k; ++i) out[done + i] = a.data[i] != 0 ? 1 : 0;
        done += k;
    }
    return kSwOk;
}

// Each value is written (0) or checked (any other value) at the pointer,
// and the script moves the pointer on. Over a code area the check takes the
// write's length and time, so that the exchanges do not show the bits.
uint16_t MEM11_WriteBits(CardOperation& op, int32_t addr, int32_t count, const uint8_t* in) {
    if (const uint16_t sw = CheckRange(addr, count, kBitArea); sw != kSwOk) return sw;
    std::optional<SecretScope> secret;
    if (CoversCode(U(addr), U(count))) secret.emplace();
    if (const uint16_t sw = PointAt(op, U(addr)); sw != kSwOk) return sw;

    for (uint32_t i = 0; i < U(count); ++i) {
        const bool one = in[i] != 0;
        const Answer a = op.Send(!one     ? WriteZeroAndCheckScript()
                                 : secret ? KeepAndCheckOneScript()
                                          : CheckOneScript());
        if (!a.Is(1)) return kSwFailed;
        if (a.data[0] != (one ? kSampledHigh : kSampledLow)) return kSwNotWritten;
    }
    return kSwOk;
}

// The erase at the pointer, proven by the byte that holds the bit reading
// all ones.
uint16_t MEM11_EraseBit(CardOperation& op, int32_t bit) {
    if (U(bit) >= kBits) return kSwBadAddress;
    if (const uint16_t sw = PointAt(op, U(bit)); sw != kSwOk) return sw;
    Run(op, EraseAtPointerScript());

    uint8_t byte = 0;
    if (const uint16_t sw = MEM11_Read(op, bit / 8, 1, &byte); sw != kSwOk) return sw;
    return byte == kSampledHigh ? kSwOk : kSwNotWritten;
}

// The 16-bit code: presented, then the first counter bit that is 1 is spent
// and erased again; the card lets that erase through only after the right
// code, so a full counter read afresh proves the code. The spend is checked
// before the erase: a counter bit the card did not take would leave a full
// counter whatever the code.
uint16_t MEM11_VerifyCode16(CardOperation& op, uint16_t code_address, const uint8_t* code,
                            uint8_t& tries) {
    if (const uint16_t sw = PointAt(op, 8u * code_address - 1); sw != kSwOk) return sw;
    PresentCode16(op, code);

    if (FindSetBit(op, kCounter16Bits) == kCounter16Bits) return WrongCode(0);  // blocked
    Run(op, WriteAtPointerScript());
    if (BitAtPointer(op)) return kSwNotWritten;
    Run(op, EraseAtPointerScript());

    if (const uint16_t sw = PointAt(op, kCounter16FirstBit); sw != kSwOk) return sw;
    const uint32_t left = ReadCounter(op, kCounter16Bits).ones;
    tries = static_cast<uint8_t>(left);
    return left == kCounter16Bits ? kSwOk : WrongCode(left);
}

// The 32-bit code: presented, the first counter bit that is 1 spent and, if
// the spend took, erased. The code was taken only when the spent bit reads 1
// again; the counter from that bit on gives the attempts left.
uint16_t MEM11_VerifyCode32(CardOperation& op, uint16_t code_address, const uint8_t* code,
                            uint8_t& tries) {
    Run(op, PreResetScript());
    if (const uint16_t sw = PointAt(op, 8u * code_address - 1); sw != kSwOk) return sw;
    PresentCode32(op, code);

    const uint32_t passed = FindSetBit(op, kCounter32Bits);
    const bool found = passed < kCounter32Bits;
    if (found) Run(op, WriteAtPointerScript());
    const bool spent = !BitAtPointer(op);
    if (spent) Run(op, EraseAtPointerScript());
    if (!found) return kSwNoAttempts;

    const CounterRead after = ReadCounter(op, kCounter32Bits - passed);
    tries = static_cast<uint8_t>(after.ones);
    if (!spent) return kSwNotWritten;
    if (after.first_set) return kSwOk;
    return WrongCode(std::min(after.ones, 15u));
}

// The old code as the 16-bit code, then the whole code erased from its first
// bit and the new code written there (a write over the code area, so under
// a secret scope) and read back.
uint16_t MEM11_ChangeCode(CardOperation& op, const uint8_t* old_code, const uint8_t* new_code) {
    uint8_t tries = 0;
    if (const uint16_t sw = MEM11_VerifyCode16(op, kCode16Address, old_code, tries); sw != kSwOk) {
        return sw;
    }
    if (const uint16_t sw = MEM11_EraseBit(op, kCode16FirstBit); sw != kSwOk) return sw;
    return MEM11_Write(op, kCode16Address, 2, new_code);
}

// ---- the row's operations

uint16_t ReadBytes(CardOperation& op, int32_t addr, int32_t len, uint8_t* out) {
    return MEM11_Read(op, addr, len, out);
}

// The length goes on as its low byte.
uint16_t WriteBytes(CardOperation& op, int32_t addr, int32_t len, const uint8_t* data) {
    return MEM11_Write(op, addr, len & 0xFF, data);
}

uint16_t ReadBits(CardOperation& op, int32_t addr, int32_t count, uint8_t* out) {
    return MEM11_ReadBits(op, addr, count, out);
}

uint16_t WriteBits(CardOperation& op, int32_t addr, int32_t count, const uint8_t* in) {
    return MEM11_WriteBits(op, addr, count, in);
}

uint16_t EraseBit(CardOperation& op, int32_t bit) {
    return MEM11_EraseBit(op, bit);
}

uint16_t VerifyCode16(CardOperation& op, const CodeSlot& slot, uint8_t, const uint8_t* code,
                      uint8_t& remaining) {
    return MEM11_VerifyCode16(op, slot.code_address, code, remaining);
}

uint16_t VerifyCode32(CardOperation& op, const CodeSlot& slot, uint8_t, const uint8_t* code,
                      uint8_t& remaining) {
    return MEM11_VerifyCode32(op, slot.code_address, code, remaining);
}

uint16_t ChangeCode(CardOperation& op, const uint8_t* old_code, const uint8_t* new_code) {
    return MEM11_ChangeCode(op, old_code, new_code);
}

constexpr CodeSlot kCodes[] = {
    {.selector = kCode16Selector,
     .selector_mask = 0xFF,
     .code_address = kCode16Address,
     .length = 2,
     .max_attempts = kCounter16Bits,
     .default_code = true,
     .verify = VerifyCode16,
     .guards = "writes and erases"},
    {.selector = kCode32Selector,
     .selector_mask = 0xFF,
     .code_address = kCode32Address,
     .length = 4,
     .max_attempts = kCounter32Bits,
     .verify = VerifyCode32,
     .guards = "erasing the 32-bit code and its counter"},
};

}  // namespace

// Another selector touches nothing and answers 0x6A86, as the SLE cards do.
// No recovery: every operation starts with a reset that brings the pointer
// to bit 0 and restarts the code comparison, and every script leaves the
// clock and the programming line low, so whatever an operation cut short
// left behind is gone by the next one's first script.
const CardDriver kMem11Driver{
    .read = ReadBytes,
    .write = WriteBytes,
    .read_bits = ReadBits,
    .write_bits = WriteBits,
    .erase_bit = EraseBit,
    .wrong_code_selector = kSwBadSelector,
    .change_pin = ChangeCode,
};

namespace {
constexpr FamilyType kTypes[] = {{
    .code = DIVOR_CARD_BITS_416,
    .name = "bit-addressed 416-bit card",
    .driver = &kMem11Driver,
    .bytes = kBytes,
    .bits = kBits,
    .codes = kCodes,
    .atr_ids = kIdentifications,
    .sim_card = "card416",
    .storage = {.served = true, .own_atr = true},
}};
}  // namespace

extern const CardFamily kBits416Family{.name = "bit-addressed 416-bit card", .types = kTypes};

}  // namespace divor
