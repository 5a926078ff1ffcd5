// The chip behaviour the AT88SC102- and AT88SC1604-class cards share: bit
// memory behind an address counter, programming and erasing under the
// programming contact, codes with attempts counters and erase keys clocked
// in as the counter passes them. Each card gives its layout as data.
//
// Contacts: CLK (line 0), I/O (line 2), RST (line 3), the programming
// contact (line 6) and the fuse contact (line 7).
//  - RST high holds the card; when it falls the counter stands at bit 0.
//  - A rising CLK edge with RST and the programming contact low moves the
//    counter on by one bit. The card holds I/O low while the bit at the
//    counter is 0 and readable.
//  - A rising CLK edge with the programming contact high starts a
//    programming pulse instead (the counter stays). When the programming
//    contact falls during it, the level of I/O chooses the cycle: low
//    writes the bit at the counter to 0, high erases the unit (a 16- or
//    8-bit word) around it to ones. The cycle takes place when CLK falls
//    after at least kWriteCycleUs; a pulse cut shorter changes nothing.
//  - A code or an erase key is presented by driving its bits on I/O while
//    the counter passes it: a step compares the bit it leaves with I/O as it
//    stands when CLK falls again. The card puts no key bit out, nor a code's
//    bits before that code was accepted; an accepted code's bits it puts out
//    only while CLK is low, so that it never drives I/O while a bit of a
//    presentation is taken.
//  - A code is accepted when, after a presentation that matched, a bit of
//    its attempts counter was written to 0 and the counter is then erased;
//    the erase is refused otherwise. A counter without a 1 bit blocks its
//    code. Accepted codes and keys hold until the power goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sim/card.h"

namespace divor::sim {

// What a programming or erase cycle needs: the grants of accepted codes
// (bit i: code i) and keys (bit 16 + j: key j), all of them.
inline constexpr uint32_t CodeGrant(unsigned i) {
    return 1u << i;
}
inline constexpr uint32_t KeyGrant(unsigned j) {
    return 1u << (16 + j);
}
inline constexpr uint32_t kNeverGrant = 1u << 31;  // read-only bits

struct At88Area {
    uint32_t first;  // bit addresses first to end - 1
    uint32_t end;
    uint32_t program_needs;
    uint32_t erase_needs;
    bool needs_fuse_high = false;  // programming only with the fuse contact high
};

struct At88Key {
    uint32_t address;
    uint32_t bits;
};

struct At88Layout {
    std::string_view kind;
    uint32_t bits;        // memory size
    uint32_t erase_unit;  // bits an erase sets to one, aligned
    // 2-byte codes, each followed by its 8-bit attempts counter; code 0
    // is the security code every write needs.
    std::span<const uint32_t> codes;
    std::span<const At88Key> keys;
    // Rules of the other bits, first match; bits in none need code 0.
    std::span<const At88Area> areas;
};

class At88Card : public Card {
  public:
    static constexpr uint32_t kWriteCycleUs = 3000;
    static constexpr uint32_t kCodeBits = 16;
    static constexpr uint32_t kCounterBits = 8;
    static constexpr uint32_t kIdBits = 16;  // read-only identification at bit 0

    // `memory`: the blank card, packed bit i at bit i % 8 of byte i / 8.
    At88Card(const At88Layout& layout, std::vector<uint8_t> memory);

    std::string_view Kind() const override { return layout_.kind; }
    void PowerOn() override;
    void OnLines(uint8_t previous, uint8_t levels) override;
    uint8_t PullsLow() const override;
    void Elapse(uint32_t microseconds) override;
    std::string SaveImage() const override;
    bool LoadImage(std::string_view text) override;

    // For tests and tools.
    const std::vector<uint8_t>& Memory() const { return memory_; }
    uint32_t Counter() const { return counter_; }
    bool CodeAccepted(unsigned i) const { return (grants_ & CodeGrant(i)) != 0; }
    bool KeyAccepted(unsigned j) const { return (grants_ & KeyGrant(j)) != 0; }
    bool FuseHigh() const { return fuse_high_; }

  private:
    void Activate();  // the state of a card just powered, also from the constructor
    bool Bit(uint32_t i) const;
    void SetBit(uint32_t i, bool one);
    bool Readable(uint32_t i) const;
    // The code whose code bits (or counter bits) hold bit i; -1 for none.
    int CodeAt(uint32_t i) const;
    int CounterAt(uint32_t i) const;
    int KeyAt(uint32_t i) const;
    bool Granted(uint32_t needs) const { return (grants_ & needs) == needs; }
    const At88Area* AreaOf(uint32_t i) const;

    void ClockRose();
    void Compare(uint32_t i, bool io);
    void FinishPresentation();
    void CycleEnd();
    void Write(uint32_t i);
    void Erase(uint32_t i);

    At88Layout layout_;
    std::vector<uint8_t> memory_;

    // Contact state, lost with power.
    uint32_t counter_ = 0;
    bool rst_high_ = false;
    bool pgm_high_ = false;
    bool fuse_high_ = true;
    bool clk_high_ = false;
    // The bit the last clock step left, compared when CLK falls; -1 for none.
    int32_t stepped_ = -1;
    bool pulse_ = false;  // a programming pulse: CLK rose with the programming contact high
    bool cycle_ = false;  // the programming contact fell during it
    bool cycle_erase_ = false;
    bool cycle_fuse_high_ = false;
    uint32_t cycle_us_ = 0;
    uint32_t grants_ = 0;
    std::vector<bool> presented_;  // per code: the last presentation matched
    std::vector<bool> attempted_;  // per code: a counter bit was written since
    // The code or key being compared: its first bit, length, and whether
    // every bit so far matched.
    int compare_code_ = -1;
    int compare_key_ = -1;
    uint32_t compared_ = 0;
    bool compare_ok_ = false;
};

}  // namespace divor::sim
