// The reader's contact interface: eight lines, each with an output latch, an
// output enable and a resolved level, and the contact-script interpreter.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sim/card.h"

namespace divor::sim {

struct Reply;

class ContactBus {
public:
    void Attach(Card* card);  // nullptr: empty slot, every line floats high
    Card* card() const { return card_; }

    void SetLatch(uint8_t line, bool high);   // drives the line if its output is enabled
    void EnableOutput(uint8_t line);          // drives the latched level
    void Release(uint8_t line);               // output off; pull-up or card decide
    bool Level(uint8_t line) const;           // the level on the line now
    uint8_t Levels() const { return levels_; }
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
// when nothing was sampled, or an error status for a malformed script.
Reply RunContactScript(ContactBus& bus, std::span<const uint8_t> script);

}  // namespace divor::sim
