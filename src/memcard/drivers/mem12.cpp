// Types 12 and 13: counter-addressed cards of 128 bits (16 bytes). Both
// types are served alike.
//
// The card's address counter goes back to bit 0 on a clock pulse with RST
// high and moves on one bit with every clock pulse while RST is low; the bit
// under the counter is on I/O. A short RST pulse with CLK low, followed by a
// 5 ms clock pulse, programs the bit under the counter without moving it:
// the bit is written to 0. An erase is two such pulses on the same bit: the
// second, on the bit just written, sets the whole following byte back to
// ones.
//
// The reader packs the sampled bits eight to a byte, the first in bit 0;
// a last byte of m bits holds them in its top m positions.
//
// Contact operations: 50 / 40 CLK high / low, 53 / 43 RST high / low, 73 RST
// driven at its latch, 62 I/O released to the card, 02 I/O sampled,
// 81 / 88 / C5 waits of 10 us / 80 us / 5 ms.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "divor.h"
#include "memcard/drivers/drivers.h"
#include "memcard/operation.h"
#include "memcard/script.h"

namespace divor {
namespace {

constexpr uint32_t kBits = 128;
constexpr uint32_t kBytes = 16;
constexpr AreaLimits kByteArea{.size = kBytes};
constexpr AreaLimits kBitArea{.size = kBits};

constexpr uint8_t kSampledLow = 0x00;  // eight samples of a 0 bit
constexpr uint32_t kPerGroup = 32;     // repetitions of a full group

// ---- script rows

// CLK pulse with RST high: the counter goes back to bit 0.
constexpr uint8_t kCounterToZero[] = {0x06, 0x07, 0x62, 0x40, 0x53, 0x50, 0x88, 0x40, 0x43};
constexpr uint8_t kCounterToZeroBeforePulses[] = {0x05, 0x06, 0x40, 0x53, 0x50, 0x88, 0x40, 0x43};
// 32 clock pulses; one pulse.
constexpr uint8_t kAdvance32[] = {0xF9, 0x02, 0x50, 0x40};
constexpr uint8_t kPulse[] = {0x50, 0x40};
// 32 bits, each sampled while CLK is high; one bit.
constexpr uint8_t kRead32[] = {0xFA, 0x03, 0x50, 0x02, 0x40};
constexpr uint8_t kReadOne[] = {0x50, 0x02, 0x40};
// RST pulse with CLK low, then a 5 ms clock pulse: the bit under the counter
// is programmed, the counter stays.
constexpr uint8_t kProgramPulse[] = {0x06, 0x07, 0x73, 0x53, 0x81, 0x43, 0x50, 0xC5, 0x40};
constexpr uint8_t kSecondProgramPulse[] = {0x05, 0x06, 0x53, 0x81, 0x43, 0x50, 0xC5, 0x40};
// The bit under the counter as a byte of eight samples (00 or FF) with CLK
// high, then CLK low: the counter moves on.
constexpr uint8_t kCheckAndAdvance[] = {0x01, 0x02, 0x62, 0x50, 0x38, 0x01, 0x02, 0x00, 0x01, 0x40};
// The bit under the counter as a byte of eight samples, CLK staying low.
constexpr uint8_t kSampleByte[] = {0x38, 0x01, 0x02};

// ---- the scripts

Script CounterToZeroScript() {
    Script s;
    return s.Add(kCounterToZero).Close();
}

// The counter to 0, then n pulses (1 to 128): whole groups of 32, then one
// group of the r left, its first byte 8 * (r - 1) + 1.
Script PositionScript(uint32_t n) {
    Script s;
    s.Add(kCounterToZeroBeforePulses);
    for (uint32_t g = 0; g < n / kPerGroup; ++g) s.Add(kAdvance32);
    if (const uint32_t r = n % kPerGroup; r != 0) {
        s.Add({static_cast<uint8_t>(8 * (r - 1) + 1), 0x02}).Add(kPulse);
    }
    return s.Close();
}

// c bits (1 to 128): whole groups of 32, then one group of the r left, its
// first byte 8 * (r - 1) + 2.
Script ReadBitsScript(uint32_t c) {
    Script s;
    for (uint32_t g = 0; g < c / kPerGroup; ++g) s.Add(kRead32);
    if (const uint32_t r = c % kPerGroup; r != 0) {
        s.Add({static_cast<uint8_t>(8 * (r - 1) + 2), 0x03}).Add(kReadOne);
    }
    return s.Close();
}

// A 1 bit is not programmed: the bit is sampled and the counter moves on.
Script PassOneScript() {
    Script s;
    return s.Add(kCheckAndAdvance).Close();
}

Script WriteZeroScript() {
    Script s;
    return s.Add(kProgramPulse).Add(kCheckAndAdvance).Close();
}

Script EraseScript() {
    Script s;
    return s.Add(kProgramPulse).Add(kSampleByte).Add(kSecondProgramPulse).Close();
}

// ---- positioning

// The answers of the positioning scripts say nothing about the card, only
// that the reader ran them (Run); where the counter went shows in the read
// or check that follows.
uint16_t MEM12_ResetAddress(CardOperation& op) {
    return Run(op, CounterToZeroScript());
}

void MEM12_SetAddress(CardOperation& op, int32_t n) {
    if (n <= 0 || n > static_cast<int32_t>(kBits)) return;
    Run(op, PositionScript(static_cast<uint32_t>(n)));
}

// The next bit read or written is bit `bit`.
void PointAt(CardOperation& op, uint32_t bit) {
    (void)MEM12_ResetAddress(op);
    MEM12_SetAddress(op, static_cast<int32_t>(bit));
}

// The common range check, on the values as they came through the ABI.
uint16_t CheckArea(uint32_t addr, uint32_t len, const AreaLimits& area) {
    return CheckRange(static_cast<int32_t>(addr), static_cast<int32_t>(len), area);
}

// ---- the operations

uint16_t MEM12_ReadBit(CardOperation& op, uint32_t addr, uint32_t count, uint8_t* bits) {
    if (const uint16_t sw = CheckArea(addr, count, kBitArea); sw != kSwOk) return sw;
    PointAt(op, addr);

    const Answer a = op.Send(ReadBitsScript(count));
    const uint32_t partial = count % 8;
    if (!a.Is(count / 8 + (partial != 0 ? 1 : 0))) return kSwFailed;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t byte = i / 8;
        const bool in_partial_byte = partial != 0 && byte == count / 8;
        const uint32_t position = in_partial_byte ? 8 - partial + i % 8 : i % 8;
        bits[i] = static_cast<uint8_t>((unsigned{a.data[byte]} >> position) & 1u);
    }
    return kSwOk;
}

uint16_t MEM12_Read(CardOperation& op, uint32_t addr, uint32_t len, uint8_t* out) {
    if (const uint16_t sw = CheckArea(addr, len, kByteArea); sw != kSwOk) return sw;
    std::array<uint8_t, kBits> bits{};
    if (const uint16_t sw = MEM12_ReadBit(op, 8 * addr, 8 * len, bits.data()); sw != kSwOk) {
        return sw;
    }
    for (uint32_t j = 0; j < len; ++j) {
        unsigned byte = 0;
        for (unsigned k = 0; k < 8; ++k) byte |= (bits[8 * j + k] != 0 ? 1u : 0u) << k;
        out[j] = static_cast<uint8_t>(byte);
    }
    return kSwOk;
}

// Bit by bit from the address on, one script each. A 0 is programmed and
// must read back as 0; a 1 is not programmed but must read as 1, since the
// card cannot set a bit by writing it.
uint16_t MEM12_WriteBit(CardOperation& op, uint32_t addr, uint32_t count, const uint8_t* bits) {
    // Not the common range check: an address outside the card has its own status.
    if (addr >= kBits) return kSwWriteOutside;
    if (count == 0 || count > kBits) return kSwBadLength;
    if (addr + count > kBits) return kSwPastEnd;
    PointAt(op, addr);

    for (uint32_t i = 0; i < count; ++i) {
        const bool one = (bits[i] & 1u) != 0;
        const Answer a = op.Send(one ? PassOneScript() : WriteZeroScript());
        if (!a.Is(1)) return kSwFailed;
        const bool reads_one = a.data[0] != kSampledLow;
        if (reads_one != one) return kSwNotWritten;
    }
    return kSwOk;
}

// The bit is programmed twice, which erases the following byte; the erase is
// proven by that byte reading all ones. A bit of the last byte has no byte
// to erase after it: it is refused before the card is touched, so that the
// refused erase does not still clear the bit.
uint16_t MEM12_EraseBit(CardOperation& op, uint32_t bit) {
    if (bit >= kBits) return kSwBadAddress;
    const uint32_t following_byte = bit / 8 * 8 + 8;  // its first bit
    if (following_byte >= kBits) return kSwBadAddress;
    PointAt(op, bit);

    const Answer a = op.Send(EraseScript());
    if (!a.Is(1)) return kSwFailed;
    if (a.data[0] != kSampledLow) return kSwNotWritten;

    std::array<uint8_t, 8> next{};
    if (const uint16_t sw = MEM12_ReadBit(op, following_byte, 8, next.data()); sw != kSwOk)
        return sw;
    return std::ranges::all_of(next, [](uint8_t b) { return b == 1; }) ? kSwOk : kSwNotWritten;
}

// ---- the row's operations

constexpr uint32_t U(int32_t v) {
    return static_cast<uint32_t>(v);
}

uint16_t ReadBytes(CardOperation& op, int32_t addr, int32_t len, uint8_t* out) {
    return MEM12_Read(op, U(addr), U(len), out);
}

// The bit address goes on as its low byte.
uint16_t ReadBits(CardOperation& op, int32_t addr, int32_t count, uint8_t* out) {
    return MEM12_ReadBit(op, U(addr) & 0xFFu, U(count), out);
}

uint16_t WriteBits(CardOperation& op, int32_t addr, int32_t count, const uint8_t* in) {
    return MEM12_WriteBit(op, U(addr), U(count), in);
}

uint16_t EraseBit(CardOperation& op, int32_t bit) {
    return MEM12_EraseBit(op, U(bit));
}

}  // namespace

