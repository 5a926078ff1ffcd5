#include "sim/cards/at88_family.h"

#include <algorithm>
#include <utility>

#include "sim/card_image.h"

namespace divor::sim {
namespace {

constexpr std::string_view kSectionMemory = "memory";

bool Inside(uint32_t i, uint32_t first, uint32_t length) {
    return i >= first && i - first < length;
}

}  // namespace

At88Card::At88Card(const At88Layout& layout, std::vector<uint8_t> memory)
    : layout_(layout), memory_(std::move(memory)) {
    memory_.resize(layout_.bits / 8, 0xFF);
    Activate();
}

void At88Card::PowerOn() {
    Activate();
}

// The reader's activation: CLK and RST low, the other contacts floating high.
void At88Card::Activate() {
    rst_high_ = false;
    pgm_high_ = true;
    fuse_high_ = true;
    counter_ = 0;
    pulse_ = false;
    cycle_ = false;
    cycle_us_ = 0;
    grants_ = 0;
    presented_.assign(layout_.codes.size(), false);
    attempted_.assign(layout_.codes.size(), false);
    compare_code_ = -1;
    compare_key_ = -1;
    stepped_ = -1;
    clk_high_ = false;
}

bool At88Card::Bit(uint32_t i) const {
    return FlagBit(memory_, i);
}

void At88Card::SetBit(uint32_t i, bool one) {
    SetFlagBit(memory_, i, one);
}

int At88Card::CodeAt(uint32_t i) const {
    for (size_t k = 0; k < layout_.codes.size(); ++k) {
        if (Inside(i, layout_.codes[k], kCodeBits)) return static_cast<int>(k);
    }
    return -1;
}

int At88Card::CounterAt(uint32_t i) const {
    for (size_t k = 0; k < layout_.codes.size(); ++k) {
        if (Inside(i, layout_.codes[k] + kCodeBits, kCounterBits)) return static_cast<int>(k);
    }
    return -1;
}

int At88Card::KeyAt(uint32_t i) const {
    for (size_t j = 0; j < layout_.keys.size(); ++j) {
        if (Inside(i, layout_.keys[j].address, layout_.keys[j].bits)) return static_cast<int>(j);
    }
    return -1;
}

const At88Area* At88Card::AreaOf(uint32_t i) const {
    for (const At88Area& area : layout_.areas) {
        if (i >= area.first && i < area.end) return &area;
    }
    return nullptr;
}

// Keys never come out; a code only once it was accepted.
bool At88Card::Readable(uint32_t i) const {
    if (KeyAt(i) >= 0) return false;
    const int code = CodeAt(i);
    return code < 0 || CodeAccepted(static_cast<unsigned>(code));
}

void At88Card::OnLines(uint8_t previous, uint8_t levels) {
    rst_high_ = LineLevel(levels, kLineRst);
    pgm_high_ = LineLevel(levels, kLineAux6);
    fuse_high_ = LineLevel(levels, kLineAux7);
    clk_high_ = LineLevel(levels, kLineClk);
    const bool io = LineLevel(levels, kLineIo);

    if (LineFell(previous, levels, kLineRst)) {
        counter_ = 0;
        compare_code_ = -1;
        compare_key_ = -1;
        stepped_ = -1;
    }
    if (LineRose(previous, levels, kLineClk)) {
        if (pgm_high_) {
            pulse_ = true;
            cycle_ = false;
        } else if (!rst_high_) {
            ClockRose();
        }
    }
    // The bit a step left is compared with I/O as the reader holds it while
    // CLK is high, up to its falling edge.
    if (LineFell(previous, levels, kLineClk) && stepped_ >= 0) {
        const auto bit = static_cast<uint32_t>(stepped_);
        stepped_ = -1;
        Compare(bit, io);
    }
    if (LineFell(previous, levels, kLineAux6) && pulse_ && LineLevel(levels, kLineClk)) {
        cycle_ = true;
        cycle_erase_ = io;
        cycle_fuse_high_ = fuse_high_;
        cycle_us_ = 0;
    }
    if (LineFell(previous, levels, kLineClk) && pulse_) CycleEnd();
}

// While CLK is high after a step off a code or key bit the card lets I/O
// go, so that the bit is compared with the reader's own level: neither an
// accepted code's bits, which the card puts out while CLK is low, nor the
// bit after the zone reach the comparison.
uint8_t At88Card::PullsLow() const {
    if (rst_high_ || pgm_high_ || pulse_) return 0;
    if (clk_high_ && stepped_ >= 0) {
        const auto left = static_cast<uint32_t>(stepped_);
        if (CodeAt(left) >= 0 || KeyAt(left) >= 0) return 0;
    }
    if (!Readable(counter_) || Bit(counter_)) return 0;
    return static_cast<uint8_t>(1u << kLineIo);
}

void At88Card::Elapse(uint32_t microseconds) {
    if (cycle_)
        cycle_us_ = std::min(kWriteCycleUs, cycle_us_ + std::min(microseconds, kWriteCycleUs));
}

// A step moves the counter on at once; the bit it left is compared when CLK
// falls again.
void At88Card::ClockRose() {
    stepped_ = static_cast<int32_t>(counter_);
    counter_ = (counter_ + 1) % layout_.bits;
}

// A presentation runs from the first bit of a code or key to its last, with
// no other step between; entering one part-way compares nothing.
void At88Card::Compare(uint32_t i, bool io) {
    const int code = CodeAt(i);
    const int key = code < 0 ? KeyAt(i) : -1;
    if (code < 0 && key < 0) {
        compare_code_ = -1;
        compare_key_ = -1;
        return;
    }
    const uint32_t first = code >= 0 ? layout_.codes[static_cast<size_t>(code)]
                                     : layout_.keys[static_cast<size_t>(key)].address;
    const uint32_t length = code >= 0 ? kCodeBits : layout_.keys[static_cast<size_t>(key)].bits;
    if (i == first) {
        compare_code_ = code;
        compare_key_ = key;
        compared_ = 0;
        compare_ok_ = true;
    } else if (compare_code_ != code || compare_key_ != key || compared_ != i - first) {
        compare_code_ = -1;
        compare_key_ = -1;
        return;
    }
    if (io != Bit(i)) compare_ok_ = false;
    ++compared_;
    if (compared_ == length) FinishPresentation();
}

void At88Card::FinishPresentation() {
    if (compare_code_ >= 0) {
        const auto k = static_cast<size_t>(compare_code_);
        const uint32_t counter = layout_.codes[k] + kCodeBits;
        bool attempts_left = false;
        for (uint32_t b = 0; b < kCounterBits; ++b)
            attempts_left = attempts_left || Bit(counter + b);
        presented_[k] = compare_ok_ && attempts_left;
        attempted_[k] = false;
    } else {
        const uint32_t grant = KeyGrant(static_cast<unsigned>(compare_key_));
        grants_ = compare_ok_ ? grants_ | grant : grants_ & ~grant;
    }
    compare_code_ = -1;
    compare_key_ = -1;
}

void At88Card::CycleEnd() {
    if (cycle_ && cycle_us_ >= kWriteCycleUs) {
        if (cycle_erase_) {
            Erase(counter_);
        } else {
            Write(counter_);
        }
    }
    pulse_ = false;
    cycle_ = false;
}

// Writing a 0 into an attempts counter is always allowed: it is the attempt.
void At88Card::Write(uint32_t i) {
    if (const int k = CounterAt(i); k >= 0) {
        if (Bit(i)) attempted_[static_cast<size_t>(k)] = true;
        SetBit(i, false);
        return;
    }
    uint32_t needs = CodeGrant(0);
    if (i < kIdBits) {
        needs = kNeverGrant;
    } else if (const int code = CodeAt(i); code > 0) {
        needs |= CodeGrant(static_cast<unsigned>(code));
    } else if (const At88Area* area = AreaOf(i); area != nullptr && code < 0 && KeyAt(i) < 0) {
        needs = area->program_needs;
        if (area->needs_fuse_high && !cycle_fuse_high_) needs = kNeverGrant;
    }
    if (Granted(needs)) SetBit(i, false);
}

// An erase sets the whole unit around bit i; an attempts counter erases
// only after a matching presentation and an attempt, and accepts its code.
void At88Card::Erase(uint32_t i) {
    const uint32_t first = i - i % layout_.erase_unit;
    if (const int k = CounterAt(first); k >= 0) {
        const auto code = static_cast<size_t>(k);
        const bool accepted = presented_[code] && attempted_[code];
        presented_[code] = false;
        attempted_[code] = false;
        if (!accepted) return;
        grants_ |= CodeGrant(static_cast<unsigned>(k));
    } else {
        uint32_t needs = CodeGrant(0);
        if (first < kIdBits) {
            needs = kNeverGrant;
        } else if (const int code = CodeAt(first); code > 0) {
            needs |= CodeGrant(static_cast<unsigned>(code));
        } else if (const At88Area* area = AreaOf(first);
                   area != nullptr && code < 0 && KeyAt(first) < 0) {
            needs = area->erase_needs;
            if (area->needs_fuse_high && !cycle_fuse_high_) needs = kNeverGrant;
        }
        if (!Granted(needs)) return;
    }
    for (uint32_t b = first; b < first + layout_.erase_unit && b < layout_.bits; ++b)
        SetBit(b, true);
}

std::string At88Card::SaveImage() const {
    return SaveAreas(Kind(), {{kSectionMemory, memory_}});
}

bool At88Card::LoadImage(std::string_view text) {
    std::vector<uint8_t> memory = memory_;
    if (!LoadAreas(text, Kind(), {{kSectionMemory, memory}})) return false;
    memory_ = std::move(memory);
    const bool rst = rst_high_;
    const bool pgm = pgm_high_;
    const bool fuse = fuse_high_;
    PowerOn();
    rst_high_ = rst;  // the contacts stay as the reader holds them
    pgm_high_ = pgm;
    fuse_high_ = fuse;
    return true;
}

}  // namespace divor::sim
