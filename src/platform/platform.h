// The operating-system layer under the two reader links. One implementation
// per platform (posix/, win32/), chosen at build time; everything above this
// header is platform-free.
#pragma once

#include <cstddef>
#include <cstdint>

namespace divor::platform {

// An opened serial port or USB reader device. `value` holds a file
// descriptor (POSIX) or a HANDLE (Win32); -1 means none.
struct OsPort {
    intptr_t value = -1;
    bool packet_socket = false;  // POSIX: the USB device is a SOCK_SEQPACKET socket
    bool valid() const { return value != -1; }
};

// Opens a serial port by name for reading and writing, exclusively, and sets
// baud rate, 8 data bits, even parity with input checking, one stop bit,
// XON/XOFF off, no NUL discarding, raw mode; other line settings stay as the
// port had them. The per-byte read timeout is set to one second. Returns an
// invalid port on any failure (nothing left open), including a baud rate the
// port refuses.
OsPort OpenSerialPort(const char* name, int32_t baud);

// Opens USB reader device `number` (0 to 9), shared for reading and writing
// by other openers when `shared`, otherwise exclusively.
OsPort OpenUsbDevice(int number, bool shared);

// Closes a port or device; false when the system reports a failure.
bool ClosePort(OsPort port);

// Discards whatever waits in the transmit and receive buffers.
void PurgePort(OsPort port);

// Serial link: writes `len` bytes with one request where the system allows;
// returns the number written, or -1.
long WriteSerial(OsPort port, const uint8_t* data, size_t len);

// Serial link: waits up to `timeout_ms` for at least one byte and returns
// the bytes available, at most `max` (1 or more); 0 on timeout, -1 on error.
long ReadSerial(OsPort port, uint8_t* buf, size_t max, uint32_t timeout_ms);

// USB link: one write request of a whole packet; bytes written or -1.
long WriteUsb(OsPort port, const uint8_t* data, size_t len);

// USB link: one read request for up to `max` bytes; bytes delivered (0 for
// an empty delivery), -1 for a failed request, or kUsbTimedOut when the
// device gave nothing within its answer time (not worth repeating).
inline constexpr long kUsbTimedOut = -2;
long ReadUsb(OsPort port, uint8_t* buf, size_t max);

// Monotonic millisecond tick (wraps like a 32-bit counter).
uint32_t TickMs();

}  // namespace divor::platform
