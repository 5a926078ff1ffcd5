// The operating-system layer under the reader links. One implementation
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
    bool timed_reads = false;    // Win32: the USB device takes communication timeouts
    uint32_t byte_time_us = 0;   // serial: one byte's time on the line (11 bits at 8E1)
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
// by other openers when `shared`, otherwise exclusively: an exclusive opener
// is refused while anyone has the device open, and while it has it open
// every other opener is refused, shared or not.
OsPort OpenUsbDevice(int number, bool shared);

// Closes a port or device; false when the system reports a failure.
bool ClosePort(OsPort port);

// Discards whatever waits in the transmit and receive buffers.
void PurgePort(OsPort port);

// Serial link: writes `len` bytes with one request where the system allows;
// returns the number written, or -1.
long WriteSerial(OsPort port, const uint8_t* data, size_t len);

// Serial link: waits up to the port's per-byte timeout (set at opening to
// one second), or `timeout_ms` where that is shorter, for at least one byte
// and returns the bytes that have arrived, at most `max` (1 or more), in one
// request where the system allows; 0 on timeout, -1 on error.
long ReadSerial(OsPort port, uint8_t* buf, size_t max, uint32_t timeout_ms);

// Serial link: lets the line time of `bytes` bytes pass, so that bytes known
// to be on their way can be taken with one read instead of one wake-up each.
void AwaitLineTime(OsPort port, size_t bytes);

// USB link: one write request of a whole packet; bytes written or -1.
long WriteUsb(OsPort port, const uint8_t* data, size_t len);

// USB link: one read request for one packet, waiting up to `timeout_ms`
// (0: only what is there already). Returns the packet's size (0 for an
// empty delivery; more than `max` for a packet that did not fit, of which
// `max` bytes are in `buf`), -1 for a failed request, or kUsbTimedOut when
// nothing came in time. A device that cannot time its reads waits for the
// packet however long it takes.
inline constexpr long kUsbTimedOut = -2;
long ReadUsb(OsPort port, uint8_t* buf, size_t max, uint32_t timeout_ms);

// TCP, for the links to serial device servers. A connected socket sends
// every write at once (no Nagle delay) and never raises a signal.

// Connects to `host` (a name, an IPv4 address or an IPv6 address without
// brackets) at `service` (a port number), trying each address the name has
// until one answers, within `timeout_ms` in all. Returns an invalid port on
// failure, nothing left open.
OsPort ConnectTcp(const char* host, const char* service, uint32_t timeout_ms);

// Sends all `len` bytes; false when the connection failed.
bool SendTcp(OsPort socket, const uint8_t* data, size_t len);

// Waits up to `timeout_ms` (0: only what is there already) for at least one
// byte and returns what has come, at most `max`; 0 when nothing came in
// time, -1 when the connection has ended or failed.
long ReceiveTcp(OsPort socket, uint8_t* buf, size_t max, uint32_t timeout_ms);

// Closes a connection; false when the system reports a failure.
bool CloseTcp(OsPort socket);

// Lets `us` microseconds pass.
void SleepUs(uint64_t us);

// Monotonic millisecond tick (wraps like a 32-bit counter).
uint32_t TickMs();

}  // namespace divor::platform
