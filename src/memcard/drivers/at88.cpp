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
#include <optional>
#include <span>
#include <vector>

#include "common/secret_scope.h"
#include "common/wipe.h"
#include "divor.h"
#include "link/guard.h"
#include "link/reader_handle.h"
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

// ---- where the codes and keys are

constexpr uint32_t kSecurityCode = 80;  // bit address of the code at selector 2
constexpr uint32_t kSecurityCodeByte = kSecurityCode / 8;
constexpr uint32_t kEraseKey1 = 176;   // 6 bytes, then the bit it lets erase
constexpr uint32_t kEraseKey2 = 1248;  // 4 bytes, then the bit or a counter area
constexpr uint32_t kCodes1604[] = {80, 168, 192, 4312, 4336, 8456, 8480, 12600, 12624};

// The bytes each presentation takes from the caller's buffer, and no more.
constexpr size_t kCodeLength = 2;
constexpr size_t kEraseKey1Length = 6;
constexpr size_t kEraseKey2Length = 4;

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
// kB0 and kW0 with CLK held low through the programming contact's pulse:
// without CLK high the card programs nothing. A bit left at 1 takes them
// under a secret scope, so that every bit of a new code or key goes out as a
// script piece of one length and time, whatever its value.
constexpr uint8_t kB1Kept[] = {0x07, 0x08, 0x56, 0x40, 0x46, 0xC5, 0x40, 0x50, 0x40, 0x02};
constexpr uint8_t kW1Kept[] = {0x07, 0x08, 0x56, 0x40, 0x46, 0xC5, 0x40, 0x50, 0x02, 0x40};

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
// The same with CLK held low: nothing programmed, the bit sampled as it is.
constexpr uint8_t kKeepBitPulse[] = {0x72, 0x40, 0x46, 0xC4, 0x40};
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

// The card keeps nothing of an exchange but its address counter, the codes
// and keys it accepted and the levels the reader holds. An operation at an
// address starts with the identification script, whose RST pulse puts the
// counter back at bit 0, unless the way from bit 0 would pass over an erase
// key zone the counter has already left (see GoOnForward). Only the raised
// write leaves a level across scripts (RST high between its level scripts);
// the family's recovery brings RST low again after an operation that failed.

// ---- scripts

Script Identification() {
    Script s;
    s.Add(kIdentifyOpen).Add(FuseLevel()).Add(kRstPulse);
    s.Add(kReadId).Add(kRewind);
    return s.Close();
}

// n clock steps in one script: 1024, 512, 256 or 128 (whole P128 pieces),
// 64, 32, or 1 to 31. The level answer is the bit the counter reaches; under
// a secret scope that may be a code's or key's bit, so the script closes on
// CLK instead.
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
    return SecretScope::Active() ? s.CloseOnClock() : s.Close();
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

// The erase's script without its effect: its length and time, the bit at the
// counter sampled, nothing programmed.
Script KeepBitScript() {
    Script s;
    s.Add(kFuseOnly).Add(FuseLevel());
    s.Add(kProgramBitOpen).Add(kEraseLevel).Add(kKeepBitPulse);
    s.Add(kSampleByte);
    return s.Close();
}

