#include "memcard/operation.h"

#include <optional>
#include <utility>

#include "memcard/drivers/driver.h"
#include "reader/exchange.h"

namespace divor {

CardOperation::CardOperation(ReaderHandle& reader, const CardDriver* row)
    : reader_(reader), row_(row) {}

Answer CardOperation::SendCommand(std::span<const uint8_t> command) {
    Answer a;
    if (link_failed_ || failure_ != 0 || command.empty()) return a;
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
    Fail(a.Failure(kSwFailed));
    return false;
}

uint16_t CardOperation::Fail(uint16_t sw) {
    if (sw == kSwLinkFailure) {
        link_failed_ = true;
    } else if (failure_ == 0) {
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
    // The recovery's own exchanges go out whatever status a step ended the
    // operation with.
    const uint16_t failure = std::exchange(failure_, 0);
    row_->recover(*this);
    failure_ = failure;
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
    const bool failed = sw == kSwLinkFailure || sw == kSwFailed || failure_ != 0;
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
