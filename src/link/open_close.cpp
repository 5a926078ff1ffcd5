#include <cctype>
#include <new>

#include "divor.h"
#include "link/guard.h"
#include "link/links.h"
#include "reader/reader_commands.h"

namespace divor {
namespace {

bool NamesUsbReader(const char* port) {
    const char usb[] = "usb";
    for (size_t i = 0; i < 3; ++i) {
        if (port[i] == '\0') return false;
        if (std::tolower(static_cast<unsigned char>(port[i])) != usb[i]) return false;
    }
    return true;
}

// An opened port that is closed again unless a record takes it over, so that
// every failure after opening (the record's allocation included) leaves
// nothing open.
class OpenedPort {
  public:
    explicit OpenedPort(platform::OsPort port) : port_(port) {}
    ~OpenedPort() {
        if (port_.valid()) platform::ClosePort(port_);
    }
    OpenedPort(const OpenedPort&) = delete;
    OpenedPort& operator=(const OpenedPort&) = delete;
    bool valid() const { return port_.valid(); }
    // The port moves into the record, which closes it from then on.
    void HandTo(ReaderHandle& reader) {
        reader.OsHandle = port_;
        port_ = platform::OsPort{};
    }

  private:
    platform::OsPort port_;
};

HandleRef NewRecord(uint8_t link_kind, OpenedPort& port) {
    auto reader = std::make_shared<ReaderHandle>();
    reader->LinkKind = link_kind;
    port.HandTo(*reader);
    return reader;
}

int32_t OpenSerial(const char* port, int32_t baud) {
    OpenedPort os(platform::OpenSerialPort(port, baud));
    if (!os.valid()) return -1;
    return RegisterReader(NewRecord(kLinkSerial, os));  // a refused record closes its port
}

int32_t OpenUsb(const char* port, int32_t share_flag) {
    // The fourth character is the device number; characters after it are
    // ignored, so "usb12" opens device 1.
    const char digit = port[3];
    if (digit < '0' || digit > '9') return -1;
    OpenedPort os(platform::OpenUsbDevice(digit - '0', share_flag == 1));
    if (!os.valid()) return -1;
    HandleRef reader = NewRecord(kLinkUsb, os);

    // The device must answer the version command before it counts as open.
    uint8_t resp_len = 0;
    uint8_t resp[255];
    if (UsbExchange(*reader, sizeof kVersionCommand, kVersionCommand, resp_len, resp) != kSwOk) {
        return -1;
    }
    return RegisterReader(std::move(reader));
}

}  // namespace
}  // namespace divor

using namespace divor;

extern "C" DIVOR_API int32_t DIVOR_CALL CT_open(const char* port, int32_t param) {
    return GuardedCall(int32_t{-1}, [&]() -> int32_t {
        if (port == nullptr) return -1;
        return NamesUsbReader(port) ? OpenUsb(port, param) : OpenSerial(port, param);
    });
}

// The handle stops working at once; calls still running on it (each bounded
// by the link's timeouts) are waited for, and the port is closed before the
// call returns, so that it can be opened again straight away.
extern "C" DIVOR_API int32_t DIVOR_CALL CT_close(int32_t handle) {
    return GuardedCall(int32_t{-1}, [&]() -> int32_t {
        HandleRef reader = UnregisterReader(handle);
        if (!reader) return -1;
        reader->Closing.store(true, std::memory_order_release);
        WaitForCalls(*reader);
        const platform::OsPort os = reader->OsHandle;
        reader->OsHandle = platform::OsPort{};
        return platform::ClosePort(os) ? 0 : -1;
    });
}
