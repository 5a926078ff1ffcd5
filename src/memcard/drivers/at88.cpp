// Types 14 to 18: AT88SC102/1604-family cards.
//
// Bit-addressed memory behind an internal address counter: the
// identification script brings the counter to bit 0 (a pulse on RST), clock
// steps move it on one bit each, and the card puts the bit at the counter on
// I/O. A programming pulse on the programming contact (line 6) while CLK is
// high writes the bit at the counter to 0 when I/O is low, or erases the
// word (family 15) or byte (family 18) at the counter to ones when I/O is
// high; it leaves the counter where it was. Codes and erase keys are
// presented by clocking their bits in on I/O as the counter passes them.
//
// Two families, told apart by the first two bytes of the card:
//   15, AT88SC102-class: 1568 bits (196 bytes), written in 16-bit words;
//   18, AT88SC1604-class: 16384 bits (2048 bytes), written in bytes.
// Bytes go into the scripts and come out of the answers as they are: the
// card takes and gives bit 0 first, as the reader does.
//
// Contact operations: 50 / 40 CLK high / low, 53 / 43 RST high / low,
// 56 / 46 programming contact high / low, 57 / 47 fuse contact high / low,
// 52 / 42 I/O high / low, 72 I/O driven by the reader, 62 I/O released to
// the card, 12 I/O from the group's data, 02 I/O sampled, 7x line x driven
// at its latch, C4 / C5 4 / 5 ms.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "divor.h"
#include "link/guard.h"
#include "memcard/drivers/drivers.h"
#include "memcard/script.h"
#include "reader/trace.h"

