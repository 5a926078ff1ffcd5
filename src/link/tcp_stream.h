// The byte stream of the links to serial device servers: a TCP connection
// named "SCHEME://HOST:PORT" (HOST a name, an IPv4 address or [an IPv6
// address]). The server's serial line carries the block protocol; the link
// keeps its per-byte timeout, and a connection that ends fails every read at
// once instead of waiting it out.
#pragma once

#include <string>

#include "link/stream_link.h"
#include "platform/platform.h"

namespace divor {

// Whether `port` starts with `scheme` ("socket://"), in any letter case.
bool HasScheme(const char* port, const char* scheme);

// Splits what follows the scheme into host and port; false for anything
// else than HOST:PORT or [V6ADDRESS]:PORT with a port of 1 to 65535.
bool SplitHostPort(const char* address, std::string& host, std::string& service);

class TcpStream : public ByteStream {
  public:
    ~TcpStream() override;

    // Connects within one per-byte timeout; `baud` is the line's rate behind
    // the server (for the line time of bytes on their way; 0 if unknown).
    bool Connect(const char* address, int32_t baud);

    bool Write(const uint8_t* data, size_t len) override;
    long Read(uint8_t* buf, size_t max, uint32_t timeout_ms) override;
    // Drops what has arrived. After an exchange that ended without a whole
    // answer, what is left of that answer may still come: the link reads
    // and drops bytes until the line has been quiet for one per-byte time.
    void Purge() override;
    void AwaitLineTime(size_t bytes) override;
    bool Close() override;

  protected:
    // The raw connection, for the Telnet layer.
    long ReadRaw(uint8_t* buf, size_t max, uint32_t timeout_ms);
    bool WriteRaw(const uint8_t* data, size_t len);
    // Turns received bytes into data in place; returns the data length. The
    // raw stream has nothing to take out.
    virtual size_t Decode(uint8_t* /*buf*/, size_t len) { return len; }
    // Drops what has arrived without a whole answer, beyond the connection.
    virtual void DropStale() {}
    bool Broken() const { return broken_; }

  private:
    platform::OsPort socket_;
    uint32_t byte_time_us_ = 0;
    bool broken_ = false;
};

}  // namespace divor
