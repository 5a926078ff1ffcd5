// Contact scripts and reader-register commands, shared by every memory-card
// driver. A script is built from fixed byte templates with the variable bytes
// put in, sent as reader command 80 FF 00 00 Lc, and judged by its answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "common/status_words.h"
#include "common/wipe.h"
#include "link/reader_handle.h"
#include "reader/reader_commands.h"

namespace divor {

uint8_t ReverseBits(uint8_t value);

// A contact-script command under construction: header 80 FF 00 00 Lc, then
// groups appended in order. Lc is set from what was appended.
class Script {
  public:
    Script() = default;
    Script(std::initializer_list<uint8_t> groups) { Add(groups); }
    // A script may carry a code or a key: its bytes never outlive it.
    ~Script() { WipeObject(bytes_); }
    Script(const Script&) = default;
    Script& operator=(const Script&) = default;

    Script& Add(std::initializer_list<uint8_t> bytes);
    Script& Add(std::span<const uint8_t> bytes);
    Script& Add(uint8_t byte);
    // The closing group that ends most scripts; it samples nothing.
    Script& Close() { return Add({0x78, 0x01, 0x02}); }
    // A closing group on CLK, which every script leaves low, for the scripts
    // that end with a secret's last bit on I/O: their level answer then says
    // nothing about the secret.
    Script& CloseOnClock() { return Add({0x78, 0x01, 0x00}); }

    std::span<const uint8_t> Command() const;  // the whole reader command
    size_t Length() const { return len_; }

  private:
    static constexpr size_t kHeader = 5;
    std::array<uint8_t, 255> bytes_{kScriptHead[0], kScriptHead[1], kScriptHead[2], kScriptHead[3],
                                    0x00};
    size_t len_ = kHeader;
    bool overflow_ = false;
};

// The answer to one script or register command. An answer is data only
// with the status 0x9000, and a level only as a level answer: a status word
// of the reader's own (no card, a refused script) is neither.
struct Answer {
    uint16_t sw = kSwLinkFailure;
    uint8_t len = 0;
    std::array<uint8_t, 255> data{};

    Answer() = default;
    // An answer may carry a code read back or a card's secret value.
    ~Answer() { WipeObject(data); }
    Answer(const Answer&) = default;
    Answer& operator=(const Answer&) = default;

    // The link failed (no answer, a damaged block): the card's state is
    // unknown and the operation ends with 0xFFFF.
    bool LinkFailed() const { return sw == kSwLinkFailure; }
    // Exactly n data bytes, under 0x9000.
    bool Is(size_t n) const { return sw == kSwOk && len == n; }
    // The status for an answer the driver could not use: 0xFFFF when the
    // link failed, otherwise the driver's own status for a wrong answer.
    uint16_t Failure(uint16_t wrong_answer) const {
        return LinkFailed() ? kSwLinkFailure : wrong_answer;
    }
    // One answer byte equal to `value` (an acknowledge, as a rule 00).
    bool IsByte(uint8_t value) const { return Is(1) && data[0] == value; }
    // A level answer: the script sampled nothing, and the status word is the
    // level of the card's I/O contact (0 low, anything else high) as the
    // reader's block control byte carries it, so it is below 0x100.
    bool IsLevel() const { return len == 0 && sw <= kSwLevelMax; }
    // The level of a level answer (true: high); nothing for any other answer.
    std::optional<bool> Level() const {
        if (!IsLevel()) return std::nullopt;
        return sw != 0;
    }
};

// For a script or command whose answer is not looked at: kSwOk for a level
// answer or a plain 0x9000; 0xFFFF when the link failed, which ends the
// operation all the same; 0x6FF0 for a status word of the reader's own (no
// card, a refused script), after which the card did not run the script.
inline uint16_t Sent(const Answer& a) {
    if (a.LinkFailed()) return kSwLinkFailure;
    return a.IsLevel() || a.sw == kSwOk ? kSwOk : kSwFailed;
}

// Register commands 80 17 P1 P2 01 [D], P1 P2 being the register address.
std::array<uint8_t, 5> RegisterReadCommand(uint16_t reg);
std::array<uint8_t, 6> RegisterWriteCommand(uint16_t reg, uint8_t value);

// Groups that sample n bytes of a card output with `unit` as the pair of
// sampling operations (for example 02 50 40 02 50 40): full groups of eight
// bytes' worth (OP FD) and, for a remainder of m bytes, one group with
// OP = (m - 1) * 32 + 0x1D. Used by the read scripts of several drivers.
Script& AddSampleGroups(Script& script, size_t n, std::span<const uint8_t> unit);

// Groups that give exactly n clock pulses, each pulse the pair 50 40 (CLK
// high, CLK low): FF 08 with four pairs for every whole 128 pulses, then
// one group of k repetitions of four pairs ((k - 1) * 8 + 7, LEN 08) for the
// whole fours left, then one group of j repetitions of one pair
// ((j - 1) * 8 + 1, LEN 02) for the last 1 to 3. Nothing for n = 0.
Script& AddClockPulses(Script& script, size_t n);

}  // namespace divor
