#include "memcard/operation.h"

#include <optional>

#include "memcard/drivers/driver.h"
#include "reader/exchange.h"

namespace divor {

CardOperation::CardOperation(ReaderHandle& reader, const CardDriver* row)
    : reader_(reader), row_(row) {}

Answer CardOperation::SendCommand(std::span<const uint8_t> command) {
    Answer a;
    // The recovery hook still sends after a step ended the operation.
    if (link_failed_ || (failure_ != 0 && !recovering_) || command.empty()) return a;
    ++exchanges_;
    a.sw = Exchange(reader_, static_cast<int32_t>(command.size()), command.data(), a.len,
                    a.data.data());
    if (a.LinkFailed()) {
        a.len = 0;  // whatever came before the failure is not an answer
        link_failed_ = true;
    }
    return a;
}

bool CardOperation::Level(const Script& script) {
    const Answer a = Send(script);
    if (const std::optional<bool> high = a.Level()) return *high;
    // A lost link is recorded already, and an exchange refused after an
    // earlier failure keeps that failure's status.
    if (!link_failed_) Fail(kSwFailed);
    return false;
}

uint16_t CardOperation::Fail(uint16_t sw) {
    recovery_owed_ = true;
    // Once the operation has ended nothing more is sent, so a later step
    // that finds no answer is not a new failure.
    if (link_failed_ || failure_ != 0) return Result(sw);
    if (sw == kSwLinkFailure) {
        link_failed_ = true;
    } else {
        failure_ = sw;
    }
    return Result(sw);
}

Answer CardOperation::RegisterRead(uint16_t reg) {
    return SendCommand(RegisterReadCommand(reg));
}

Answer CardOperation::RegisterWrite(uint16_t reg, uint8_t value) {
    return SendCommand(RegisterWriteCommand(reg, value));
}

void CardOperation::Recover() {
    recovering_ = true;
    row_->recover(*this);
    recovering_ = false;
    reader_.CardLeft = link_failed_ ? CardState::kMidOperation : CardState::kIdle;
}

bool CardOperation::Begin() {
    if (row_ == nullptr || row_->recover == nullptr) return true;
    const bool due = reader_.CardLeft == CardState::kMidOperation ||
                     (reader_.CardLeft == CardState::kUnknown && row_->recover_when_unknown);
    if (due) Recover();
    return !link_failed_;
}

uint16_t CardOperation::End(uint16_t sw) {
    sw = Result(sw);
    const bool failed = sw == kSwLinkFailure || sw == kSwFailed || recovery_owed_;
    if (failed && Exchanged() && row_ != nullptr && row_->recover != nullptr) {
        // Nothing is sent once the link has failed: the next operation
        // recovers first.
        if (link_failed_) {
            reader_.CardLeft = CardState::kMidOperation;
        } else {
            Recover();
        }
    }
    return sw;
}

}  // namespace divor
