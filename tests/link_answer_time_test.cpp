// How long the links wait, by what a command is: the reader's own commands
// (presence, version, the opening probe) get the reader's short answer time
// on USB, card traffic keeps a card's time, and card APDUs are never taken
// for the reader's wait-time or waited commands whatever their bytes.
#include <stdlib.h>

#include <chrono>

#include "link/links.h"
#include "reader_fixture.h"

namespace divor::test {
namespace {

using sim::Reply;

// Bounds for a loaded machine: well above what the link should take, well
// below what it took when it waited a card's time (60 s on USB, the wait
// time set below on the serial link).
constexpr double kSoon = 5.0;

Reply Silent() {
    Reply r;
    r.wire = Reply::Wire::kSilent;
    return r;
}

class UsbAnswerTime : public UsbReaderTest {
  protected:
    void SetUp() override { ServeUsb(4); }
};

// A silent reader: each command the reader answers itself fails in the
// reader's answer time, and the link is fine again once the reader answers.
TEST_F(UsbAnswerTime, ReadersOwnCommandsFailSoonOnASilentReader) {
    Open();
    struct Case {
        const char* name;
        int32_t (*call)(int32_t handle);
    };
    const Case cases[] = {
        {"presence", [](int32_t h) { return ICC_present(h); }},
        {"version",
         [](int32_t h) {
             uint8_t len = 0;
             uint8_t text[255];
             return CT_version(h, &len, text);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vr.SetHook([](std::span<const uint8_t>) { return std::optional<Reply>(Silent()); });
        const auto start = Clock::now();
        EXPECT_EQ(c.call(handle), 0xFFFF);
        const double took = SecondsSince(start);
        EXPECT_GE(took, kUsbReaderAnswerLimitMs / 1000.0 - 0.1);
        EXPECT_LT(took, kSoon);
        vr.SetHook(nullptr);
        EXPECT_EQ(ICC_present(handle), 0x9000);
    }
}

// The opening probe is the reader's own command too: a device that never
// answers fails CT_open soon.
TEST_F(UsbAnswerTime, OpeningASilentDeviceFailsSoon) {
    vr.SetHook([](std::span<const uint8_t>) { return std::optional<Reply>(Silent()); });
    const auto start = Clock::now();
    EXPECT_EQ(CT_open("usb4", 0), -1);
    EXPECT_LT(SecondsSince(start), kSoon);
    vr.SetHook(nullptr);
    Open();
}

// A card that works longer than the reader's answer time before it answers
// is still waited for, by every door card traffic takes.
TEST_F(UsbAnswerTime, CardTrafficKeepsACardsTime) {
    Open();
    const uint32_t work_ms = kUsbReaderAnswerLimitMs + 1500;
    vr.SetHook([&](std::span<const uint8_t> cmd) -> std::optional<Reply> {
        if (cmd[0] != 0x00) return std::nullopt;
        Reply r = Reply::Status(0x9000, Hex("5A 5A"));
        r.delay_ms = work_ms;
        return r;
    });
    const Bytes apdu = Hex("00 84 00 00 02");
    uint8_t len = 0;
    uint8_t buf[256];
    auto start = Clock::now();
    EXPECT_EQ(ICC_tsi_api(handle, 5, apdu.data(), &len, buf), 0x9000);
    EXPECT_GT(SecondsSince(start), work_ms / 1000.0 - 0.1);
    EXPECT_EQ(Bytes(buf, buf + len), Hex("5A 5A"));

    int32_t t0_len = 0;
    start = Clock::now();
    EXPECT_EQ(ICC_tsi_apiT0(handle, 5, apdu.data(), &t0_len, buf), 0x9000);
    EXPECT_GT(SecondsSince(start), work_ms / 1000.0 - 0.1);
    EXPECT_EQ(Bytes(buf, buf + t0_len), Hex("5A 5A"));
}

// A presence poll right after a card command the link gave up on: the poll
// does not wait out the card's answer time for the owed answer, and never
// takes that answer for its own.
TEST_F(UsbAnswerTime, PollAfterAnAbandonedCardAnswerEndsSoon) {
    struct Restore {
        ~Restore() { SetUsbAnswerLimit(kUsbAnswerLimitMs); }
    } restore;
    SetUsbAnswerLimit(kUsbReaderAnswerLimitMs + 500);
    Open();
    vr.SetHook([](std::span<const uint8_t> cmd) -> std::optional<Reply> {
        if (cmd[0] != 0x00) return std::nullopt;
        Reply r = Reply::Status(0x9000, Hex("5A"));
        r.delay_ms = 20000;  // owed for long after the link gave up
        return r;
    });
    uint8_t len = 0;
    uint8_t buf[255];
    const Bytes apdu = Hex("00 84 00 00 01");
    EXPECT_EQ(ICC_tsi_api(handle, 5, apdu.data(), &len, buf), 0xFFFF);
    const auto start = Clock::now();
    EXPECT_EQ(ICC_present(handle), 0xFFFF);
    EXPECT_LT(SecondsSince(start), kSoon);
}

// Card traffic on the serial link: an APDU that starts like the wait-time
// write (80 17 56 00 01 XX) or the waited command (80 CE) goes to the card
// as one command with one answer. A reader that then stays silent fails the
// command in the per-byte times, not in the wait time.
class SerialCardTraffic : public SerialReaderTest {};

TEST_F(SerialCardTraffic, ApdusLikeTheWaitCommandsAreOneExchange) {
    struct Case {
        const char* name;
        const char* setup_t0;      // sent through the T=0 path first
        const char* setup_reader;  // or as a reader command
        const char* silent_t0;     // then answered by nobody, through T=0
        const char* silent_reader;
    };
    const Case cases[] = {
        // Card traffic must not set the link's wait time.
        {"wait time from a card APDU", "80 17 56 00 01 14", nullptr, nullptr, "80 CE 00 00 00"},
        // Card traffic must not be read as the waited command.
        {"waited command as a card APDU", nullptr, "80 17 56 00 01 14", "80 CE 00 00 00", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vr.SetHook(nullptr);
        Bytes answer;
        uint8_t buf[256];
        int32_t t0_len = 0;
        if (c.setup_t0 != nullptr) {
            const Bytes apdu = Hex(c.setup_t0);
            ASSERT_EQ(
                ICC_tsi_apiT0(handle, static_cast<int32_t>(apdu.size()), apdu.data(), &t0_len, buf),
                0x9000);
        } else {
            ASSERT_EQ(Exchange(Hex(c.setup_reader), answer), 0x9000);
        }
        vr.SetHook([](std::span<const uint8_t> cmd) -> std::optional<Reply> {
            if (cmd.size() >= 2 && cmd[1] == 0xCE) return Silent();
            return std::nullopt;
        });
        const auto start = Clock::now();
        if (c.silent_t0 != nullptr) {
            const Bytes apdu = Hex(c.silent_t0);
            EXPECT_EQ(
                ICC_tsi_apiT0(handle, static_cast<int32_t>(apdu.size()), apdu.data(), &t0_len, buf),
                0xFFFF);
        } else {
            EXPECT_EQ(Exchange(Hex(c.silent_reader), answer), 0xFFFF);
        }
        const double took = SecondsSince(start);
        EXPECT_LT(took, 8.0) << "waited as if the reader had been asked to wait (20 s)";
        // Reset the wait time for the next case, as a reader command.
        vr.SetHook(nullptr);
        ASSERT_EQ(Exchange(Hex("80 17 56 00 01 00"), answer), 0x9000);
    }
}

// A card that answers 6FF0 to a card command with INS 0E has answered: the
// command goes once, where the reader's own busy answer to 0E is resent.
TEST_F(SerialCardTraffic, ACardCommandWithIns0EIsNeverResent) {
    size_t sent = 0;
    vr.SetHook([&](std::span<const uint8_t> cmd) -> std::optional<Reply> {
        if (cmd.size() < 2 || cmd[1] != 0x0E) return std::nullopt;
        ++sent;
        return Reply::Status(0x6FF0);
    });
    const Bytes apdu = Hex("00 0E 00 00 02 00 10");
    uint8_t buf[258];
    int32_t len = 0;
    EXPECT_EQ(ICC_tsi_apiT0(handle, static_cast<int32_t>(apdu.size()), apdu.data(), &len, buf),
              0x6FF0);
    EXPECT_EQ(sent, 1u);
}

}  // namespace
}  // namespace divor::test