// No recovery: every operation brings the counter back to bit 0 first, and
// every script leaves the clock and RST low, so whatever an operation cut
// short left behind is gone by the next one's first script.
const CardDriver kMem12Driver{
    .read = ReadBytes,
    .read_bits = ReadBits,
    .write_bits = WriteBits,
    .erase_bit = EraseBit,
};

namespace {
constexpr uint16_t kAtrIds12[] = {0x0004, 0x280C, 0x2FF4, 0x4FF4, 0x9904};
constexpr uint16_t kAtrIds13[] = {0x01F6};
constexpr FamilyType kTypes[] = {
    {
        .code = DIVOR_CARD_COUNTER_128,
        .name = "counter-addressed 128-bit card",
        .driver = &kMem12Driver,
        .bytes = kBytes,
        .bits = kBits,
        .atr_ids = kAtrIds12,
        .sim_card = "counter128",
        .storage = {.served = true, .own_atr = true},
    },
    {
        .code = DIVOR_CARD_COUNTER_128_B,
        .name = "counter-addressed 128-bit card",
        .driver = &kMem12Driver,
        .bytes = kBytes,
        .bits = kBits,
        .atr_ids = kAtrIds13,
        .storage = {.served = true, .own_atr = true},
    },
};
}  // namespace

extern const CardFamily kCounter128Family{.name = "counter-addressed 128-bit card",
                                          .types = kTypes};

}  // namespace divor
