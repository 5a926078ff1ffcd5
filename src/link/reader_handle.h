// The record behind every handle and the process-wide table of open readers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "link/link.h"

namespace divor {

inline constexpr uint8_t kDefaultNad = 0x12;
inline constexpr uint8_t kNoCardType = 255;

// What the library knows of the memory card's own state between operations.
enum class CardState : uint8_t {
    kUnknown,       // since CT_open or MEM_SetType: a card may still be sending
    kIdle,          // the last operation left the card idle
    kMidOperation,  // an operation ended at a lost link; the card may be mid-output
};

struct ReaderHandle {
    // The link's row and its own state; no link at all fails every exchange.
    const Link* LinkRow = nullptr;
    std::unique_ptr<LinkState> LinkData;
    uint8_t Nad = kDefaultNad;
    uint8_t CardType = kNoCardType;
    int32_t Token = -1;  // the handle value CT_open gave out
    CardState CardLeft = CardState::kUnknown;
    // Where the address counter of a counter-addressed card stands after the
    // last operation of its driver (a bit address), and the family that
    // operation identified; kCounterUnknown when no operation has said so
    // since the card was last detected, reset or given a type.
    static constexpr uint32_t kCounterUnknown = UINT32_MAX;
    uint32_t CardCounter = kCounterUnknown;
    uint16_t CounterFamily = 0;

    // One export at a time runs on a record: the exchanges of one operation
    // must not be interleaved with another's. Once CT_close has taken the
    // record out of the table, calls still waiting for their turn end at
    // once with their failure value.
    std::mutex OperationLock;
    std::atomic<bool> Closing{false};

    // Calls running on this record; CT_close waits for them to end.
    std::mutex CallLock;
    std::condition_variable CallsEnded;
    unsigned CallsInFlight = 0;

    ReaderHandle() = default;
    ReaderHandle(const ReaderHandle&) = delete;
    ReaderHandle& operator=(const ReaderHandle&) = delete;
    // Closes the link if the record is dropped without CT_close.
    ~ReaderHandle();
};

using HandleRef = std::shared_ptr<ReaderHandle>;

class ReaderCall;
ReaderCall BeginCall(int32_t handle) noexcept;

// One export's use of a record: while it exists the record is counted as
// busy, and CT_close waits before it closes the port.
class ReaderCall {
  public:
    ReaderCall() = default;
    ~ReaderCall();
    ReaderCall(ReaderCall&& other) noexcept = default;
    ReaderCall& operator=(ReaderCall&&) = delete;
    ReaderCall(const ReaderCall&) = delete;
    ReaderCall& operator=(const ReaderCall&) = delete;

    explicit operator bool() const { return reader_ != nullptr; }
    ReaderHandle& operator*() const { return *reader_; }
    ReaderHandle* operator->() const { return reader_.get(); }

  private:
    friend ReaderCall BeginCall(int32_t handle) noexcept;
    explicit ReaderCall(HandleRef reader) : reader_(std::move(reader)) {}
    HandleRef reader_;
};

// Enters a record into the table and returns its token: never 0 or -1, and
// not given out again for a long time after the record is closed. Returns -1
// when the table cannot take it.
int32_t RegisterReader(HandleRef reader) noexcept;

// The record of an open handle, counted busy until the call ends; empty for
// 0, -1, closed and unknown handles. Looking up and counting are one step,
// so CT_close never misses a call that found the record.
ReaderCall BeginCall(int32_t handle) noexcept;

// The record of an open handle without counting a call (for inspection).
HandleRef LookupReader(int32_t handle) noexcept;

// Takes a record out of the table; later lookups of the token fail.
HandleRef UnregisterReader(int32_t handle) noexcept;

// Waits until no call runs on the record any more.
void WaitForCalls(ReaderHandle& reader);

}  // namespace divor
