// The serial port link: the block protocol on a local serial port.
#include <memory>

#include "link/stream_link.h"
#include "platform/platform.h"

namespace divor {
namespace {

class SerialPort final : public ByteStream {
  public:
    bool Open(const char* name, int32_t baud) {
        port_ = platform::OpenSerialPort(name, baud);
        return port_.valid();
    }
    ~SerialPort() override {
        if (port_.valid()) platform::ClosePort(port_);
    }

    bool Write(const uint8_t* data, size_t len) override {
        return platform::WriteSerial(port_, data, len) == static_cast<long>(len);
    }
    long Read(uint8_t* buf, size_t max, uint32_t timeout_ms) override {
        return platform::ReadSerial(port_, buf, max, timeout_ms);
    }
    void Purge() override { platform::PurgePort(port_); }
    void AwaitLineTime(size_t bytes) override { platform::AwaitLineTime(port_, bytes); }
    bool Close() override {
        const platform::OsPort port = port_;
        port_ = platform::OsPort{};
        return platform::ClosePort(port);
    }

  private:
    platform::OsPort port_;
};

bool TakesAnyName(const char*) {
    return true;
}

// The state comes first, so that the port it opens is closed with it on
// every failure after.
std::unique_ptr<LinkState> Open(const char* port, int32_t baud) {
    auto serial = std::make_unique<SerialPort>();
    if (!serial->Open(port, baud)) return nullptr;
    return serial;
}

}  // namespace

const Link kSerialLink = {"serial",    TakesAnyName, Open,      StreamExchange,
                          StreamPurge, StreamClose,  StreamWipe};

}  // namespace divor
