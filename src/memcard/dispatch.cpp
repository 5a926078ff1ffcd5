// The memory-card operations: each export finds the row of the handle's card
// type and hands its arguments to the row's operation. A type without a row,
// or a row without the operation, answers 0x6FF0 without any traffic; a null
// buffer the operation would use answers 0xFFFF, also without traffic.
#include <algorithm>
#include <cstdint>

#include "common/status_words.h"
#include "divor.h"
#include "link/guard.h"
#include "memcard/drivers/drivers.h"

using namespace divor;

namespace {

// The operation of a row, picked by a member pointer.
template <typename Op>
Op OperationOf(const ReaderHandle& reader, Op CardDriver::*op) {
    const CardDriver* row = DriverFor(reader.CardType);
    return row == nullptr ? nullptr : row->*op;
}

template <typename Op, typename Buffer>
int32_t ByteOrBitOperation(int32_t handle, Op CardDriver::*op, int32_t addr, int32_t len,
                           Buffer* buffer, bool buffer_used = true) {
    return GuardedCall<int32_t>(handle, kSwLinkFailure, [&](ReaderHandle& reader) -> int32_t {
        const Op call = OperationOf(reader, op);
        if (call == nullptr) return kSwFailed;
        if (buffer_used && buffer == nullptr) return kSwLinkFailure;
        return RunCardOperation(reader, DriverFor(reader.CardType),
                                [&](CardOperation& card) { return call(card, addr, len, buffer); });
    });
}

}  // namespace

extern "C" DIVOR_API int32_t DIVOR_CALL ICC_read_bin(int32_t handle, int32_t addr, int32_t len,
                                                     uint8_t* buf) {
    return ByteOrBitOperation(handle, &CardDriver::read, addr, len, buf);
}

extern "C" DIVOR_API int32_t DIVOR_CALL ICC_write_bin(int32_t handle, int32_t addr, int32_t len,
                                                      const uint8_t* data) {
    return ByteOrBitOperation(handle, &CardDriver::write, addr, len, data);
}

extern "C" DIVOR_API int32_t DIVOR_CALL ICC_read_bin_p(int32_t handle, int32_t addr, int32_t len,
                                                       uint8_t* buf) {
    return ByteOrBitOperation(handle, &CardDriver::read_protected, addr, len, buf);
}

extern "C" DIVOR_API int32_t DIVOR_CALL ICC_write_bin_p(int32_t handle, int32_t addr, int32_t len,
                                                        const uint8_t* data) {
    return GuardedCall<int32_t>(handle, kSwLinkFailure, [&](ReaderHandle& reader) -> int32_t {
        const CardDriver* row = DriverFor(reader.CardType);
        if (row == nullptr || row->write_protected == nullptr) return kSwFailed;
        if (row->write_protected_buffer == BufferUse::kUsed && data == nullptr) {
            return kSwLinkFailure;
        }
        return RunCardOperation(reader, row, [&](CardOperation& op) {
            return row->write_protected(op, addr, len, data);
        });
    });
}

extern "C" DIVOR_API int32_t DIVOR_CALL ICC_read_bit(int32_t handle, int32_t bit_addr,
                                                     int32_t count, uint8_t* buf) {
    return ByteOrBitOperation(handle, &CardDriver::read_bits, bit_addr, count, buf);
}

extern "C" DIVOR_API int32_t DIVOR_CALL ICC_write_bit(int32_t handle, int32_t bit_addr,
                                                      int32_t count, const uint8_t* data) {
    return ByteOrBitOperation(handle, &CardDriver::write_bits, bit_addr, count, data);
}

extern "C" DIVOR_API int32_t DIVOR_CALL ICC_erase_bit(int32_t handle, int32_t bit_addr) {
    return GuardedCall<int32_t>(handle, kSwLinkFailure, [&](ReaderHandle& reader) -> int32_t {
        const EraseOp call = OperationOf(reader, &CardDriver::erase_bit);
        if (call == nullptr) return kSwFailed;
        return RunCardOperation(reader, DriverFor(reader.CardType),
                                [&](CardOperation& card) { return call(card, bit_addr); });
    });
}

// On success the first byte of the code buffer receives the attempts left
// that the driver reports.
extern "C" DIVOR_API int32_t DIVOR_CALL ICC_verify(int32_t handle, uint8_t selector,
                                                   uint8_t* code) {
    return GuardedCall<int32_t>(handle, kSwLinkFailure, [&](ReaderHandle& reader) -> int32_t {
        if (code == nullptr) return kSwLinkFailure;
        const FamilyType* type = TypeFacts(reader.CardType);
        if (type == nullptr || type->codes.empty()) return kSwFailed;
        const CardDriver* row = type->driver;

        const CodeSlot* slot = CodeFor(*type, selector);
        if (slot == nullptr) return row->wrong_code_selector;
        if (slot->verify == nullptr) return kSwFailed;

        uint8_t remaining = 0;
        const uint16_t sw = RunCardOperation(reader, row, [&](CardOperation& op) {
            return slot->verify(op, *slot, selector, code, remaining);
        });
        // A key the card gives no verdict on answers "failed" once it was
        // presented; a presentation that did not happen keeps its status.
        if (slot->answers_failed && sw == kSwOk) return kSwFailed;
        if (sw == kSwOk) code[0] = remaining;
        return sw;
    });
}

extern "C" DIVOR_API int32_t DIVOR_CALL ICC_change_pin(int32_t handle, uint8_t selector,
                                                       const uint8_t* old_code,
                                                       const uint8_t* new_code) {
    return GuardedCall<int32_t>(handle, kSwLinkFailure, [&](ReaderHandle& reader) -> int32_t {
        if (old_code == nullptr || new_code == nullptr) return kSwLinkFailure;
        const FamilyType* type = TypeFacts(reader.CardType);
        const CardDriver* row = type != nullptr ? type->driver : nullptr;
        if (row == nullptr || row->change_pin == nullptr) return kSwFailed;
        const CodeSlot* code = DefaultCode(*type);
        if (code == nullptr || selector != code->selector) return kSwBadSelector;
        return RunCardOperation(reader, row, [&](CardOperation& op) {
            return row->change_pin(op, old_code, new_code);
        });
    });
}