namespace divor {
namespace {

// The level the scripts put on the fuse contact, for every handle of the
// process. Several threads may set it while others build scripts; a script
// takes it once, as it is built.
std::atomic<uint8_t> g_fuse_pin_flag{1};

constexpr uint8_t kFuseHigh = 0x57;
constexpr uint8_t kFuseLow = 0x47;

uint8_t FuseLevel() {
    return g_fuse_pin_flag.load(std::memory_order_relaxed) != 0 ? kFuseHigh : kFuseLow;
}

// ---- families

constexpr uint16_t kFamily102 = 15;
constexpr uint16_t kFamily1604 = 18;

constexpr uint16_t kId102 = 0xF0F0;
constexpr uint16_t kIds1604[] = {0x8C5C, 0x96AC, 0xAAAA, 0xB8C5, 0xE8D5, 0xED45, 0xFEAA};

constexpr uint32_t kBytes102 = 196;
constexpr uint32_t kBytes1604 = 2048;
constexpr uint32_t kLargestBits = kBytes1604 * 8;

uint32_t ByteSize(uint16_t family) {
    return family == kFamily102 ? kBytes102 : kBytes1604;
}
uint32_t BitSize(uint16_t family) {
    return ByteSize(family) * 8;
}
bool IsFamily(uint16_t id) {
    return id == kFamily102 || id == kFamily1604;
}

// ---- script pieces

constexpr uint8_t kP128[] = {0xFF, 0x08, 0x50, 0x40, 0x50, 0x40, 0x50, 0x40, 0x50, 0x40};
constexpr uint8_t kP64[] = {0xFB, 0x04, 0x50, 0x40, 0x50, 0x40};
constexpr uint8_t kP32[] = {0xF9, 0x02, 0x50, 0x40};
// 32 times: sample I/O, one clock step (four answer bytes).
constexpr uint8_t kR4[] = {0xFA, 0x03, 0x02, 0x50, 0x40};
// A clock step and the next bit sampled: a bit left at 1.
constexpr uint8_t kB1[] = {0x02, 0x03, 0x50, 0x40, 0x02};
// A programming pulse (5 ms) with I/O low, a clock step, a sample: a bit of
// a programmed byte written to 0.
constexpr uint8_t kB0[] = {0x07, 0x08, 0x56, 0x50, 0x46, 0xC5, 0x40, 0x50, 0x40, 0x02};
// The same for a bit write, sampled while CLK is high.
constexpr uint8_t kW0[] = {0x07, 0x08, 0x56, 0x50, 0x46, 0xC5, 0x40, 0x50, 0x02, 0x40};

// Openings: each ends where the fuse-level byte goes.
constexpr uint8_t kFuseOnly[] = {0x01, 0x02, 0x77};      // then F
constexpr uint8_t kFuseThenIo[] = {0x02, 0x03, 0x77};    // then F, 62 or 72
constexpr uint8_t kFuseThenRst[] = {0x03, 0x04, 0x77};   // then F 73 L
constexpr uint8_t kProgramOpen[] = {0x03, 0x04, 0x74};   // then F 72 42
constexpr uint8_t kIdentifyOpen[] = {0x06, 0x07, 0x77};  // then F, the RST pulse
constexpr uint8_t kIoReleased = 0x62;
constexpr uint8_t kIoDriven = 0x72;

// CLK low, RST pulse (counter to bit 0), I/O released.
constexpr uint8_t kRstPulse[] = {0x40, 0x53, 0x81, 0x43, 0x62};
// 16 times: sample, clock step (the identification code).
constexpr uint8_t kReadId[] = {0x7A, 0x03, 0x02, 0x50, 0x40};
// RST pulse again: the counter back at bit 0.
constexpr uint8_t kRewind[] = {0x01, 0x02, 0x53, 0x43};

// Programming contact high, I/O at V and driven, CLK high, programming
// contact low, 4 ms, CLK low; then eight samples of I/O (one answer byte).
constexpr uint8_t kProgramBitOpen[] = {0x06, 0x07, 0x56};  // then V
constexpr uint8_t kProgramBitPulse[] = {0x72, 0x50, 0x46, 0xC4, 0x40};
constexpr uint8_t kEraseLevel = 0x52;
constexpr uint8_t kWriteLevel = 0x42;
constexpr uint8_t kSampleByte[] = {0x38, 0x01, 0x02};

constexpr uint8_t kIoLowDriven[] = {0x72, 0x42};
// The bit write's opening carries line 4 low in place of the fuse level.
constexpr uint8_t kBitWriteOpen[] = {0x03, 0x04, 0x74, 0x44, 0x72, 0x42};

// Eight samples of I/O (one answer byte per bit), then a clock step.
constexpr uint8_t kBitRead[] = {0x38, 0x01, 0x02, 0x01, 0x02, 0x50, 0x40};

constexpr uint8_t kRstEnable = 0x73;
constexpr uint8_t kRstHigh = 0x53;
constexpr uint8_t kRstLow = 0x43;

// Eight bits of the following byte on I/O, each taken by a clock step.
constexpr uint8_t kSendCodeByte[] = {0x3A, 0x04, 0x12, 0x50, 0x40};
// The same with 10 us before each step, for erase keys.
constexpr uint8_t kSendKeyByte[] = {0x3B, 0x05, 0x12, 0x81, 0x50, 0x40};
// 16 samples (the code) and 8 samples (its attempts counter).
constexpr uint8_t kReadCode[] = {0x7A, 0x03, 0x02, 0x50, 0x40};
constexpr uint8_t kReadCounter[] = {0x3A, 0x03, 0x02, 0x50, 0x40};

// RST, line 4, programming and fuse contacts driven; RST low, line 4 high,
// programming and fuse contacts low.
constexpr uint8_t kPrepare[] = {0x07, 0x08, 0x73, 0x74, 0x76, 0x77, 0x43, 0x54, 0x46, 0x47};

// Read rest groups of 1 to 3 bytes, by the number of bytes.
constexpr uint8_t kRestGroupOp[] = {0x3A, 0x7A, 0xBA};
constexpr uint8_t kRestGroupOps[] = {0x03, 0x02, 0x50, 0x40};

constexpr uint32_t kReadChunk = 80;  // bytes per read script
constexpr uint32_t kChunkPieces = kReadChunk / 4;
constexpr uint32_t kBitsPerScript = 8;
constexpr uint32_t kCounterBits = 8;    // attempts counter after every code
constexpr uint32_t kCountedArea = 128;  // counter area after the counted erase key

// The first exchange that fails at the link (0xFFFF) ends an operation at
// once: the counter then stands nowhere the operation knows, and a reader
// that is gone would only make every later step wait for its timeout. No
// step brings the card back first: it keeps nothing of an exchange but its
// address counter, and every operation at an address starts with the
// identification script, whose RST pulse puts the counter back at bit 0.

// A step that ends the operation: no answer the step could use, whether the
// link failed (0xFFFF) or the card's answer had the wrong length (0x6FF0).
// Other statuses of the programming steps are left to the read-back.
bool Unanswered(uint16_t sw) {
    return sw == kSwLinkFailure || sw == kSwFailed;
}

// ---- scripts

Script Identification() {
    Script s;
    s.Add(kIdentifyOpen).Add(FuseLevel()).Add(kRstPulse);
    s.Add(kReadId).Add(kRewind);
    return s.Close();
}

// n clock steps in one script: 1024, 512, 256 or 128 (whole P128 pieces),
// 64, 32, or 1 to 31.
Script SkipScript(uint32_t n) {
    Script s;
    s.Add(kFuseOnly).Add(FuseLevel());
    if (n >= 128) {
        for (uint32_t i = 0; i < n / 128; ++i) s.Add(kP128);
    } else if (n == 64) {
        s.Add(kP64);
    } else if (n == 32) {
        s.Add(kP32);
    } else {
        s.Add({static_cast<uint8_t>(8 * n - 7), 0x02, 0x50, 0x40});
    }
    return s.Close();
}

Script Probe() {
    Script s;
    s.Add(kFuseThenIo).Add(FuseLevel()).Add(kIoReleased);
    return s.Close();
}

Script ProgramBitScript(uint8_t value) {
    Script s;
    s.Add(kFuseOnly).Add(FuseLevel());
    s.Add(kProgramBitOpen).Add((value & 1u) != 0 ? kEraseLevel : kWriteLevel).Add(kProgramBitPulse);
    s.Add(kSampleByte);
    return s.Close();
}

Script ProgramByte(uint8_t d) {
    Script s;
    s.Add(kProgramOpen).Add(FuseLevel()).Add(kIoLowDriven);
    for (unsigned bit = 0; bit < 8; ++bit) {
        if (((static_cast<unsigned>(d) >> bit) & 1u) != 0) {
            s.Add(kB1);
        } else {
            s.Add(kB0);
        }
    }
    return s.Close();
}

Script ReadChunk() {
    Script s;
    s.Add(kFuseThenIo).Add(FuseLevel()).Add(kIoReleased);
    for (uint32_t i = 0; i < kChunkPieces; ++i) s.Add(kR4);
    return s.Close();
}

// r = 1 to 79 bytes.
Script ReadRest(uint32_t r) {
    Script s;
    s.Add(kFuseThenIo).Add(FuseLevel()).Add(kIoReleased);
    for (uint32_t i = 0; i < r / 4; ++i) s.Add(kR4);
    if (const uint32_t m = r % 4; m > 0) s.Add(kRestGroupOp[m - 1]).Add(kRestGroupOps);
    return s.Close();
}

// k = 1 to 8 bits.
Script BitRead(uint32_t k) {
    Script s;
    s.Add(kFuseThenIo).Add(FuseLevel()).Add(kIoReleased);
    for (uint32_t i = 0; i < k; ++i) s.Add(kBitRead);
    return s.Close();
}

Script BitWrite(std::span<const uint8_t> bits) {
    Script s;
    s.Add(kBitWriteOpen);
    for (uint8_t b : bits) {
        if (b != 0) {
            s.Add(kB1);
        } else {
            s.Add(kW0);
        }
    }
    return s.Close();
}

Script Level(bool on) {
    Script s;
    s.Add(kFuseThenRst).Add(FuseLevel()).Add(kRstEnable).Add(on ? kRstHigh : kRstLow);
    return s.Close();
}

// A script that carries a code or a key: traced only as a redacted run.
uint16_t SendSecret(CardOperation& r, const Script& script) {
    const SecretScope secret;
    return Sent(Send(r, script));
}

Script CodeScript(const uint8_t* code) {
    Script s;
    s.Add(kFuseThenIo).Add(FuseLevel()).Add(kIoDriven);
    s.Add(kSendCodeByte).Add(code[0]);
    s.Add(kSendCodeByte).Add(code[1]);
    return s.Close();
}

Script CounterRead() {
    Script s;
    s.Add(kFuseThenIo).Add(FuseLevel()).Add(kIoReleased);
    s.Add(kReadCode).Add(kReadCounter);
    return s.Close();
}

Script KeyScript(std::span<const uint8_t> key) {
    Script s;
    s.Add(kFuseThenIo).Add(FuseLevel()).Add(kIoDriven);
    for (uint8_t k : key) s.Add(kSendKeyByte).Add(k);
    return s.Close();
}

Script Preparation() {
    Script s;
    s.Add(kPrepare);
    return s.Close();
}

// ---- script steps

// 15 or 18, 0x6FF0 for another card, or 0xFFFF when the link failed.
// Leaves the counter at bit 0.
uint16_t AT88_ReadId(CardOperation& r) {
    const Answer a = Send(r, Identification());
    if (!a.Is(2)) return a.Failure(kSwFailed);
    const auto id = static_cast<uint16_t>(a.data[0] << 8 | a.data[1]);
    if (id == kId102) return kFamily102;
    if (std::find(std::begin(kIds1604), std::end(kIds1604), id) != std::end(kIds1604)) {
        return kFamily1604;
    }
    return kSwFailed;
}

// Moves the counter on by n bits in as few scripts as the sizes allow.
// 0x9000, or 0xFFFF when the link failed.
uint16_t AT88_Skip(CardOperation& r, uint32_t n) {
    for (; n >= 1024; n -= 1024) {
        if (const uint16_t sw = Sent(Send(r, SkipScript(1024))); sw != kSwOk) return sw;
    }
    for (const uint32_t size : {512u, 256u, 128u, 64u, 32u}) {
        if (n < size) continue;
        if (const uint16_t sw = Sent(Send(r, SkipScript(size))); sw != kSwOk) return sw;
        n -= size;
    }
    return n > 0 ? Sent(Send(r, SkipScript(n))) : kSwOk;
}

// The bit at the counter from the level of I/O; 0xFFFF when the link failed.
uint16_t AT88_ProbeBit(CardOperation& r, uint8_t& bit) {
    const Answer a = Send(r, Probe());
    const std::optional<bool> high = a.Level();
    if (!high) return a.Failure(kSwFailed);
    bit = *high ? 1 : 0;
    return kSwOk;
}

// Bit 0 of value: 1 erases at the counter, 0 writes the bit to 0. The bit
// read back must equal it.
uint16_t AT88_ProgramBit(CardOperation& r, uint8_t value) {
    const Answer a = Send(r, ProgramBitScript(value));
    if (!a.Is(1)) return a.Failure(kSwFailed);
    return (a.data[0] & 1u) == (value & 1u) ? kSwOk : kSwNotWritten;
}

// Programs the 8 bits from the counter on, bit 0 first; moves the counter on
// by 8.
uint16_t AT88_WriteByte(CardOperation& r, uint8_t d) {
    const Answer a = Send(r, ProgramByte(d));
    if (!a.Is(1)) return a.Failure(kSwFailed);
    return a.data[0] == d ? kSwOk : kSwNotWritten;
}

uint16_t AT88_SetLevel(CardOperation& r, bool on) {
    return Sent(Send(r, Level(on)));
}

// The family for an operation that positions; otherwise `family` holds the
// status to return (0x6FF0 for another card, 0xFFFF when the link failed).
bool IdentifyFamily(CardOperation& r, uint16_t& family) {
    family = AT88_ReadId(r);
    return IsFamily(family);
}

// ---- byte and bit operations

uint16_t AT88_ReadBytes(CardOperation& r, uint32_t addr, uint32_t len, uint8_t* buf) {
    if (len == 0) return kSwBadLength;
    uint16_t family = 0;
    if (!IdentifyFamily(r, family)) return family;
    const AreaLimits area{.size = ByteSize(family)};
    const auto sw = CheckRange(static_cast<int32_t>(addr), static_cast<int32_t>(len), area);
    if (sw != kSwOk) return sw;
    if (const uint16_t skipped = AT88_Skip(r, addr * 8); skipped != kSwOk) return skipped;

    uint32_t done = 0;
    for (; len - done >= kReadChunk; done += kReadChunk) {
        const Answer a = Send(r, ReadChunk());
        if (!a.Is(kReadChunk)) return a.Failure(kSwFailed);
        std::copy_n(a.data.begin(), kReadChunk, buf + done);
    }
    if (const uint32_t rest = len - done; rest > 0) {
        const Answer a = Send(r, ReadRest(rest));
        if (!a.Is(rest)) return a.Failure(kSwFailed);
        std::copy_n(a.data.begin(), rest, buf + done);
    }
    return kSwOk;
}

// The identification and limits of the bit operations: 0x9000 with the
// family, or the status to return.
uint16_t CheckBits(CardOperation& r, uint32_t addr, uint32_t count) {
    if (count == 0) return kSwBadLength;
    uint16_t family = 0;
    if (!IdentifyFamily(r, family)) return family;
    return CheckRange(static_cast<int32_t>(addr), static_cast<int32_t>(count),
                      AreaLimits{.size = BitSize(family)});
}

uint16_t AT88_ReadBits(CardOperation& r, uint32_t addr, uint32_t count, uint8_t* bits) {
    if (const uint16_t sw = CheckBits(r, addr, count); sw != kSwOk) return sw;
    if (const uint16_t sw = AT88_Skip(r, addr); sw != kSwOk) return sw;

    for (uint32_t done = 0; done < count;) {
        const uint32_t k = std::min(kBitsPerScript, count - done);
        const Answer a = Send(r, BitRead(k));
        if (!a.Is(k)) return a.Failure(kSwFailed);
        for (uint32_t i = 0; i < k; ++i) bits[done + i] = a.data[i] != 0 ? 1 : 0;
        done += k;
    }
    return kSwOk;
}

// The samples of a bit write are not judged, only counted: one answer byte
// per bit, or the bits packed eight to a byte as the reader forms answers.
bool BitWriteAnswered(const Answer& a, uint32_t k) {
    return a.Is(k) || a.Is((k + 7) / 8);
}

// Programs the zeros of `data` (one byte per bit) and proves the whole
// range by reading it back: each caller byte must equal the bit as read.
uint16_t AT88_WriteBits(CardOperation& r, uint32_t addr, uint32_t count, const uint8_t* data) {
    if (const uint16_t sw = CheckBits(r, addr, count); sw != kSwOk) return sw;
    if (const uint16_t sw = AT88_Skip(r, addr); sw != kSwOk) return sw;

    for (uint32_t done = 0; done < count;) {
        const uint32_t k = std::min(kBitsPerScript, count - done);
        const Answer a = Send(r, BitWrite({data + done, k}));
        if (!BitWriteAnswered(a, k)) return a.Failure(kSwFailed);
        done += k;
    }

    std::vector<uint8_t> back(count);
    if (const uint16_t sw = AT88_ReadBits(r, addr, count, back.data()); sw != kSwOk) return sw;
    return std::equal(data, data + count, back.begin()) ? kSwOk : kSwNotWritten;
}

// The counter position for an operation given a signed position: at or
// beyond 0 identified and skipped to, below 0 left where it is.
uint16_t PositionAt(CardOperation& r, int32_t addr) {
    if (addr < 0) return kSwOk;
    uint16_t family = 0;
    if (!IdentifyFamily(r, family)) return family;
    if (static_cast<uint32_t>(addr) >= BitSize(family)) return kSwBadAddress;
    return AT88_Skip(r, static_cast<uint32_t>(addr));
}

// Erases the word or byte at `addr`, or at the counter for a negative one.
uint16_t AT88_EraseBit(CardOperation& r, int32_t addr) {
    if (const uint16_t sw = PositionAt(r, addr); sw != kSwOk) return sw;
    return AT88_ProgramBit(r, 1);
}

// Writes the bit at `addr` to 0 while RST is held high. A negative address
// counts clock steps from the counter's present position instead. Only the
// link's failures count: what the write's sample shows is not judged. A card
// left with RST high by a failed link is brought low by the next operation's
// identification.
uint16_t AT88_RaisedWrite(CardOperation& r, int32_t addr) {
    uint32_t steps = 0;
    uint32_t limit = kLargestBits;
    if (addr >= 0) {
        const uint16_t family = AT88_ReadId(r);
        if (family == kSwLinkFailure) return family;
        if (IsFamily(family)) limit = BitSize(family);
        steps = static_cast<uint32_t>(addr);
    } else {
        steps = 0u - static_cast<uint32_t>(addr);
    }
    if (steps >= limit) return kSwBadAddress;
    if (const uint16_t sw = AT88_Skip(r, steps); sw != kSwOk) return sw;
    if (const uint16_t sw = AT88_SetLevel(r, true); sw != kSwOk) return sw;
    if (AT88_ProgramBit(r, 0) == kSwLinkFailure) return kSwLinkFailure;
    return AT88_SetLevel(r, false);
}

// Rewrites the bytes from `start` with `image`: unchanged units are stepped
// over, others erased and programmed; statuses of the programming steps are
// left to the read-back. `unit` is 2 bytes (words) or 1.
uint16_t ProgramImage(CardOperation& r, uint16_t family, uint32_t start, const uint8_t* old_image,
                      const uint8_t* new_image, uint32_t n, uint32_t unit) {
    if (const uint16_t id = AT88_ReadId(r); id != family) {
        return id == kSwLinkFailure ? id : kSwFailed;
    }
    if (const uint16_t sw = AT88_Skip(r, start * 8); sw != kSwOk) return sw;
    for (uint32_t i = 0; i < n; i += unit) {
        if (std::equal(new_image + i, new_image + i + unit, old_image + i)) {
            if (const uint16_t sw = AT88_Skip(r, unit * 8); sw != kSwOk) return sw;
            continue;
        }
        if (const uint16_t sw = AT88_ProgramBit(r, 1); Unanswered(sw)) return sw;
        for (uint32_t j = i; j < i + unit; ++j) {
            if (const uint16_t sw = AT88_WriteByte(r, new_image[j]); Unanswered(sw)) return sw;
        }
    }
    return kSwOk;
}

// A read-back over `n` bytes from `start` that must equal `image`.
uint16_t ReadBack(CardOperation& r, uint32_t start, const uint8_t* image, uint32_t n) {
    std::array<uint8_t, kBytes1604> back{};
    if (const uint16_t sw = AT88_ReadBytes(r, start, n, back.data()); sw != kSwOk) return sw;
    return std::equal(image, image + n, back.begin()) ? kSwOk : kSwNotWritten;
}

// Family 15 writes whole 16-bit words at even byte addresses: a byte before
// or after the data that shares its word keeps its old value.
uint16_t AT88_WriteWords(CardOperation& r, uint32_t addr, uint32_t len, const uint8_t* data) {
    if (len == 0) return kSwBadLength;
    const bool front_fill = (addr & 1u) != 0;
    const uint32_t start = front_fill ? addr - 1 : addr;
    uint64_t span = uint64_t{len} + (front_fill ? 1 : 0);
    const bool back_fill = (span & 1u) != 0;
    span += back_fill ? 1 : 0;
    // Longer than any card: the range check answers for it.
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(span, UINT32_MAX));

