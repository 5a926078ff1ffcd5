// The reader's contact interface: eight lines, each with an output latch, an
// output enable and a resolved level, and the contact-script interpreter.
//
// Every line is a wired AND with a pull-up: it is low when the reader drives
// it low (output enabled, latch low) or the card holds it low, and high
// otherwise. The card model is told of every change of any level.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sim/card.h"

namespace divor::sim {

struct Reply;

class ContactBus {
  public:
    // A new card (nullptr: empty slot), activated: CLK and RST driven low,
    // every other line released with its latch high.
    void Attach(Card* card);
    Card* card() const { return card_; }

    void Drive(uint8_t line, bool high);  // latch the level and enable the output
    void Enable(uint8_t line);            // enable the output at the latched level
    void Release(uint8_t line);           // output off, latch kept; pull-up or card decide
    bool Level(uint8_t line) const;       // the level on the line now
    uint8_t Levels() const { return levels_; }
    uint8_t Latches() const { return latch_; }
    uint8_t Enabled() const { return enabled_; }
    void Elapse(uint32_t microseconds);

  private:
    void Resolve();
    Card* card_ = nullptr;
    uint8_t latch_ = 0xFF;
    uint8_t enabled_ = 0x00;
    uint8_t levels_ = 0xFF;
};

// Runs the groups of a contact script (the Lc bytes after 80 FF 00 00 Lc)
// and forms the reader's answer: the sampled bytes and 90 00, a level answer
// when nothing was sampled, or kSwBadScript for a malformed script, which
// then leaves the contacts untouched. sim/README.md describes the encoding.
Reply RunContactScript(ContactBus& bus, std::span<const uint8_t> script);

}  // namespace divor::sim
