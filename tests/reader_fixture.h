// A virtual reader on a real pseudo-terminal (or packet socket) and a handle
// opened on it through the exported functions, as an application would.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "divor.h"
#include "link/reader_handle.h"
#include "link/stream_link.h"
#include "net_server.h"
#include "sim/virtual_reader.h"
#include "test_bytes.h"

namespace divor::test {

// A private directory, removed with everything in it at the end.
class TempDir {
  public:
    TempDir() {
        char name[] = "/tmp/divor-test-XXXXXX";
        path_ = mkdtemp(name) != nullptr ? name : "";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The blocks the application wrote, in order (direction '>').
inline std::vector<Bytes> SentBlocks(const sim::VirtualReader& vr) {
    std::vector<Bytes> out;
    for (const sim::TraceEntry& e : vr.Trace()) {
        if (e.direction == '>') out.push_back(e.bytes);
    }
    return out;
}

// One command through ICC_tsi_api; the answer bytes go into `answer`.
inline int32_t ExchangeOn(int32_t handle, const Bytes& cmd, Bytes& answer) {
    uint8_t len = 0;
    uint8_t buf[255] = {};
    const int32_t sw = ICC_tsi_api(handle, static_cast<int32_t>(cmd.size()), cmd.data(), &len, buf);
    answer.assign(buf, buf + len);
    return sw;
}

class SerialReaderTest : public ::testing::Test {
  protected:
    // DIVOR_TEST_LINK puts the reader behind a serial device server:
    // "rfc2217" or "socket" (the virtual reader serves TCP itself), or
    // "ser2net-rfc2217" or "ser2net-socket" (ser2net in front of its
    // pseudo-terminal). Unset: the pseudo-terminal.
    void OpenWith(std::unique_ptr<sim::Card> card) {
        if (card) vr.Insert(std::move(card));
        const char* link = std::getenv("DIVOR_TEST_LINK");
        const std::string via = link != nullptr ? link : "";
        if (via == "rfc2217" || via == "socket") {
            path = vr.ServeTcp(via == "rfc2217" ? sim::TcpMode::kRfc2217 : sim::TcpMode::kRaw);
        } else if (via == "ser2net-rfc2217" || via == "ser2net-socket") {
            server = std::make_unique<Ser2net>(vr.ServeSerial(), via == "ser2net-rfc2217");
            path = server->url();
            ASSERT_FALSE(path.empty()) << "ser2net did not start (DIVOR_SER2NET)";
        } else {
            path = vr.ServeSerial();
        }
        handle = CT_open(path.c_str(), 9600);
        ASSERT_NE(handle, -1) << "cannot open " << path;
    }
    // A card model of `kind`, from `image` when one is given.
    void OpenCard(const char* kind, const std::string& image = "") {
        std::unique_ptr<sim::Card> card = sim::MakeCard(kind);
        ASSERT_NE(card, nullptr) << "no card model " << kind;
        if (!image.empty()) {
            ASSERT_TRUE(card->LoadImage(image)) << image;
        }
        OpenWith(std::move(card));
    }
    void SetUp() override { OpenWith(sim::MakeCard("iso7816")); }
    void TearDown() override {
        if (handle != -1) CT_close(handle);
        server.reset();
        vr.Stop();
    }
    ReaderHandle& Record() { return *LookupReader(handle); }
    // The serial link's own state: read-ahead and wait time.
    ByteStream& Stream() { return static_cast<ByteStream&>(*Record().LinkData); }

    int32_t Exchange(const Bytes& cmd, Bytes& answer) { return ExchangeOn(handle, cmd, answer); }

    sim::VirtualReader vr;
    std::unique_ptr<Ser2net> server;
    std::string path;
    int32_t handle = -1;
};

// The virtual reader with the T=0 card, served as the USB device `usbN`
// in a private device folder, and a handle opened on it.
class UsbReaderTest : public ::testing::Test {
  protected:
    void ServeUsb(int index) {
        vr.Insert(sim::MakeCard("iso7816"));
        vr.ServeUsb(dir.path(), index);
        setenv("DIVOR_DEVICE_DIR", dir.path().c_str(), 1);
        name = "usb" + std::to_string(index);
    }
    void Open() {
        handle = CT_open(name.c_str(), 0);
        ASSERT_NE(handle, -1) << "cannot open " << name;
    }
    void TearDown() override {
        if (handle != -1) CT_close(handle);
        vr.Stop();
        unsetenv("DIVOR_DEVICE_DIR");
    }

    TempDir dir;
    sim::VirtualReader vr;
    std::string name;
    int32_t handle = -1;
};

}  // namespace divor::test