    std::array<uint8_t, kBytes1604> old_image{};
    if (const uint16_t sw = AT88_ReadBytes(r, start, n, old_image.data()); sw != kSwOk) return sw;
    std::array<uint8_t, kBytes1604> new_image = old_image;
    std::copy_n(data, len, new_image.begin() + (front_fill ? 1 : 0));

    const uint16_t sw =
        ProgramImage(r, kFamily102, start, old_image.data(), new_image.data(), n, 2);
    if (sw != kSwOk) return sw;
    return ReadBack(r, start, new_image.data(), n);
}

// Family 18 writes bytes.
uint16_t AT88_WriteBytes(CardOperation& r, uint32_t addr, uint32_t len, const uint8_t* data) {
    std::array<uint8_t, kBytes1604> old_image{};
    if (const uint16_t sw = AT88_ReadBytes(r, addr, len, old_image.data()); sw != kSwOk) return sw;
    const uint16_t sw = ProgramImage(r, kFamily1604, addr, old_image.data(), data, len, 1);
    if (sw != kSwOk) return sw;
    return ReadBack(r, addr, data, len);
}

// ---- codes and erase keys

constexpr uint32_t kSecurityCode = 80;  // bit address of the code at selector 2
constexpr uint32_t kSecurityCodeByte = kSecurityCode / 8;
constexpr uint32_t kCodeLength = 2;
constexpr uint32_t kEraseKey1 = 176;   // 6 bytes, then the bit it lets erase
constexpr uint32_t kEraseKey2 = 1248;  // 4 bytes, then the bit or a counter area
constexpr size_t kEraseKey1Length = 6;
constexpr size_t kEraseKey2Length = 4;
constexpr uint32_t kFullCounter = 8;
// The attempt bit still read 1 after it was written to 0.
constexpr uint16_t kSwAttemptStayed = 0x6300;

uint16_t AT88_Prepare(CardOperation& r) {
    return Sent(Send(r, Preparation()));
}

// Presents a code: one attempt bit of its counter is written to 0, then the
// counter is erased, which the card allows only after the right code. A
// full counter afterwards is success; fewer ones are the attempts left.
uint16_t AT88_VerifyCode(CardOperation& r, uint32_t addr, const uint8_t* code, uint8_t& attempts) {
    if (const uint16_t id = AT88_ReadId(r); !IsFamily(id)) {
        return id == kSwLinkFailure ? id : kSwNoType;
    }
    if (const uint16_t sw = AT88_Skip(r, addr); sw != kSwOk) return sw;
    if (const uint16_t sw = SendSecret(r, CodeScript(code)); sw != kSwOk) return sw;

    bool found = false;
    for (uint32_t pass = 0; pass < kCounterBits && !found; ++pass) {
        uint8_t bit = 0;
        if (const uint16_t sw = AT88_ProbeBit(r, bit); sw != kSwOk) return sw;
        if (bit == 1) {
            if (const uint16_t sw = AT88_ProgramBit(r, 0); Unanswered(sw)) return sw;
            found = true;
        } else if (const uint16_t sw = AT88_Skip(r, 1); sw != kSwOk) {
            return sw;
        }
    }
    if (!found) return kSwWrongCode;

    uint8_t stayed = 0;
    if (const uint16_t sw = AT88_ProbeBit(r, stayed); sw != kSwOk) return sw;
    if (stayed == 1) return kSwAttemptStayed;

    if (const uint16_t sw = AT88_ProgramBit(r, 1); Unanswered(sw)) return sw;
    uint8_t ignored = 0;
    if (const uint16_t sw = AT88_ProbeBit(r, ignored); sw != kSwOk) return sw;
    // Only a failed link counts here: the counter read below judges the card.
    if (AT88_ReadId(r) == kSwLinkFailure) return kSwLinkFailure;
    if (const uint16_t sw = AT88_Skip(r, addr); sw != kSwOk) return sw;

    // The verdict rests on the whole counter read: the code and its counter.
    const Answer a = Send(r, CounterRead());
    if (!a.Is(3)) return a.Failure(kSwFailed);
    const auto left = static_cast<uint8_t>(std::popcount(a.data[2]));
    attempts = left;
    return left == kFullCounter ? kSwOk : WrongCode(left);
}

// Prepares the contacts, positions (unless addr is negative) and clocks the
// key in.
uint16_t PresentKey(CardOperation& r, int32_t addr, std::span<const uint8_t> key) {
    if (const uint16_t sw = AT88_Prepare(r); sw != kSwOk) return sw;
    if (addr >= 0) {
        uint16_t family = 0;
        if (!IdentifyFamily(r, family)) return family;
        if (const uint16_t sw = AT88_Skip(r, static_cast<uint32_t>(addr)); sw != kSwOk) return sw;
    }
    return SendSecret(r, KeyScript(key));
}

// The bit after an accepted key erases: 0x9000 when it reads back 1.
uint16_t AT88_VerifyEraseKey(CardOperation& r, int32_t addr, const uint8_t* key, size_t key_len) {
    if (const uint16_t sw = PresentKey(r, addr, {key, key_len}); sw != kSwOk) return sw;
    return AT88_ProgramBit(r, 1);
}

// After the key, the first 1 bit of the counter area that follows is
// written to 0. The presentation reports no outcome of its own.
uint16_t AT88_VerifyEraseKeyCounted(CardOperation& r, int32_t addr, const uint8_t* key) {
    if (const uint16_t sw = PresentKey(r, addr, {key, kEraseKey2Length}); sw != kSwOk) return sw;
    for (uint32_t pass = 0; pass < kCountedArea; ++pass) {
        uint8_t bit = 0;
        if (const uint16_t sw = AT88_ProbeBit(r, bit); sw != kSwOk) return sw;
        if (bit == 1) return AT88_ProgramBit(r, 0);
        if (const uint16_t sw = AT88_Skip(r, 1); sw != kSwOk) return sw;
    }
    return kSwFailed;
}

// ---- the rows' operations, with the values of the exports

uint16_t ReadBytesOp(CardOperation& r, int32_t addr, int32_t len, uint8_t* out) {
    return AT88_ReadBytes(r, static_cast<uint32_t>(addr), static_cast<uint32_t>(len), out);
}
uint16_t WriteWordsOp(CardOperation& r, int32_t addr, int32_t len, const uint8_t* in) {
    return AT88_WriteWords(r, static_cast<uint32_t>(addr), static_cast<uint32_t>(len), in);
}
uint16_t WriteBytesOp(CardOperation& r, int32_t addr, int32_t len, const uint8_t* in) {
    return AT88_WriteBytes(r, static_cast<uint32_t>(addr), static_cast<uint32_t>(len), in);
}
uint16_t ReadBitsOp(CardOperation& r, int32_t addr, int32_t count, uint8_t* out) {
    return AT88_ReadBits(r, static_cast<uint32_t>(addr), static_cast<uint32_t>(count), out);
}
uint16_t WriteBitsOp(CardOperation& r, int32_t addr, int32_t count, const uint8_t* in) {
    return AT88_WriteBits(r, static_cast<uint32_t>(addr), static_cast<uint32_t>(count), in);
}
// Only the address counts.
uint16_t RaisedWriteOp(CardOperation& r, int32_t addr, int32_t, const uint8_t*) {
    return AT88_RaisedWrite(r, addr);
}

uint16_t VerifyCodeOp(CardOperation& r, const CodeSlot& slot, uint8_t, const uint8_t* code,
                      uint8_t& remaining) {
    return AT88_VerifyCode(r, slot.code_address, code, remaining);
}
uint16_t VerifyKey1Op(CardOperation& r, const CodeSlot& slot, uint8_t, const uint8_t* key,
                      uint8_t&) {
    return AT88_VerifyEraseKey(r, slot.code_address, key, kEraseKey1Length);
}
uint16_t VerifyKey2Op(CardOperation& r, const CodeSlot& slot, uint8_t, const uint8_t* key,
                      uint8_t&) {
    return AT88_VerifyEraseKey(r, slot.code_address, key, kEraseKey2Length);
}
uint16_t VerifyCountedKeyOp(CardOperation& r, const CodeSlot& slot, uint8_t, const uint8_t* key,
                            uint8_t&) {
    return AT88_VerifyEraseKeyCounted(r, slot.code_address, key);
}

// The old code at bit 80, then the new one into bytes 10 and 11.
uint16_t ChangeCode102(CardOperation& r, const uint8_t* old_code, const uint8_t* new_code) {
    uint8_t attempts = 0;
    if (const uint16_t sw = AT88_VerifyCode(r, kSecurityCode, old_code, attempts); sw != kSwOk) {
        return sw;
    }
    const SecretScope secret;  // the new code is never traced
    return AT88_WriteWords(r, kSecurityCodeByte, kCodeLength, new_code);
}
uint16_t ChangeCode1604(CardOperation& r, const uint8_t* old_code, const uint8_t* new_code) {
    uint8_t attempts = 0;
    if (const uint16_t sw = AT88_VerifyCode(r, kSecurityCode, old_code, attempts); sw != kSwOk) {
        return sw;
    }
    const SecretScope secret;
    return AT88_WriteBytes(r, kSecurityCodeByte, kCodeLength, new_code);
}

constexpr CodeSlot kCodes102[] = {
    {.selector = 2, .selector_mask = 0xFF, .code_address = kSecurityCode, .verify = VerifyCodeOp},
    {.selector = 22, .selector_mask = 0xFF, .code_address = kEraseKey1, .verify = VerifyKey1Op},
    {.selector = 36, .selector_mask = 0xFF, .code_address = kEraseKey2, .verify = VerifyKey2Op},
    {.selector = 52,
     .selector_mask = 0xFF,
     .code_address = kEraseKey2,
     .answers_failed = true,
     .verify = VerifyCountedKeyOp},
};

// The nine codes of family 18, each followed by its attempts counter.
constexpr CodeSlot kCodes1604[] = {
    {.selector = 2, .selector_mask = 0xFF, .code_address = 80, .verify = VerifyCodeOp},
    {.selector = 18, .selector_mask = 0xFF, .code_address = 168, .verify = VerifyCodeOp},
    {.selector = 34, .selector_mask = 0xFF, .code_address = 192, .verify = VerifyCodeOp},
    {.selector = 50, .selector_mask = 0xFF, .code_address = 4312, .verify = VerifyCodeOp},
    {.selector = 66, .selector_mask = 0xFF, .code_address = 4336, .verify = VerifyCodeOp},
    {.selector = 82, .selector_mask = 0xFF, .code_address = 8456, .verify = VerifyCodeOp},
    {.selector = 98, .selector_mask = 0xFF, .code_address = 8480, .verify = VerifyCodeOp},
    {.selector = 114, .selector_mask = 0xFF, .code_address = 12600, .verify = VerifyCodeOp},
    {.selector = 130, .selector_mask = 0xFF, .code_address = 12624, .verify = VerifyCodeOp},
};

}  // namespace

