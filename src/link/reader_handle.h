// The record behind every handle and the process-wide table of open readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/platform.h"

namespace divor {

inline constexpr uint8_t kLinkUsb = 1;
inline constexpr uint8_t kLinkSerial = 2;
inline constexpr uint8_t kDefaultNad = 0x12;
inline constexpr uint8_t kNoCardType = 255;

// Bytes the serial link has read from the port but not yet consumed. Reading
// ahead lets one system call bring in a whole answer block while every byte
// the link waits for still gets its own timeout.
struct ReadAhead {
    uint8_t bytes[512] = {};
    size_t pos = 0;
    size_t end = 0;
    void Clear() { pos = end = 0; }
};

struct ReaderHandle {
    uint8_t LinkKind = 0;
    platform::OsPort OsHandle;
    uint8_t Nad = kDefaultNad;
    uint8_t CardType = kNoCardType;
    uint32_t WaitTimeout = 0;  // seconds; serial link only
    ReadAhead Pending;         // serial link only

    ReaderHandle() = default;
    ReaderHandle(const ReaderHandle&) = delete;
    ReaderHandle& operator=(const ReaderHandle&) = delete;
    // Closes the port if CT_close could not (a call was still running).
    ~ReaderHandle();
};

using HandleRef = std::shared_ptr<ReaderHandle>;

// Enters a record into the table and returns its token: never 0 or -1, and
// not given out again for a long time after the record is closed. Returns -1
// when the table cannot take it.
int32_t RegisterReader(HandleRef reader) noexcept;

// The record of an open handle, kept alive for as long as the caller holds
// the reference; empty for 0, -1, closed and unknown handles.
HandleRef LookupReader(int32_t handle) noexcept;

// Takes a record out of the table; later lookups of the token fail.
HandleRef UnregisterReader(int32_t handle) noexcept;

}  // namespace divor
