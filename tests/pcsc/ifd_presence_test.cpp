// Presence polls as pcscd makes them, against the virtual reader on a real
// pseudo-terminal or packet socket: a silent reader answers the poll soon, a
// reader whose port or device vanished is reported gone, and the same device
// name serves again once a reader is back on it.
// The header declares the entry points without C linkage of its own.
extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "divor.h"
#include "sim/virtual_reader.h"
#include "tests/test_bytes.h"

namespace divor::pcsc {
namespace {

using test::Bytes;
using test::Hex;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Generous for a loaded machine; a poll that waited a card's answer time
// (60 s on USB) or the reader's version probe on top of it would miss it.
constexpr double kSoon = 5.0;
constexpr DWORD kLun = 0x00050000;

enum class Transport { kSerial, kUsb };

// One reader on a stable device name: a serial reader behind a symbolic link
// (as a device's by-id link, which goes with the device), or USB reader 6 in
// a private device directory. Each Plug() starts a fresh virtual reader on
// the same name; Unplug() takes it away.
class Socket {
  public:
    explicit Socket(Transport transport) : transport_(transport) {
        char dir[] = "/tmp/divor-presence-XXXXXX";
        dir_ = mkdtemp(dir) != nullptr ? dir : "";
        if (transport_ == Transport::kUsb) setenv("DIVOR_DEVICE_DIR", dir_.c_str(), 1);
    }
    ~Socket() {
        Unplug();
        if (transport_ == Transport::kUsb) unsetenv("DIVOR_DEVICE_DIR");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    std::string DeviceName() const {
        return transport_ == Transport::kUsb ? "usb6:0" : Link() + ":9600";
    }
    sim::VirtualReader& Plug(const char* card) {
        reader_ = std::make_unique<sim::VirtualReader>();
        reader_->Insert(sim::MakeCard(card));
        if (transport_ == Transport::kUsb) {
            reader_->ServeUsb(dir_, 6);
        } else {
            const std::string pty = reader_->ServeSerial();
            std::filesystem::create_symlink(pty, Link());
        }
        return *reader_;
    }
    void Unplug() {
        if (!reader_) return;
        if (transport_ == Transport::kSerial) {
            std::error_code ec;
            std::filesystem::remove(Link(), ec);
        }
        reader_->Stop();
        reader_.reset();
    }
    sim::VirtualReader& Reader() { return *reader_; }

  private:
    std::string Link() const { return dir_ + "/reader"; }

    Transport transport_;
    std::string dir_;
    std::unique_ptr<sim::VirtualReader> reader_;
};

struct TransportCase {
    const char* name;
    Transport transport;
};

class Presence : public ::testing::TestWithParam<TransportCase> {
  protected:
    void SetUp() override {
        socket_ = std::make_unique<Socket>(GetParam().transport);
        socket_->Plug("iso7816");
        std::string name = socket_->DeviceName();
        ASSERT_EQ(IFDHCreateChannelByName(kLun, name.data()), IFD_SUCCESS);
        open_ = true;
    }
    void TearDown() override {
        if (open_) {
            EXPECT_EQ(IFDHCloseChannel(kLun), IFD_SUCCESS);
        }
        socket_.reset();
    }

    static RESPONSECODE PowerUp(Bytes& atr) {
        UCHAR buf[MAX_ATR_SIZE] = {};
        DWORD len = sizeof buf;
        const RESPONSECODE rc = IFDHPowerICC(kLun, IFD_POWER_UP, buf, &len);
        atr.assign(buf, buf + len);
        return rc;
    }
    static RESPONSECODE Send(const Bytes& apdu, Bytes& answer) {
        UCHAR rx[300] = {};
        DWORD len = sizeof rx;
        SCARD_IO_HEADER pci{SCARD_PROTOCOL_T0, 8};
        const RESPONSECODE rc =
            IFDHTransmitToICC(kLun, pci, const_cast<UCHAR*>(apdu.data()),
                              static_cast<DWORD>(apdu.size()), rx, &len, nullptr);
        answer.assign(rx, rx + len);
        return rc;
    }
    // The poll's answer, and how long it took.
    static RESPONSECODE Poll(double& took) {
        const auto start = Clock::now();
        const RESPONSECODE rc = IFDHICCPresence(kLun);
        took = SecondsSince(start);
        return rc;
    }