const CardDriver kAt88Driver14To16{
    .first_type = 14,
    .last_type = 16,
    .family = "AT88SC102-class",
    .read = ReadBytesOp,
    .write = WriteWordsOp,
    .write_protected = RaisedWriteOp,
    .write_protected_buffer = BufferUse::kUnused,
    .read_bits = ReadBitsOp,
    .write_bits = WriteBitsOp,
    .erase_bit = AT88_EraseBit,
    .codes = kCodes102,
    .wrong_code_selector = kSwFailed,
    .change_selector = 2,
    .change_pin = ChangeCode102,
};

// Type 17 has the bit operations and codes but no byte read or write.
const CardDriver kAt88Driver17{
    .first_type = 17,
    .last_type = 17,
    .family = "AT88SC102/1604-family",
    .write_protected = RaisedWriteOp,
    .write_protected_buffer = BufferUse::kUnused,
    .read_bits = ReadBitsOp,
    .write_bits = WriteBitsOp,
    .erase_bit = AT88_EraseBit,
    .codes = kCodes102,
    .wrong_code_selector = kSwFailed,
    .change_selector = 2,
    .change_pin = ChangeCode102,
};

const CardDriver kAt88Driver18{
    .first_type = 18,
    .last_type = 18,
    .family = "AT88SC1604-class",
    .read = ReadBytesOp,
    .write = WriteBytesOp,
    .write_protected = RaisedWriteOp,
    .write_protected_buffer = BufferUse::kUnused,
    .read_bits = ReadBitsOp,
    .write_bits = WriteBitsOp,
    .erase_bit = AT88_EraseBit,
    .codes = kCodes1604,
    .wrong_code_selector = kSwFailed,
    .change_selector = 2,
    .change_pin = ChangeCode1604,
};

}  // namespace divor

// Sets the fuse-contact level of every following script of the types 14 to
// 18 driver, for all handles: a non-zero low byte high, a zero low byte low.
extern "C" DIVOR_API int32_t DIVOR_CALL AT88_SetFusepin(int32_t on) {
    return divor::GuardedCall<int32_t>(divor::kSwLinkFailure, [&]() -> int32_t {
        divor::g_fuse_pin_flag.store((on & 0xFF) != 0 ? 1 : 0, std::memory_order_relaxed);
        return divor::kSwOk;
    });
}