Script ProgramByte(uint8_t d) {
    const bool secret = SecretScope::Active();
    Script s;
    s.Add(kProgramOpen).Add(FuseLevel()).Add(kIoLowDriven);
    for (unsigned bit = 0; bit < 8; ++bit) {
        if (((static_cast<unsigned>(d) >> bit) & 1u) != 0) {
            s.Add(secret ? std::span<const uint8_t>(kB1Kept) : std::span<const uint8_t>(kB1));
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
    const bool secret = SecretScope::Active();
    Script s;
    s.Add(kBitWriteOpen);
    for (uint8_t b : bits) {
        if (b != 0) {
            s.Add(secret ? std::span<const uint8_t>(kW1Kept) : std::span<const uint8_t>(kB1));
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

Script CodeScript(const uint8_t* code) {
    Script s;
    s.Add(kFuseThenIo).Add(FuseLevel()).Add(kIoDriven);
    s.Add(kSendCodeByte).Add(code[0]);
    s.Add(kSendCodeByte).Add(code[1]);
    return s.CloseOnClock();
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
    return s.CloseOnClock();
}

Script Preparation() {
    Script s;
    s.Add(kPrepare);
    return s.Close();
}

struct SecretBits {
    uint32_t first;
    uint32_t bits;
};
constexpr SecretBits kSecrets102[] = {
    {kSecurityCode, kCodeLength * 8},
    {kEraseKey1, kEraseKey1Length * 8},
    {kEraseKey2, kEraseKey2Length * 8},
};
constexpr auto kSecrets1604 = [] {
    std::array<SecretBits, std::size(kCodes1604)> out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = {kCodes1604[i], kCodeLength * 8};
    return out;
}();

// Whether bits first to first + n - 1 of the family's memory hold a code or
// a key: a read of them gives a code back once it was presented, a write
// carries a new one. Such operations go under a secret scope.
bool HoldsSecret(uint16_t family, uint64_t first, uint64_t n) {
    const std::span<const SecretBits> secrets = family == kFamily102
                                                    ? std::span<const SecretBits>(kSecrets102)
                                                    : std::span<const SecretBits>(kSecrets1604);
    return std::any_of(secrets.begin(), secrets.end(), [&](const SecretBits& s) {
        return first < s.first + s.bits && s.first < first + n;
    });
}

// ---- the address counter, as the operations leave it

// Every script moves the card's counter by a known number of bits. The
// handle keeps where the last operation left it, so that an operation can go
// on forward from there: on the AT88SC102-class card a pass of the counter
// over an erase key zone compares the key again with whatever is on I/O, and
// a mismatch takes an accepted key back, so the way back through bit 0 would
// undo the key that the erase of its zone needs. The security code and the
// other codes stay accepted whatever passes over them.
uint32_t& CounterOf(CardOperation& op) {
    return op.Reader().CardCounter;
}
bool CounterKnown(CardOperation& op) {
    return CounterOf(op) != ReaderHandle::kCounterUnknown;
}
void ForgetCounter(CardOperation& op) {
    CounterOf(op) = ReaderHandle::kCounterUnknown;
}
// The counter moved on by `bits` (and starts again at 0 after the last bit).
void Moved(CardOperation& op, uint32_t bits) {
    if (!CounterKnown(op)) return;
    const uint64_t size = BitSize(op.Reader().CounterFamily);
    CounterOf(op) = static_cast<uint32_t>((uint64_t{CounterOf(op)} + bits) % size);
}

// The erase key zones, by family: a pass over one presents its key again.
struct KeyZone {
    uint32_t first;
    uint32_t end;
};
constexpr KeyZone kKeyZones102[] = {{kEraseKey1, kEraseKey1 + kEraseKey1Length * 8},
                                    {kEraseKey2, kEraseKey2 + kEraseKey2Length * 8}};
std::span<const KeyZone> KeyZones(uint16_t family) {
    return family == kFamily102 ? std::span<const KeyZone>(kKeyZones102)
                                : std::span<const KeyZone>();
}

// Whether an operation at bit `target` goes on forward from where the
// counter stands rather than from bit 0: the way from bit 0 would pass over
// a key zone that the counter has left behind, and the way forward passes
// over none.
bool GoOnForward(CardOperation& op, uint16_t family, uint64_t target) {
    if (!CounterKnown(op) || op.Reader().CounterFamily != family) return false;
    const uint32_t at = CounterOf(op);
    if (target < at || target >= BitSize(family)) return false;
    bool behind = false;
    for (const KeyZone& zone : KeyZones(family)) {
        if (zone.first >= at && zone.first < target) return false;
        if (zone.end <= at) behind = true;
    }
    return behind;
}

// An operation's status, with the counter forgotten where it failed on the
// way (the counter then stands where no step can say).
uint16_t Tracked(CardOperation& op, uint16_t sw) {
    if (sw == kSwFailed || sw == kSwLinkFailure || op.Result(sw) != sw) ForgetCounter(op);
    return sw;
}

// ---- script steps

// One exchange whose answer the step does not judge. A status word of the
// reader's own says the card did not run the script, so the counter stands
// where the operation does not know: the operation ends with 0x6FF0. A lost
// link ends it by itself.
Answer Step(CardOperation& op, const Script& script) {
    Answer a = op.Send(script);
    if (Sent(a) == kSwFailed) op.Fail(kSwFailed);
    return a;
}

// 15 or 18, or 0x6FF0 for an answer of the wrong length or another card.
// Leaves the counter at bit 0.
uint16_t AT88_ReadId(CardOperation& op) {
    ForgetCounter(op);
    const Answer a = op.Send(Identification());
    if (!a.Is(2)) return kSwFailed;
    const auto id = static_cast<uint16_t>(a.data[0] << 8 | a.data[1]);
    uint16_t family = kSwFailed;
    if (id == kId102) family = kFamily102;
    if (std::find(std::begin(kIds1604), std::end(kIds1604), id) != std::end(kIds1604)) {
        family = kFamily1604;
    }
    if (IsFamily(family)) {
        CounterOf(op) = 0;
        op.Reader().CounterFamily = family;
    }
    return family;
}

// Moves the counter on by n bits in as few scripts as the sizes allow.
void AT88_Skip(CardOperation& op, uint32_t n) {
    Moved(op, n);
    for (; n >= 1024; n -= 1024) Step(op, SkipScript(1024));
    for (const uint32_t size : {512u, 256u, 128u, 64u, 32u}) {
        if (n < size) continue;
        Step(op, SkipScript(size));
        n -= size;
    }
    if (n > 0) Step(op, SkipScript(n));
}

// The bit at the counter from the level of I/O.
uint8_t AT88_ProbeBit(CardOperation& op) {
    return op.Level(Probe()) ? 1 : 0;
}

// Bit 0 of value: 1 erases at the counter, 0 writes the bit to 0. The bit
// read back must equal it; 0x6FF0 for an answer of the wrong length.
uint16_t AT88_ProgramBit(CardOperation& op, uint8_t value) {
    const Answer a = Step(op, ProgramBitScript(value));
    if (!a.Is(1)) return kSwFailed;
    return (a.data[0] & 1u) == (value & 1u) ? kSwOk : kSwNotWritten;
}

// Programs the 8 bits from the counter on, bit 0 first; moves the counter on
// by 8.
uint16_t AT88_WriteByte(CardOperation& op, uint8_t d) {
    const Answer a = Step(op, ProgramByte(d));
    Moved(op, 8);
    if (!a.Is(1)) return kSwFailed;
    return a.data[0] == d ? kSwOk : kSwNotWritten;
}

// The erase's exchange with nothing programmed; 0x6FF0 for an answer of the
// wrong length.
uint16_t AT88_KeepBit(CardOperation& op) {
    return Step(op, KeepBitScript()).Is(1) ? kSwOk : kSwFailed;
}

// RST falling at the level off puts the counter back at bit 0.
void AT88_SetLevel(CardOperation& op, bool on) {
    Step(op, Level(on));
    if (!on && CounterKnown(op)) CounterOf(op) = 0;
}

// The family's recovery: RST low, in case a raised write was cut between its
// level scripts. With RST held high the card would neither move its counter
// nor show a bit, and an operation that does not identify first (a negative
// position) would misread it.
void Recover(CardOperation& op) {
    ForgetCounter(op);
    op.Send(Level(false));
}

// ---- byte and bit operations

uint16_t AT88_ReadBytes(CardOperation& op, uint32_t addr, uint32_t len, uint8_t* buf) {
    if (len == 0) return kSwBadLength;
    uint16_t family = op.Reader().CounterFamily;
    if (!GoOnForward(op, family, uint64_t{addr} * 8)) {
        family = AT88_ReadId(op);
        if (!IsFamily(family)) return kSwFailed;
    }
    const AreaLimits area{.size = ByteSize(family)};
    const auto sw = CheckRange(static_cast<int32_t>(addr), static_cast<int32_t>(len), area);
    if (sw != kSwOk) return sw;
    std::optional<SecretScope> secret;
    if (HoldsSecret(family, uint64_t{addr} * 8, uint64_t{len} * 8)) secret.emplace();
    AT88_Skip(op, addr * 8 - CounterOf(op));

    uint32_t done = 0;
    for (; len - done >= kReadChunk; done += kReadChunk) {
        Moved(op, kReadChunk * 8);
        const Answer a = Step(op, ReadChunk());
        if (!a.Is(kReadChunk)) return kSwFailed;
        std::copy_n(a.data.begin(), kReadChunk, buf + done);
    }
    if (const uint32_t rest = len - done; rest > 0) {
        Moved(op, rest * 8);
        const Answer a = Step(op, ReadRest(rest));
        if (!a.Is(rest)) return kSwFailed;
        std::copy_n(a.data.begin(), rest, buf + done);
    }
    return kSwOk;
}

// The identification and limits of the bit operations: 0x9000 with the
// family, or the status to return.
uint16_t CheckBits(CardOperation& op, uint32_t addr, uint32_t count, uint16_t& family) {
    if (count == 0) return kSwBadLength;
    family = op.Reader().CounterFamily;
    if (!GoOnForward(op, family, addr)) {
        family = AT88_ReadId(op);
        if (!IsFamily(family)) return kSwFailed;
    }
    return CheckRange(static_cast<int32_t>(addr), static_cast<int32_t>(count),
                      AreaLimits{.size = BitSize(family)});
}

uint16_t AT88_ReadBits(CardOperation& op, uint32_t addr, uint32_t count, uint8_t* bits) {
    uint16_t family = 0;
    if (const uint16_t sw = CheckBits(op, addr, count, family); sw != kSwOk) return sw;
    std::optional<SecretScope> secret;
    if (HoldsSecret(family, addr, count)) secret.emplace();
    AT88_Skip(op, addr - CounterOf(op));

    for (uint32_t done = 0; done < count;) {
        const uint32_t k = std::min(kBitsPerScript, count - done);
        Moved(op, k);
        const Answer a = Step(op, BitRead(k));
        if (!a.Is(k)) return kSwFailed;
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
uint16_t AT88_WriteBits(CardOperation& op, uint32_t addr, uint32_t count, const uint8_t* data) {
    uint16_t family = 0;
    if (const uint16_t sw = CheckBits(op, addr, count, family); sw != kSwOk) return sw;
    std::optional<SecretScope> secret;
    if (HoldsSecret(family, addr, count)) secret.emplace();
    AT88_Skip(op, addr - CounterOf(op));

    for (uint32_t done = 0; done < count;) {
        const uint32_t k = std::min(kBitsPerScript, count - done);
        Moved(op, k);
        if (!BitWriteAnswered(Step(op, BitWrite({data + done, k})), k)) return kSwFailed;
        done += k;
    }

    std::vector<uint8_t> back(count);
    if (const uint16_t sw = AT88_ReadBits(op, addr, count, back.data()); sw != kSwOk) return sw;
    return std::equal(data, data + count, back.begin()) ? kSwOk : kSwNotWritten;
}

// The counter position for an operation given a signed position: at or
// beyond 0 identified and skipped to, below 0 left where it is.
uint16_t PositionAt(CardOperation& op, int32_t addr) {
    if (addr < 0) return kSwOk;
    const auto target = static_cast<uint32_t>(addr);
    uint16_t family = op.Reader().CounterFamily;
    if (!GoOnForward(op, family, target)) {
        family = AT88_ReadId(op);
        if (!IsFamily(family)) return kSwFailed;
    }
    if (target >= BitSize(family)) return kSwBadAddress;
    AT88_Skip(op, target - CounterOf(op));
    return kSwOk;
}

// Erases the word or byte at `addr`, or at the counter for a negative one.
uint16_t AT88_EraseBit(CardOperation& op, int32_t addr) {
    if (const uint16_t sw = PositionAt(op, addr); sw != kSwOk) return sw;
    return AT88_ProgramBit(op, 1);
}

// Writes the bit at `addr` to 0 while RST is held high. A negative address
// counts clock steps from the counter's present position instead. What the
// write's sample shows is not judged. Cut between its level scripts, it
// leaves RST high: the family's recovery brings it low (at once, or before
// the next operation where the link was lost).
uint16_t AT88_RaisedWrite(CardOperation& op, int32_t addr) {
    uint32_t steps = 0;
    uint32_t limit = kLargestBits;
    if (addr >= 0) {
        if (const uint16_t family = AT88_ReadId(op); IsFamily(family)) limit = BitSize(family);
        steps = static_cast<uint32_t>(addr);
    } else {
        steps = 0u - static_cast<uint32_t>(addr);
    }
    if (steps >= limit) return kSwBadAddress;
    AT88_Skip(op, steps);
    AT88_SetLevel(op, true);
    AT88_ProgramBit(op, 0);
    AT88_SetLevel(op, false);
    return kSwOk;
}

// A read-back over `n` bytes from `start` that must equal `image`.
uint16_t ReadBack(CardOperation& op, uint32_t start, const uint8_t* image, uint32_t n) {
    std::array<uint8_t, kBytes1604> back{};
    if (const uint16_t sw = AT88_ReadBytes(op, start, n, back.data()); sw != kSwOk) return sw;
    const bool equal = std::equal(image, image + n, back.begin());
    WipeObject(back);  // it may hold a code
    return equal ? kSwOk : kSwNotWritten;
}

// The bit `b` (0 first) of a byte image.
bool ImageBit(const uint8_t* image, uint32_t b) {
    return ((static_cast<unsigned>(image[b / 8]) >> (b % 8)) & 1u) != 0;
}

// Rewrites the n bytes from byte `start` with `image`, in units of `unit`
// bytes (2: the words of family 15, 1: the bytes of family 18). Answers
// 0x9000 when the whole range reads back as `image`, 0x6581 when the card
// refused an erase or a read-back differs; a refused erase leaves that unit
// and every unit after it as they were, and the units before it hold the
// new data.
//
// 1. The erase pass, forward: a unit that must turn a 0 into a 1 is erased
//    at such a bit. The bit, which held a 0, reads back as 1 only when the
//    card erased the whole unit, so the erase is proven before anything is
//    programmed over it. Where the counter has left an erase key zone
//    behind (GoOnForward), the pass goes on from it and learns the old bits
//    it needs by probing them, since reading the range first would bring
//    the counter back through the key zone and undo the key; elsewhere it
//    reads the old image first and steps straight to those bits.
// 2. The programming pass, from bit 0 again: it writes the zeros of each
//    changed unit before the refused one. Programming needs the codes only,
//    which a pass over the key zones does not undo.
// 3. The read-back of the whole range proves the data.
// Over a code or key with the old image known (a secret scope), both passes
// take one shape whatever the new data: the erase pass goes over every bit
// of every unit, erasing at the chosen bit and sending the erase's script
// without its effect at the others, and the programming pass programs every
// unit (bits that are already 0 are written to 0 again).
uint16_t Rewrite(CardOperation& op, uint16_t family, uint32_t start, const uint8_t* image,
                 uint32_t n, uint32_t unit, const uint8_t* old_image) {
    std::array<uint8_t, kBytes1604> now{};  // the range as the card holds it
    const bool known = old_image != nullptr;
    std::optional<SecretScope> secret;
    if (HoldsSecret(family, uint64_t{start} * 8, uint64_t{n} * 8)) secret.emplace();
    const bool one_shape = known && secret.has_value();
    if (known) {
        std::copy_n(old_image, n, now.begin());
        // No bit goes from 0 to 1: the range needs no erase, and no pass.
        bool erase = one_shape;
        for (uint32_t b = 0; b < n * 8 && !erase; ++b)
            erase = ImageBit(image, b) && !ImageBit(old_image, b);
        if (erase && AT88_ReadId(op) != family) return kSwFailed;
    }

    uint32_t stop = n;  // bytes before the first unit whose erase was refused
    for (uint32_t i = 0; i < n; i += unit) {
        const uint32_t first = (start + i) * 8;
        std::optional<uint32_t> at;  // a bit of the unit that must go from 0 to 1
        for (uint32_t b = 0; b < unit * 8 && !at; ++b) {
            if (!ImageBit(image + i, b)) continue;
            if (known) {
                if (!ImageBit(now.data() + i, b)) at = first + b;
                continue;
            }
            AT88_Skip(op, first + b - CounterOf(op));
            if (AT88_ProbeBit(op) == 0) at = first + b;
        }
        uint16_t erased = kSwOk;
        if (one_shape) {
            AT88_Skip(op, first - CounterOf(op));
            bool broken = false;  // a kept bit's answer of the wrong length
            for (uint32_t b = first; b < first + unit * 8; ++b) {
                if (b == at) {
                    erased = AT88_ProgramBit(op, 1);
                } else {
                    broken = AT88_KeepBit(op) == kSwFailed || broken;
                }
                AT88_Skip(op, 1);
            }
            if (broken) erased = kSwFailed;
            if (!at && erased == kSwOk) continue;
        } else {
            if (!at) continue;
            AT88_Skip(op, *at - CounterOf(op));
            erased = AT88_ProgramBit(op, 1);
        }
        if (erased == kSwFailed) {
            WipeObject(now);
            return kSwFailed;
        }
        if (erased != kSwOk) {
            stop = i;
            break;
        }
        if (known) std::fill_n(now.begin() + i, unit, uint8_t{0xFF});
    }
    if (op.Result(kSwOk) != kSwOk || stop == 0) {
        WipeObject(now);
        // Nothing was programmed: the card holds what it held.
        return op.Result(kSwNotWritten);
    }

    // The probes learnt only some old bits: read what the units hold now.
    if (!known) {
        if (const uint16_t sw = AT88_ReadBytes(op, start, stop, now.data()); sw != kSwOk) {
            WipeObject(now);
            return sw;
        }
    }
    if (AT88_ReadId(op) != family) {
        WipeObject(now);
        return kSwFailed;
    }
    AT88_Skip(op, start * 8);
    for (uint32_t i = 0; i < stop; i += unit) {
        if (!one_shape && std::equal(image + i, image + i + unit, now.begin() + i)) {
            AT88_Skip(op, unit * 8);
            continue;
        }
        for (uint32_t j = i; j < i + unit; ++j) AT88_WriteByte(op, image[j]);
    }
    WipeObject(now);
    secret.reset();

    const uint16_t sw = ReadBack(op, start, image, stop);
    if (sw != kSwOk) return sw;
    return stop < n ? kSwNotWritten : kSwOk;
}

// Family 15 writes whole 16-bit words at even byte addresses: a byte before
// or after the data that shares its word keeps its old value.
uint16_t AT88_WriteWords(CardOperation& op, uint32_t addr, uint32_t len, const uint8_t* data) {
    if (len == 0) return kSwBadLength;
    const bool front_fill = (addr & 1u) != 0;
    const uint32_t start = front_fill ? addr - 1 : addr;
    uint64_t span = uint64_t{len} + (front_fill ? 1 : 0);
    const bool back_fill = (span & 1u) != 0;
    span += back_fill ? 1 : 0;
    // Longer than any card: the range check answers for it.
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(span, UINT32_MAX));

    std::array<uint8_t, kBytes1604> old_image{};
    std::array<uint8_t, kBytes1604> new_image{};
    uint16_t sw = kSwOk;
    // Past a key zone, whole words go on forward from the counter; a fill
    // byte keeps its old value, which only a read of the range gives.
    const bool forward =
        !front_fill && !back_fill && GoOnForward(op, kFamily102, uint64_t{start} * 8);
    if (forward) {
        sw = CheckRange(static_cast<int32_t>(start), static_cast<int32_t>(n),
                        AreaLimits{.size = kBytes102});
    } else {
        sw = AT88_ReadBytes(op, start, n, old_image.data());
    }
    if (sw == kSwOk) {
        new_image = old_image;
        std::copy_n(data, len, new_image.begin() + (front_fill ? 1 : 0));
        sw = Rewrite(op, kFamily102, start, new_image.data(), n, 2,
                     forward ? nullptr : old_image.data());
    }
    WipeObject(old_image);  // either may hold a code
    WipeObject(new_image);
    return sw;
}

// Family 18 writes bytes; it has no erase keys, so the old image is read
// first.
uint16_t AT88_WriteBytes(CardOperation& op, uint32_t addr, uint32_t len, const uint8_t* data) {
    std::array<uint8_t, kBytes1604> old_image{};
    uint16_t sw = AT88_ReadBytes(op, addr, len, old_image.data());
    if (sw == kSwOk) sw = Rewrite(op, kFamily1604, addr, data, len, 1, old_image.data());
    WipeObject(old_image);
    return sw;
}

// ---- codes and erase keys

constexpr uint32_t kFullCounter = 8;

// Presents a code: one attempt bit of its counter is written to 0, then the
// counter is erased, which the card allows only after the right code. A
// full counter afterwards is success; fewer ones are the attempts left.
uint16_t AT88_VerifyCode(CardOperation& op, uint32_t addr, const uint8_t* code, uint8_t& attempts) {
    if (!IsFamily(AT88_ReadId(op))) return kSwNoType;
    AT88_Skip(op, addr);
    {
        const SecretScope secret;
        Step(op, CodeScript(code));
        Moved(op, kCodeLength * 8);
    }

    // The counter now stands at the attempts counter after the code.
    bool found = false;
    for (uint32_t pass = 0; pass < kCounterBits && !found; ++pass) {
        if (AT88_ProbeBit(op) == 1) {
            AT88_ProgramBit(op, 0);  // the probe that follows judges it
            found = true;
        } else {
            AT88_Skip(op, 1);
        }
    }
    if (!found) return WrongCode(0);
    if (AT88_ProbeBit(op) == 1) return kSwCodeNotCounted;

    // The erase of the counter, and back to the code: none of these answers
    // is judged, the counter read below judges the card.
    AT88_ProgramBit(op, 1);
    Step(op, Probe());
    AT88_ReadId(op);
    AT88_Skip(op, addr);

    // The verdict rests on the whole counter read: the code, which the card
    // now gives back if it took it, and its counter.
    const SecretScope secret;
    const Answer a = Step(op, CounterRead());
    Moved(op, kCodeLength * 8 + kCounterBits);
    if (!a.Is(3)) return kSwFailed;
    const auto left = static_cast<uint8_t>(std::popcount(a.data[2]));
    attempts = left;
    return left == kFullCounter ? kSwOk : WrongCode(left);
}

// Prepares the contacts, positions (unless addr is negative) and clocks the
// key in.
uint16_t PresentKey(CardOperation& op, int32_t addr, std::span<const uint8_t> key) {
    Step(op, Preparation());
    if (const uint16_t sw = PositionAt(op, addr); sw != kSwOk) return sw;
    const SecretScope secret;
    Step(op, KeyScript(key));
    Moved(op, static_cast<uint32_t>(key.size() * 8));
    return kSwOk;
}

// The bit after an accepted key erases, and the verdict rests on this
// presentation alone: the bit is first written to 0 where an earlier
// presentation left it at 1, and the key is taken only when the bit, proven
// 0, reads back 1 after the erase. A bit that cannot be written to 0 (the
// security code not presented) proves nothing: the key is not taken.
uint16_t AT88_VerifyEraseKey(CardOperation& op, int32_t addr, std::span<const uint8_t> key) {
    if (const uint16_t sw = PresentKey(op, addr, key); sw != kSwOk) return sw;
    if (AT88_ProbeBit(op) == 1) {
        if (const uint16_t sw = AT88_ProgramBit(op, 0); sw != kSwOk) return sw;
    }
    return AT88_ProgramBit(op, 1);
}

// After the key, the first 1 bit of the counter area that follows is
// written to 0. The presentation reports no outcome of its own.
uint16_t AT88_VerifyEraseKeyCounted(CardOperation& op, int32_t addr,
                                    std::span<const uint8_t, kEraseKey2Length> key) {
    if (const uint16_t sw = PresentKey(op, addr, key); sw != kSwOk) return sw;
    for (uint32_t pass = 0; pass < kCountedArea; ++pass) {
        if (AT88_ProbeBit(op) == 1) return AT88_ProgramBit(op, 0);
        AT88_Skip(op, 1);
    }
    return kSwNoAttempts;  // no counter bit left to spend
}

// ---- the rows' operations, with the values of the exports

uint16_t ReadBytesOp(CardOperation& op, int32_t addr, int32_t len, uint8_t* out) {
    return Tracked(
        op, AT88_ReadBytes(op, static_cast<uint32_t>(addr), static_cast<uint32_t>(len), out));
}
uint16_t WriteWordsOp(CardOperation& op, int32_t addr, int32_t len, const uint8_t* in) {
    return Tracked(
        op, AT88_WriteWords(op, static_cast<uint32_t>(addr), static_cast<uint32_t>(len), in));
}
uint16_t WriteBytesOp(CardOperation& op, int32_t addr, int32_t len, const uint8_t* in) {
    return Tracked(
        op, AT88_WriteBytes(op, static_cast<uint32_t>(addr), static_cast<uint32_t>(len), in));
}
uint16_t ReadBitsOp(CardOperation& op, int32_t addr, int32_t count, uint8_t* out) {
    return Tracked(
        op, AT88_ReadBits(op, static_cast<uint32_t>(addr), static_cast<uint32_t>(count), out));
}
uint16_t WriteBitsOp(CardOperation& op, int32_t addr, int32_t count, const uint8_t* in) {
    return Tracked(
        op, AT88_WriteBits(op, static_cast<uint32_t>(addr), static_cast<uint32_t>(count), in));
}
// Only the address counts.
uint16_t RaisedWriteOp(CardOperation& op, int32_t addr, int32_t, const uint8_t*) {
    return Tracked(op, AT88_RaisedWrite(op, addr));
}
uint16_t EraseBitOp(CardOperation& op, int32_t addr) {
    return Tracked(op, AT88_EraseBit(op, addr));
}

// The presentations take exactly kCodeLength, kEraseKey1Length or
// kEraseKey2Length bytes from the caller's buffer.
uint16_t VerifyCodeOp(CardOperation& op, const CodeSlot& slot, uint8_t, const uint8_t* code,
                      uint8_t& remaining) {
    return Tracked(op, AT88_VerifyCode(op, slot.code_address, code, remaining));
}
uint16_t VerifyKey1Op(CardOperation& op, const CodeSlot& slot, uint8_t, const uint8_t* key,
                      uint8_t&) {
    return Tracked(op, AT88_VerifyEraseKey(op, slot.code_address, {key, kEraseKey1Length}));
}
uint16_t VerifyKey2Op(CardOperation& op, const CodeSlot& slot, uint8_t, const uint8_t* key,
                      uint8_t&) {
    return Tracked(op, AT88_VerifyEraseKey(op, slot.code_address, {key, kEraseKey2Length}));
}
uint16_t VerifyCountedKeyOp(CardOperation& op, const CodeSlot& slot, uint8_t, const uint8_t* key,
                            uint8_t&) {
    return Tracked(op, AT88_VerifyEraseKeyCounted(
                           op, slot.code_address,
                           std::span<const uint8_t, kEraseKey2Length>(key, kEraseKey2Length)));
}

// The old code at bit 80, then the new one into bytes 10 and 11 (a write
// over the code, which goes under a secret scope).
uint16_t ChangeCode102(CardOperation& op, const uint8_t* old_code, const uint8_t* new_code) {
    uint8_t attempts = 0;
    if (const uint16_t sw = AT88_VerifyCode(op, kSecurityCode, old_code, attempts); sw != kSwOk) {
        return Tracked(op, sw);
    }
    return Tracked(op, AT88_WriteWords(op, kSecurityCodeByte, kCodeLength, new_code));
}
uint16_t ChangeCode1604(CardOperation& op, const uint8_t* old_code, const uint8_t* new_code) {
    uint8_t attempts = 0;
    if (const uint16_t sw = AT88_VerifyCode(op, kSecurityCode, old_code, attempts); sw != kSwOk) {
        return Tracked(op, sw);
    }
    return Tracked(op, AT88_WriteBytes(op, kSecurityCodeByte, kCodeLength, new_code));
}

// Each code is followed by its attempts counter, which anyone may read: one
// set bit for each attempt left.
uint16_t CounterOp(CardOperation& op, const CodeSlot& slot, uint8_t& left) {
    uint8_t counter = 0;
    const uint16_t sw = AT88_ReadBytes(
        op, static_cast<uint32_t>(slot.code_address + kCodeLength * 8) / 8, 1, &counter);
    if (sw != kSwOk) return Tracked(op, sw);
    left = static_cast<uint8_t>(std::popcount(counter));
    return Tracked(op, kSwOk);
}

constexpr CodeSlot kCodeSlots102[] = {
    {.selector = 2,
     .selector_mask = 0xFF,
     .code_address = kSecurityCode,
     .length = kCodeLength,
     .max_attempts = kCounterBits,
     .default_code = true,
     .verify = VerifyCodeOp,
     .attempts = CounterOp,
     .guards = "programming and erasing (the security code)"},
    {.selector = 22,
     .selector_mask = 0xFF,
     .code_address = kEraseKey1,
     .length = kEraseKey1Length,
     .verify = VerifyKey1Op,
     .guards = "erasing zone 1 (erase key 1)"},
    {.selector = 36,
     .selector_mask = 0xFF,
     .code_address = kEraseKey2,
     .length = kEraseKey2Length,
     .verify = VerifyKey2Op,
     .guards = "erasing the counter area (erase key 2)"},
    {.selector = 52,
     .selector_mask = 0xFF,
     .code_address = kEraseKey2,
     .length = kEraseKey2Length,
     .answers_failed = true,
     .verify = VerifyCountedKeyOp,
     .guards = "erase key 2, counted (always answers 6FF0)"},
};

// The nine codes of family 18, each followed by its attempts counter;
// selector 16 * i + 2 presents code i.
constexpr auto kCodeSlots1604 = [] {
    std::array<CodeSlot, std::size(kCodes1604)> out{};
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = {.selector = static_cast<uint8_t>(16 * i + 2),
                  .selector_mask = 0xFF,
                  .code_address = static_cast<uint16_t>(kCodes1604[i]),
                  .length = kCodeLength,
                  .max_attempts = kCounterBits,
                  .default_code = i == 0,
                  .verify = VerifyCodeOp,
                  .attempts = CounterOp,
                  .guards = i == 0       ? "programming and erasing (the security code)"
                            : i % 2 == 1 ? "programming a zone (its write code)"
                                         : "erasing a zone (its erase code)"};
    }
    return out;
}();

}  // namespace

const CardDriver kAt88Driver14To16{
    .read = ReadBytesOp,
    .write = WriteWordsOp,
    .write_protected = RaisedWriteOp,
    .write_protected_buffer = BufferUse::kUnused,
    .read_bits = ReadBitsOp,
    .write_bits = WriteBitsOp,
    .erase_bit = EraseBitOp,
    .wrong_code_selector = kSwFailed,
    .change_pin = ChangeCode102,
    .recover = Recover,
};

// Type 17 has the bit operations and codes but no byte read or write.
const CardDriver kAt88Driver17{
    .write_protected = RaisedWriteOp,
    .write_protected_buffer = BufferUse::kUnused,
    .read_bits = ReadBitsOp,
    .write_bits = WriteBitsOp,
    .erase_bit = EraseBitOp,
    .wrong_code_selector = kSwFailed,
    .change_pin = ChangeCode102,
    .recover = Recover,
};

const CardDriver kAt88Driver18{
    .read = ReadBytesOp,
    .write = WriteBytesOp,
    .write_protected = RaisedWriteOp,
    .write_protected_buffer = BufferUse::kUnused,
    .read_bits = ReadBitsOp,
    .write_bits = WriteBitsOp,
    .erase_bit = EraseBitOp,
    .wrong_code_selector = kSwFailed,
    .change_pin = ChangeCode1604,
    .recover = Recover,
};

namespace {
// Types 14, 16 and 17 serve whichever of the two chips is in the reader:
// every operation identifies it and takes its sizes.
constexpr uint16_t kAtrIds102[] = {kId102};
constexpr FamilyType kTypes[] = {
    {
        .code = DIVOR_CARD_AT88_FIRST,
        .name = "AT88SC102/1604-family card, word writes",
        .driver = &kAt88Driver14To16,
        .codes = kCodeSlots102,
        .sized_by_chip = true,
        .fuse_contact = true,
        .storage = {.served = true, .own_atr = true},
    },
    {
        .code = 15,
        .name = "AT88SC102-class",
        .driver = &kAt88Driver14To16,
        .bytes = kBytes102,
        .bits = kBytes102 * 8,
        .codes = kCodeSlots102,
        .atr_ids = kAtrIds102,
        .sim_card = "at88sc102",
        .fuse_contact = true,
        .storage = {.served = true, .own_atr = true},
    },
    {
        .code = 16,
        .name = "AT88SC102/1604-family card, word writes",
        .driver = &kAt88Driver14To16,
        .codes = kCodeSlots102,
        .sized_by_chip = true,
        .fuse_contact = true,
        .storage = {.served = true, .own_atr = true},
    },
    {
        .code = DIVOR_CARD_AT88_BITS_ONLY,
        .name = "AT88SC102/1604-family card, bits and codes only",
        .driver = &kAt88Driver17,
        .codes = kCodeSlots102,
        .sized_by_chip = true,
        .fuse_contact = true,
        .storage = {.served = true, .own_atr = true},
    },
    {
        .code = DIVOR_CARD_AT88SC1604,
        .name = "AT88SC1604-class",
        .driver = &kAt88Driver18,
        .bytes = kBytes1604,
        .bits = kBytes1604 * 8,
        .codes = kCodeSlots1604,
        .atr_ids = kIds1604,
        .sim_card = "at88sc1604",
        .fuse_contact = true,
        .storage = {.served = true, .own_atr = true},
    },
};
}  // namespace

extern const CardFamily kAt88Family{.name = "AT88SC102/1604 family", .types = kTypes};

}  // namespace divor

// Sets the fuse-contact level of every following script of the types 14 to
// 18 driver, for all handles: a non-zero low byte high, a zero low byte low.
extern "C" DIVOR_API int32_t DIVOR_CALL AT88_SetFusepin(int32_t on) {
    return divor::GuardedCall<int32_t>(divor::kSwLinkFailure, [&]() -> int32_t {
        divor::g_fuse_pin_flag.store((on & 0xFF) != 0 ? 1 : 0, std::memory_order_relaxed);
        return divor::kSwOk;
    });
}
