// Type 9: SLE4428-class cards.
//
// 1024 bytes of EEPROM with a protection bit for each byte; the error
// counter sits at 1021 and the 2-byte code at 1022 and 1023. A card command
// is three bytes C A D clocked in on I/O with RST high: C carries the two top
// address bits over a 6-bit operation code, A the low address byte, D the
// data. A read command leaves the card shifting out bytes from the address
// on; an update needs processing pulses after its command.
//
// The code travels in the commands that compare or write it, and a card it
// was presented to shows it in clear to a read: every exchange at the code's
// addresses is a secret exchange.
//
// The card takes and gives bits least significant first, as the reader does,
// so bytes go into the scripts and come out of the answers as they are.
//
// Contact operations: 50 / 40 CLK high / low, 53 / 43 RST high / low,
// 72 / 73 I/O / RST driven by the reader, 62 I/O released to the card,
// 12 I/O from the group's data, 02 I/O sampled, 22 a step that changes no contact.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "common/wipe.h"
#include "divor.h"
#include "memcard/drivers/drivers.h"
#include "memcard/script.h"

namespace divor {
namespace {

constexpr int32_t kSize = 1024;
constexpr int32_t kMaxLength = 1204;  // lengths up to here pass to the range check
constexpr int32_t kErrorCounter = 1021;
constexpr int32_t kCode = 1022;  // two bytes

// Operation codes, below the two top address bits of C.
constexpr uint8_t kReadData = 0x0E;
constexpr uint8_t kReadWithProtection = 0x0C;
constexpr uint8_t kWrite = 0x33;
constexpr uint8_t kWriteAndProtect = 0x31;
constexpr uint8_t kWriteCounter = 0x32;
constexpr uint8_t kCompareCode = 0x0D;

constexpr uint8_t kNoData = 0xFF;
constexpr uint8_t kCounterIntact = 0xFF;
constexpr uint8_t kTriesWhenIntact = 8;

// ---- script rows

// RST driven high, I/O driven: the card takes a command.
constexpr uint8_t kCommandOpen[] = {0x02, 0x03, 0x73, 0x53, 0x72};
// Eight bits of the following byte on I/O, each taken by a CLK pulse.
constexpr uint8_t kSendByte[] = {0x3A, 0x04, 0x12, 0x50, 0x40};
// RST low: the command starts.
constexpr uint8_t kCommandClose[] = {0x00, 0x01, 0x43};
// I/O released to the card.
constexpr uint8_t kRelease[] = {0x00, 0x01, 0x62};
// 256 CLK pulses (four groups of 32 passes over two) for an update.
constexpr uint8_t kProcessingGroup[] = {0xFD, 0x06, 0x22, 0x50, 0x40, 0x22, 0x50, 0x40};
constexpr int kProcessingGroups = 4;
// Two bits in one pass, each sampled after a CLK pulse; AddSampleGroups
// repeats it for whole bytes.
constexpr uint8_t kSampleUnit[] = {0x50, 0x40, 0x02, 0x50, 0x40, 0x02};
// One byte and then its protection bit: eight data bits sampled, a ninth
// pulse, the protection bit sampled into an answer byte of its own.
constexpr uint8_t kByteWithProtection[] = {0x3A, 0x03, 0x50, 0x40, 0x02, 0x01,
                                           0x02, 0x50, 0x40, 0x38, 0x01, 0x02};

constexpr int32_t kReadChunk = 96;  // bytes per data read script
constexpr int32_t kProtectedChunk = 8;

// The longest the card can still want clocking when an operation stops: the
// whole memory put out with its protection bits (nine bits a byte) and the
// pulse that releases I/O; an update's processing needs fewer.
constexpr size_t kPulsesToIdle = static_cast<size_t>(kSize) * 9 + 1;
// Pulses in one recovery script (24 groups of 128 fit in a script).
constexpr size_t kPulsesPerScript = 24 * 128;

// RST driven low and I/O released: the card may go on with its output or
// its processing, and takes no command.
constexpr uint8_t kIdleLines[] = {0x02, 0x03, 0x73, 0x43, 0x62};

// ---- the scripts

Script CommandEntry(uint8_t c, uint8_t a, uint8_t d) {
    Script s;
    s.Add(kCommandOpen);
    s.Add(kSendByte).Add(c);
    s.Add(kSendByte).Add(a);
    s.Add(kSendByte).Add(d);
    return s.Add(kCommandClose).Close();
}

Script Processing() {
    Script s;
    s.Add(kRelease);
    for (int i = 0; i < kProcessingGroups; ++i) s.Add(kProcessingGroup);
    return s.Close();
}

// n bytes (1 to 96) of the card's output.
Script DataRead(size_t n) {
    Script s;
    s.Add(kRelease);
    AddSampleGroups(s, n, kSampleUnit);
    return s.Close();
}

// k bytes (1 to 8), each with its protection bit.
Script ReadWithProtection(size_t k) {
    Script s;
    s.Add(kRelease);
    for (size_t i = 0; i < k; ++i) s.Add(kByteWithProtection);
    return s.Close();
}

Script Pulses(size_t n, bool idle_lines) {
    Script s;
    if (idle_lines) s.Add(kIdleLines);
    AddClockPulses(s, n);
    return s.Close();
}

// ---- steps
//
// A command entry or processing script samples nothing, so only a link
// failure or a status of the reader's own counts there.

// Whether a card address holds the code.
bool AtCode(int32_t address) {
    return address >= kCode;
}

// A script at `last`, the highest card address it reaches: a secret
// exchange at the code.
Answer SendAt(CardOperation& r, int32_t last, const Script& script) {
    return AtCode(last) ? r.SendSecret(script) : Send(r, script);
}

// The command of an operation at a card address: the address's two top bits
// go into C above the operation code.
uint16_t Command(CardOperation& r, uint8_t operation, int32_t address, uint8_t data) {
    const auto top = static_cast<uint8_t>((address >> 8) & 0x03);
    return Sent(SendAt(r, address,
                       CommandEntry(static_cast<uint8_t>(top << 6 | operation),
                                    static_cast<uint8_t>(address & 0xFF), data)));
}

uint16_t Update(CardOperation& r, uint8_t operation, int32_t address, uint8_t data) {
    if (const uint16_t sw = Command(r, operation, address, data); sw != kSwOk) return sw;
    return Sent(SendAt(r, address, Processing()));
}

// The family's recovery. An operation that failed may have left the card
// putting out data or in the middle of an update's processing; with RST low
// and I/O released, pulses run either out, so that the next command finds
// the card idle and an update the card began is finished rather than cut.
// Its answers do not matter.
void Recover(CardOperation& r) {
    bool first = true;
    for (size_t n = kPulsesToIdle; n != 0 && !r.LinkFailed();) {
        const size_t k = std::min(n, kPulsesPerScript);
        Send(r, Pulses(k, first));
        first = false;
        n -= k;
    }
}

// Lengths up to kMaxLength pass the length check and meet the end check.
constexpr AreaLimits kArea{.size = kSize, .min_len = 1, .max_len = kMaxLength};

uint16_t MEM9_Read(CardOperation& r, int32_t addr, int32_t len, uint8_t* buf) {
    if (const uint16_t sw = CheckRange(addr, len, kArea); sw != kSwOk) return sw;

    if (const uint16_t sw = Command(r, kReadData, addr, kNoData); sw != kSwOk) return sw;
    for (int32_t done = 0; done < len;) {
        const auto k = static_cast<size_t>(std::min(kReadChunk, len - done));
        const Answer a = SendAt(r, addr + done + static_cast<int32_t>(k) - 1, DataRead(k));
        if (!a.Is(k)) return a.Failure(kSwFailed);
        std::copy_n(a.data.begin(), k, buf + done);
        done += static_cast<int32_t>(k);
    }
    return kSwOk;
}

uint16_t ReadCounter(CardOperation& r, uint8_t& counter) {
    return MEM9_Read(r, kErrorCounter, 1, &counter);
}

// What a locked card shows in place of its code.
constexpr uint8_t kHiddenCode[2] = {0x00, 0x00};

uint16_t MEM9_ReadProtected(CardOperation& r, int32_t addr, int32_t len, uint8_t* pairs) {
    if (const uint16_t sw = CheckRange(addr, len, kArea); sw != kSwOk) return sw;

    if (const uint16_t sw = Command(r, kReadWithProtection, addr, kNoData); sw != kSwOk) return sw;
    for (int32_t done = 0; done < len;) {
        const auto k = static_cast<size_t>(std::min(kProtectedChunk, len - done));
        const Answer a =
            SendAt(r, addr + done + static_cast<int32_t>(k) - 1, ReadWithProtection(k));
        if (!a.Is(2 * k)) return a.Failure(kSwFailed);
        uint8_t* out = pairs + 2 * done;
        for (size_t i = 0; i < k; ++i) {
            out[2 * i] = a.data[2 * i];
            out[2 * i + 1] = a.data[2 * i + 1] != 0 ? 1 : 0;
        }
        done += static_cast<int32_t>(k);
    }
    return kSwOk;
}

// Writes every byte, then reads the whole range back: the write is proven
// only when every byte written reads back as given.
uint16_t MEM9_Write(CardOperation& r, int32_t addr, int32_t len, const uint8_t* data) {
    if (const uint16_t sw = CheckRange(addr, len, kArea); sw != kSwOk) return sw;

    for (int32_t i = 0; i < len; ++i) {
        if (const uint16_t sw = Update(r, kWrite, addr + i, data[i]); sw != kSwOk) return sw;
    }
    std::array<uint8_t, kSize> back{};
    if (const uint16_t sw = MEM9_Read(r, addr, len, back.data()); sw != kSwOk) return sw;
    return std::equal(data, data + len, back.begin()) ? kSwOk : kSwNotWritten;
}

// Each pair is written (and protected for a flag 0) and read back at once.
uint16_t MEM9_WriteProtected(CardOperation& r, int32_t addr, int32_t len, const uint8_t* pairs) {
    if (const uint16_t sw = CheckRange(addr, len, kArea); sw != kSwOk) return sw;

    for (int32_t i = 0; i < len; ++i) {
        const uint8_t data = pairs[2 * i];
        const uint8_t flag = pairs[2 * i + 1];
        if (const uint16_t sw = Update(r, flag == 0 ? kWriteAndProtect : kWrite, addr + i, data);
            sw != kSwOk) {
            return sw;
        }
        std::array<uint8_t, 2> back{};
        if (const uint16_t sw = MEM9_ReadProtected(r, addr + i, 1, back.data()); sw != kSwOk) {
            return sw;
        }
        if (back[0] != data || back[1] != flag) return kSwNotWritten;
    }
    return kSwOk;
}

// Presents the code: one counter bit is cleared first, both code bytes are
// compared, and the counter is erased back to FF; the card lets that erase
// through only after a right code. The verdict rests on what the card shows:
// the attempt seen spent after the counter write (a card that does not keep
// it, or that never drives I/O, gets no verdict), then the counter seen
// erased (right code) or still spent (wrong code).
uint16_t MEM9_Verify(CardOperation& r, const uint8_t* code, uint8_t& tries) {
    uint8_t counter = 0;
    if (const uint16_t sw = ReadCounter(r, counter); sw != kSwOk) return sw;
    if (counter == 0) return kSwNoAttempts;

    const int lowest = std::countr_zero(counter);
    const auto write = static_cast<uint8_t>(0xFFu << (lowest + 1));
    const auto spent = static_cast<uint8_t>(counter & write);  // counter bits are only cleared
    if (const uint16_t sw = Update(r, kWriteCounter, kErrorCounter, write); sw != kSwOk) return sw;
    uint8_t seen = 0;
    if (const uint16_t sw = ReadCounter(r, seen); sw != kSwOk) return sw;
    if (seen != spent) return kSwFailed;

    // At the code's addresses: secret exchanges.
    if (const uint16_t sw = Update(r, kCompareCode, kCode, code[0]); sw != kSwOk) return sw;
    if (const uint16_t sw = Update(r, kCompareCode, kCode + 1, code[1]); sw != kSwOk) return sw;
    if (const uint16_t sw = Update(r, kWrite, kErrorCounter, kNoData); sw != kSwOk) return sw;

    uint8_t after = 0;
    if (const uint16_t sw = ReadCounter(r, after); sw != kSwOk) return sw;
    if (after == kCounterIntact) {
        // Erased, and unlocked: the card now shows its code, and it must be
        // the code presented. A card a right code unlocked earlier lets the
        // erase through whatever code came: a different one gets no verdict.
        std::array<uint8_t, 2> shown{};
        const uint16_t sw = MEM9_Read(r, kCode, 2, shown.data());
        const bool same = sw == kSwOk && std::equal(code, code + 2, shown.begin());
        WipeObject(shown);
        if (sw != kSwOk) return sw;
        if (!same) return kSwFailed;
        tries = kTriesWhenIntact;
        return kSwOk;
    }
    if (after != spent) return kSwFailed;
    tries = static_cast<uint8_t>(std::popcount(after));
    return WrongCode(tries);
}

// The new code is written and read back. A locked card shows its code as
// 00 00, so a new code of 00 00 reads back the same whether the card took it
// or not: no verdict.
uint16_t MEM9_ChangeCode(CardOperation& r, const uint8_t* old_code, const uint8_t* new_code) {
    uint8_t tries = 0;
    if (const uint16_t sw = MEM9_Verify(r, old_code, tries); sw != kSwOk) return sw;
    if (const uint16_t sw = MEM9_Write(r, kCode, 2, new_code); sw != kSwOk) return sw;
    return std::equal(new_code, new_code + 2, std::begin(kHiddenCode)) ? kSwFailed : kSwOk;
}

uint16_t VerifyCode(CardOperation& r, const CodeSlot&, uint8_t, const uint8_t* code,
                    uint8_t& remaining) {
    return MEM9_Verify(r, code, remaining);
}

// The error counter can be read without presenting the code: one 1 bit
// for every attempt left.
uint16_t AttemptsLeft(CardOperation& r, const CodeSlot&, uint8_t& left) {
    uint8_t counter = 0;
    if (const uint16_t sw = ReadCounter(r, counter); sw != kSwOk) return sw;
    left = static_cast<uint8_t>(std::popcount(counter));
    return kSwOk;
}

constexpr CodeSlot kCodes[] = {{.selector = 2,
                                .selector_mask = 0xFF,
                                .code_address = kCode,
                                .length = 2,
                                .max_attempts = 8,
                                .default_code = true,
                                .verify = VerifyCode,
                                .attempts = AttemptsLeft,
                                .guards = "writes to the card"}};
constexpr uint16_t kAtrIds[] = {0x9223, 0x03FC};

}  // namespace

const CardDriver kMem9Driver{
    .read = MEM9_Read,
    .write = MEM9_Write,
    .read_protected = MEM9_ReadProtected,
    .write_protected = MEM9_WriteProtected,
    .wrong_code_selector = kSwBadSelector,
    .change_pin = MEM9_ChangeCode,
    .recover = Recover,
};

namespace {
constexpr FamilyType kTypes[] = {{
    .code = DIVOR_CARD_SLE4428,
    .name = "SLE4428-class",
    .driver = &kMem9Driver,
    .bytes = 1024,
    .protected_bytes = 1024,
    .codes = kCodes,
    .atr_ids = kAtrIds,
    .sim_card = "sle4428",
    .storage = {.served = true, .bus = 0x10},
}};
}  // namespace

extern const CardFamily kSle4428Family{.name = "SLE4428-class", .types = kTypes};

}  // namespace divor
