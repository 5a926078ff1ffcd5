// One memory-card operation: every exchange a driver makes with the card goes
// through it, so that every family ends, recovers and keeps secrets the same
// way.
//
// - The first exchange that fails at the link (0xFFFF: no answer, a damaged
//   block) ends the operation: nothing more is sent, later exchanges get a
//   link-failure answer at once, and the operation's result is 0xFFFF
//   whatever the driver concluded.
// - Answers are judged by `Answer`: data only under 0x9000, a level only as
//   a level answer; a status word of the reader's own ends the step.
// - A failure inside a card transaction (0xFFFF or 0x6FF0 after at least one
//   exchange, or a step that ended it through Fail or left the card inside
//   a transfer) runs the
//   family's recovery hook, which brings a card left mid-output or
//   mid-processing back to idle. Where the link is gone the
//   hook runs before the next operation instead, as it does before the first
//   operation after CT_open or MEM_SetType for the families that ask for it.
// - Exchanges made through SendSecret (or under a SecretScope) are traced
//   only as redacted runs, and the links wipe what held them; scripts and
//   answers wipe themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/secret_scope.h"
#include "common/status_words.h"
#include "link/reader_handle.h"
#include "memcard/script.h"

namespace divor {

struct CardDriver;

class CardOperation {
  public:
    // `row`: the family's driver row, whose recovery hook the operation
    // runs; nullptr for detection, which resets whatever card it finds.
    CardOperation(ReaderHandle& reader, const CardDriver* row);
    CardOperation(const CardOperation&) = delete;
    CardOperation& operator=(const CardOperation&) = delete;

    ReaderHandle& Reader() const { return reader_; }

    Answer Send(const Script& script) { return SendCommand(script.Command()); }
    Answer SendCommand(std::span<const uint8_t> command);
    // An exchange whose command or answer carries a secret.
    Answer SendSecret(const Script& script) {
        const SecretScope secret;
        return Send(script);
    }
    Answer RegisterRead(uint16_t reg);
    Answer RegisterWrite(uint16_t reg, uint8_t value);

    // The level of a level answer (true: high). Any other answer ends the
    // operation (0xFFFF at a lost link, otherwise 0x6FF0) and reads as low.
    bool Level(const Script& script);

    // A step found an answer it cannot use: the operation ends with `sw`
    // (the first such status counts), nothing more is sent, and the card is
    // recovered as after any failure inside a card transaction, whatever
    // the status. Returns the operation's status.
    uint16_t Fail(uint16_t sw);
    // A step gave up on an answer while the card may still be inside a
    // transfer, and the operation ends with a status of the card's own
    // rather than 0x6FF0: End runs the recovery all the same.
    void LeftInTransfer() { recovery_owed_ = true; }

    bool LinkFailed() const { return link_failed_; }
    bool Exchanged() const { return exchanges_ != 0; }
    // The operation's status: `sw`, or 0xFFFF once the link has failed, or
    // the status a step ended it with.
    uint16_t Result(uint16_t sw) const {
        if (link_failed_) return kSwLinkFailure;
        return failure_ != 0 ? failure_ : sw;
    }

    // Runs the recovery the card owes before the operation's first step;
    // false when the link failed on the way (the operation then ends with
    // 0xFFFF).
    bool Begin();
    // The operation's result from the driver's status, with the recovery a
    // failure calls for.
    uint16_t End(uint16_t sw);

  private:
    void Recover();

    ReaderHandle& reader_;
    const CardDriver* row_;
    bool link_failed_ = false;
    uint16_t failure_ = 0;        // the status a step ended the operation with
    bool recovery_owed_ = false;  // a step asked for the recovery whatever the status
    size_t exchanges_ = 0;
    bool recovering_ = false;  // the recovery hook runs
};

// The shapes the drivers write their steps in: a step that sends and
// judges one script reads as the card's protocol.
inline Answer Send(CardOperation& op, const Script& script) {
    return op.Send(script);
}
// A script whose answer tells nothing about the card, only that the reader
// ran it: kSwOk for a level answer or a plain 0x9000; otherwise the
// operation ends (0xFFFF at a lost link, 0x6FF0 for a status word of the
// reader's own, such as "no card") and that status is returned.
inline uint16_t Run(CardOperation& op, const Script& script) {
    const uint16_t sw = Sent(op.Send(script));
    if (sw != kSwOk) op.Fail(sw);
    return sw;
}
inline Answer SendCommand(CardOperation& op, std::span<const uint8_t> command) {
    return op.SendCommand(command);
}
inline Answer RegisterRead(CardOperation& op, uint16_t reg) {
    return op.RegisterRead(reg);
}
inline Answer RegisterWrite(CardOperation& op, uint16_t reg, uint8_t value) {
    return op.RegisterWrite(reg, value);
}

// Runs body(op) as one operation of the row's family on the reader.
template <typename Body>
uint16_t RunCardOperation(ReaderHandle& reader, const CardDriver* row, Body&& body) {
    CardOperation op(reader, row);
    if (!op.Begin()) return kSwLinkFailure;
    return op.End(static_cast<uint16_t>(body(op)));
}

}  // namespace divor
