#include "sim/contacts.h"

namespace divor::sim {
namespace {

uint8_t Bit(uint8_t line) {
    return static_cast<uint8_t>(1u << (line & 7u));
}

uint8_t With(uint8_t bits, uint8_t line, bool set) {
    return set ? static_cast<uint8_t>(bits | Bit(line)) : static_cast<uint8_t>(bits & ~Bit(line));
}

}  // namespace

// Activation: the reader drives CLK and RST low and releases every other
// line. The card starts from these levels without seeing them as edges.
void ContactBus::Attach(Card* card) {
    card_ = card;
    latch_ = static_cast<uint8_t>(~(Bit(kLineClk) | Bit(kLineRst)));
    enabled_ = static_cast<uint8_t>(Bit(kLineClk) | Bit(kLineRst));
    const auto reader_low = static_cast<uint8_t>(enabled_ & ~latch_);
    const uint8_t card_low = card_ != nullptr ? card_->PullsLow() : 0;
    levels_ = static_cast<uint8_t>(~(reader_low | card_low));
}

void ContactBus::Drive(uint8_t line, bool high) {
    latch_ = With(latch_, line, high);
    enabled_ = With(enabled_, line, true);
    Resolve();
}

void ContactBus::Enable(uint8_t line) {
    enabled_ = With(enabled_, line, true);
    Resolve();
}

void ContactBus::Release(uint8_t line) {
    enabled_ = With(enabled_, line, false);
    Resolve();
}

bool ContactBus::Level(uint8_t line) const {
    return LineLevel(levels_, line);
}

void ContactBus::Elapse(uint32_t microseconds) {
    if (card_ != nullptr) {
        card_->Elapse(microseconds);
        Resolve();
    }
}

// The card is told of every change, and may answer an edge by holding a line
// itself, which is resolved again; a card that keeps changing its mind is
// cut off after a few rounds rather than looping for ever.
void ContactBus::Resolve() {
    for (int round = 0; round < 8; ++round) {
        const auto reader_low = static_cast<uint8_t>(enabled_ & ~latch_);
        const uint8_t card_low = card_ != nullptr ? card_->PullsLow() : 0;
        const auto levels = static_cast<uint8_t>(~(reader_low | card_low));
        if (levels == levels_) return;
        const uint8_t previous = levels_;
        levels_ = levels;
        if (card_ != nullptr) card_->OnLines(previous, levels);
    }
}

}  // namespace divor::sim