    std::unique_ptr<Socket> socket_;
    bool open_ = false;
};

TEST_P(Presence, VanishedReaderIsGoneAndServesAgainWhenBack) {
    double took = 0;
    Bytes atr;
    Bytes answer;
    ASSERT_EQ(Poll(took), IFD_ICC_PRESENT);
    ASSERT_EQ(PowerUp(atr), IFD_SUCCESS);
    EXPECT_EQ(atr, Hex("3B 02 14 50"));

    socket_->Unplug();
    EXPECT_EQ(Poll(took), IFD_NO_SUCH_DEVICE);
    EXPECT_LT(took, kSoon);
    // Every entry point that needs the reader says so, at once; the channel
    // stays and polls keep telling.
    EXPECT_EQ(Send(Hex("00 A4 00 00 02 00 01"), answer), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(PowerUp(atr), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_T0, 0, 0, 0, 0), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(Poll(took), IFD_NO_SUCH_DEVICE);
    EXPECT_LT(took, 1.0) << "a device that is not there does not open";

    // Back on the same name, with another card: the next poll finds it, and
    // the card is powered afresh as pcscd does after the gap.
    socket_->Plug("sle4442");
    EXPECT_EQ(Poll(took), IFD_ICC_PRESENT);
    EXPECT_LT(took, kSoon);
    ASSERT_EQ(PowerUp(atr), IFD_SUCCESS);
    EXPECT_EQ(Send(Hex("FF B0 00 00 04"), answer), IFD_SUCCESS);
    EXPECT_EQ(answer, Hex("A2 13 10 91 90 00"));
}

// A reader that is there but silent: the poll ends soon and never says a
// card is present; once the reader answers again the card is found.
TEST_P(Presence, SilentReaderAnswersThePollSoon) {
    double took = 0;
    Bytes atr;
    ASSERT_EQ(PowerUp(atr), IFD_SUCCESS);
    socket_->Reader().SetHook([](std::span<const uint8_t>) {
        sim::Reply r;
        r.wire = sim::Reply::Wire::kSilent;
        return std::optional<sim::Reply>(r);
    });
    const RESPONSECODE rc = Poll(took);
    EXPECT_LT(took, kSoon);
    if (GetParam().transport == Transport::kSerial) {
        EXPECT_EQ(rc, IFD_COMMUNICATION_ERROR) << "the port is there";
    } else {
        // A USB device that does not answer the opening probe is no reader.
        EXPECT_TRUE(rc == IFD_COMMUNICATION_ERROR || rc == IFD_NO_SUCH_DEVICE) << rc;
    }
    Bytes answer;
    EXPECT_NE(Send(Hex("00 A4 00 00 02 00 01"), answer), IFD_SUCCESS)
        << "the card was forgotten: pcscd powers it up again";

    socket_->Reader().SetHook(nullptr);
    EXPECT_EQ(Poll(took), IFD_ICC_PRESENT);
    EXPECT_LT(took, kSoon);
    ASSERT_EQ(PowerUp(atr), IFD_SUCCESS);
    EXPECT_EQ(atr, Hex("3B 02 14 50"));
    EXPECT_EQ(Send(Hex("00 A4 00 00 02 00 01"), answer), IFD_SUCCESS);
    EXPECT_EQ(answer, Hex("90 00"));
}

INSTANTIATE_TEST_SUITE_P(Transports, Presence,
                         ::testing::Values(TransportCase{"Serial", Transport::kSerial},
                                           TransportCase{"Usb", Transport::kUsb}),
                         [](const ::testing::TestParamInfo<TransportCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace divor::pcsc
