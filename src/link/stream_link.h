// The serial block protocol (NAD PCB LEN data LRC, a per-byte timeout, the
// waited command, busy resends, the version banner) over any byte stream:
// a serial port, raw TCP or Telnet. A stream link is a ByteStream of its
// own and a row whose exchange, purge, close and wipe are the ones here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/link.h"

namespace divor {

// How long the link waits for each awaited byte.
inline constexpr uint32_t kByteTimeoutMs = 1000;

// Bytes the link has read from the stream but not yet consumed. Reading
// ahead lets one system call bring in a whole answer block while every byte
// the link waits for still gets its own timeout.
struct ReadAhead {
    uint8_t bytes[512] = {};
    size_t pos = 0;
    size_t end = 0;
    void Clear() { pos = end = 0; }
};

class ByteStream : public LinkState {
  public:
    ReadAhead Pending;
    uint32_t WaitTimeout = 0;  // seconds, as the last 80 17 56 00 01 XX set it
    // What the last exchange may have left on its way: the rest of a block
    // cut short by a damaged length, which comes at the line's pace, or of a
    // block that stopped coming, which may go on at any time.
    enum class Leftover : uint8_t { kNone, kInFlight, kMayResume };
    Leftover Unsettled = Leftover::kNone;

    // Sends all `len` bytes; false when the stream failed.
    virtual bool Write(const uint8_t* data, size_t len) = 0;
    // Waits up to `timeout_ms` for at least one byte and returns what has
    // come, at most `max`; 0 when nothing came in time, -1 when the stream
    // has failed (a stream that cannot tell waits out the time).
    virtual long Read(uint8_t* buf, size_t max, uint32_t timeout_ms) = 0;
    // Drops whatever waits in either direction.
    virtual void Purge() = 0;
    // Lets the line time of `bytes` bytes pass, so that bytes known to be on
    // their way are taken with one read instead of one wake-up each.
    virtual void AwaitLineTime(size_t bytes) = 0;
    virtual bool Close() = 0;
    // Wipes buffers of the stream's own (beyond Pending).
    virtual void WipeOwn() {}
};

uint16_t StreamExchange(LinkState& link, uint8_t nad, const ReaderCommand& cmd, uint8_t& resp_len,
                        uint8_t* resp);
void StreamPurge(LinkState& link);
bool StreamClose(LinkState& link);
void StreamWipe(LinkState& link);

}  // namespace divor
