// The USB link against the virtual reader's packet socket.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>

#include "link/links.h"
#include "reader_fixture.h"

namespace divor::test {
namespace {

using sim::Reply;

Reply RawPacket(const char* hex) {
    Reply r;
    r.wire = Reply::Wire::kRaw;
    r.raw = Hex(hex);
    return r;
}

class UsbLink : public UsbReaderTest {
  protected:
    void SetUp() override {
        ServeUsb(3);
        Open();
        vr.ClearTrace();
    }
    int32_t Exchange(const Bytes& cmd, Bytes& answer) { return ExchangeOn(handle, cmd, answer); }
};

TEST_F(UsbLink, PacketCarriesNadZeroLenAndCommand) {
    uint8_t len = 0;
    uint8_t atr[255];
    ASSERT_EQ(ICC_reset(handle, &len, atr), 0x9000);
    EXPECT_EQ(Bytes(atr, atr + len), Hex("3B021450"));
    EXPECT_EQ(SentBlocks(vr).at(0), Hex("12 00 05 00 12 00 00 00"));
}

TEST_F(UsbLink, VersionIsTheReadersOwnText) {
    vr.SetVersionText("USB READER 7");
    uint8_t len = 0;
    uint8_t text[255];
    ASSERT_EQ(CT_version(handle, &len, text), 0x9000);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), len), "USB READER 7");
}

TEST_F(UsbLink, AnswerSizeComesFromTheDeliveredBytes) {
    struct Case {
        const char* packet;
        int32_t sw;
        const char* answer;
    };
    const Case cases[] = {
        {"12 00 05 3B 02 14 90 00", 0x9000, "3B0214"},
        {"12 00 00 90 00", 0x9000, ""},       // LEN is not looked at
        {"12 00 09 AA 61 10", 0x6110, "AA"},  // nor here
        {"12 00 02 90", 0xFFFF, ""},          // four bytes: no room for the status
        {"12 00", 0xFFFF, ""},
        {"12", 0xFFFF, ""},
    };
    for (const Case& c : cases) {
        vr.SetHook(
            [&](std::span<const uint8_t>) { return std::optional<Reply>(RawPacket(c.packet)); });
        Bytes answer;
        EXPECT_EQ(Exchange(Hex("00 B0 00 00 00"), answer), c.sw) << c.packet;
        if (c.sw != 0xFFFF) {
            EXPECT_EQ(answer, Hex(c.answer)) << c.packet;
        }
    }
}

TEST_F(UsbLink, PacketLongerThanTheReadBufferIsDamaged) {
    struct Case {
        size_t answer_bytes;  // between header and status word
        int32_t sw;
    };
    for (const Case c : {Case{255, 0x9000}, Case{256, 0xFFFF}, Case{295, 0xFFFF}}) {
        // Header, answer, and a status word at the very end of the packet.
        Bytes packet = Hex("12 00 FF");
        packet.resize(3 + c.answer_bytes, 0x6A);
        packet.push_back(0x90);
        packet.push_back(0x00);
        vr.SetHook([&](std::span<const uint8_t>) {
            Reply r;
            r.wire = Reply::Wire::kRaw;
            r.raw = packet;
            return std::optional<Reply>(r);
        });
        Bytes answer;
        EXPECT_EQ(Exchange(Hex("00 B0 00 00 00"), answer), c.sw) << packet.size() << " bytes";
        if (c.sw == 0x9000) {
            EXPECT_EQ(answer.size(), c.answer_bytes);
        }
    }
}

TEST_F(UsbLink, FailureAfterABusyAnswerLeavesNoAnswer) {
    int sending = 0;
    vr.SetHook([&](std::span<const uint8_t>) {
        Reply r = Reply::Status(0x6FF0, Hex("01 02 03"));
        if (sending++ % 2 == 1) {  // then nothing at all
            r.empty_deliveries = 100;
            r.wire = Reply::Wire::kSilent;
        }
        return std::optional<Reply>(r);
    });
    uint8_t len = 0xEE;
    uint8_t buf[255];
    const uint8_t cmd[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    EXPECT_EQ(ICC_tsi_api(handle, 5, cmd, &len, buf), 0xFFFF);
    EXPECT_EQ(len, 0);

    int32_t text_len = 77;
    char text[600] = "junk";
    EXPECT_EQ(ICC_tsi_apiVB(handle, 0, "0084000008", &text_len, text), 0xFFFF);
    EXPECT_EQ(text_len, 0);
    EXPECT_STREQ(text, "");
    text_len = 77;
    std::strcpy(text, "junk");
    EXPECT_EQ(ICC_tsi_apiT0VB(handle, 0, "0084000008", &text_len, text), 0xFFFF);
    EXPECT_EQ(text_len, 0);
    EXPECT_STREQ(text, "");
    text_len = 77;
    std::strcpy(text, "junk");
    EXPECT_EQ(ICC_resetVB(handle, &text_len, text), 0xFFFF);
    EXPECT_EQ(text_len, 0);
    EXPECT_STREQ(text, "");
}

TEST_F(UsbLink, NullCommandIsRefusedWhateverItsLength) {
    uint8_t len = 0;
    uint8_t buf[255];
    for (int32_t n : {0, 5, 0x100}) {
        EXPECT_EQ(ICC_tsi_api(handle, n, nullptr, &len, buf), 0xFFFF) << n;
    }
    EXPECT_TRUE(vr.Commands().empty());
}

// A card that works for a while before it answers (on-card key generation
// takes tens of seconds) is waited for.
TEST_F(UsbLink, SlowAnswerIsServed) {
    vr.SetHook([](std::span<const uint8_t>) {
        Reply r = Reply::Status(0x9000, Hex("5A 5A"));
        r.delay_ms = 6000;
        return std::optional<Reply>(r);
    });
    Bytes answer;
    const auto start = Clock::now();
    EXPECT_EQ(Exchange(Hex("00 84 00 00 02"), answer), 0x9000);
    EXPECT_GT(SecondsSince(start), 5.9);
    EXPECT_EQ(answer, Hex("5A 5A"));
}

// An answer that comes after the link gave up on it belongs to no later
// command: it is dropped, and each later command gets its own answer.
TEST_F(UsbLink, LateAnswerNeverReachesTheNextCommand) {
    struct Restore {
        ~Restore() { SetUsbAnswerLimit(kUsbAnswerLimitMs); }
    } restore;
    SetUsbAnswerLimit(400);
    struct Case {
        const char* name;
        Reply::Wire first_wire;  // how the first command is answered, late
    };
    for (const Case c : {Case{"late", Reply::Wire::kNormal}, Case{"never", Reply::Wire::kSilent}}) {
        vr.SetHook([&](std::span<const uint8_t> cmd) {
            // Each command is answered with its own P1, the first one late.
            Reply r = Reply::Status(0x9000, {cmd[2]});
            if (cmd[2] == 0x01) {
                r.delay_ms = 700;
                r.wire = c.first_wire;
            }
            return std::optional<Reply>(r);
        });
        Bytes answer;
        const auto start = Clock::now();
        EXPECT_EQ(Exchange(Hex("00 84 01 00 01"), answer), 0xFFFF) << c.name;
        EXPECT_LT(SecondsSince(start), 0.65) << c.name;
        EXPECT_TRUE(answer.empty());
        for (uint8_t p1 : {uint8_t{0x02}, uint8_t{0x03}, uint8_t{0x04}}) {
            EXPECT_EQ(Exchange({0x00, 0x84, p1, 0x00, 0x01}, answer), 0x9000) << c.name;
            EXPECT_EQ(answer, Bytes{p1}) << c.name;
        }
    }
}

TEST_F(UsbLink, EmptyDeliveriesAreReadAgain) {
    vr.SetHook([](std::span<const uint8_t>) {
        Reply r = Reply::Status(0x9000, Bytes(8, 0x5A));
        r.empty_deliveries = 99;
        return std::optional<Reply>(r);
    });
    Bytes answer;
    // 99 empty deliveries, then the answer: one command, one success.
    EXPECT_EQ(Exchange(Hex("00 84 00 00 08"), answer), 0x9000);
    EXPECT_EQ(answer, Bytes(8, 0x5A));
    EXPECT_EQ(vr.Commands().size(), 1u);
}

TEST_F(UsbLink, DeviceThatNeverDeliversFails) {
    vr.SetHook([](std::span<const uint8_t>) {
        Reply r = Reply::Status(0x9000);
        r.empty_deliveries = 100;
        return std::optional<Reply>(r);
    });
    Bytes answer;
    EXPECT_EQ(Exchange(Hex("00 84 00 00 08"), answer), 0xFFFF);
    EXPECT_EQ(vr.Commands().size(), 1u);
}

TEST_F(UsbLink, BusyAnswersAreResentFourSendingsForAnyCommand) {
    int busy_left = 1000;
    vr.SetHook([&](std::span<const uint8_t>) -> std::optional<Reply> {
        if (busy_left-- > 0) return Reply::Status(0x6FF0, {0x01});
        return std::nullopt;
    });
    Bytes answer;
    EXPECT_EQ(Exchange(Hex("00 84 00 00 08"), answer), 0x6FF0);
    EXPECT_EQ(vr.Commands().size(), 4u);
    EXPECT_EQ(answer, Hex("01"));

    busy_left = 3;
    vr.ClearTrace();
    EXPECT_EQ(Exchange(Hex("00 84 00 00 08"), answer), 0x9000);
    EXPECT_EQ(vr.Commands().size(), 4u);
}

TEST_F(UsbLink, LevelAnswerArrivesAsStatus) {
    // A script that samples nothing answers with the I/O level; on this link
    // it comes as the status word 00 LL.
    vr.SetHook([](std::span<const uint8_t>) { return std::optional<Reply>(Reply::Level(true)); });
    Bytes answer;
    EXPECT_EQ(Exchange(Hex("80 FF 00 00 06 00 01 62 78 01 02"), answer), 0x0001);
}

TEST(UsbOpen, DeviceNames) {
    TempDir dir;
    sim::VirtualReader vr;
    vr.ServeUsb(dir.path(), 0);
    vr.ServeUsb(dir.path(), 1);
    setenv("DIVOR_DEVICE_DIR", dir.path().c_str(), 1);
    for (const char* name : {"USB0", "Usb0", "usb0", "usb12"}) {
        const int32_t h = CT_open(name, 1);
        EXPECT_NE(h, -1) << name;
        EXPECT_EQ(LookupReader(h)->LinkRow, &kUsbLink);
        EXPECT_EQ(CT_close(h), 0);
    }
    vr.ClearTrace();
    for (const char* name : {"usb", "usbx", "usb-1", "us", "usb9"}) {
        EXPECT_EQ(CT_open(name, 1), -1) << name;
    }
    EXPECT_TRUE(vr.Commands().empty()) << "a malformed name touches no device";

    // A device that does not answer the version command with 9000 is closed.
    vr.SetHook(
        [](std::span<const uint8_t>) { return std::optional<Reply>(Reply::Status(0x6A00)); });
    EXPECT_EQ(CT_open("usb0", 1), -1);
    unsetenv("DIVOR_DEVICE_DIR");
    vr.Stop();
}

// Exclusive means no other opener, in either order, on every kind of device
// node; shared openers go together where the device lets them.
TEST(UsbOpen, ExclusiveAndSharedInBothOrders) {
    enum class Node { kSocket, kSharedSocket, kDeviceNode };
    struct Pair {
        int32_t first, second;  // the share flags, in opening order
    };
    const Pair pairs[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    for (const Node node : {Node::kSocket, Node::kSharedSocket, Node::kDeviceNode}) {
        TempDir dir;
        sim::VirtualReader vr;
        vr.Insert(sim::MakeCard("iso7816"));
        if (node == Node::kDeviceNode) {
            const std::string pty = vr.ServeUsbPty();
            ASSERT_EQ(symlink(pty.c_str(), (dir.path() + "/rudur6").c_str()), 0);
        } else {
            vr.ServeUsb(dir.path(), 6, node == Node::kSharedSocket);
        }
        setenv("DIVOR_DEVICE_DIR", dir.path().c_str(), 1);
        for (const Pair p : pairs) {
            const bool both_shared = p.first == 1 && p.second == 1;
            // A socket not started shared serves one client at a time.
            const bool second_opens = both_shared && node != Node::kSocket;
            const int32_t a = CT_open("usb6", p.first);
            ASSERT_NE(a, -1);
            const int32_t b = CT_open("usb6", p.second);
            EXPECT_EQ(b != -1, second_opens) << "node " << static_cast<int>(node) << ", flags "
                                             << p.first << " then " << p.second;
            // The first opener still has its reader.
            uint8_t len = 0;
            uint8_t atr[255];
            EXPECT_EQ(ICC_reset(a, &len, atr), 0x9000);
            if (b != -1) {
                EXPECT_EQ(CT_close(b), 0);
            }
            EXPECT_EQ(CT_close(a), 0);
        }
        unsetenv("DIVOR_DEVICE_DIR");
        vr.Stop();
    }
}

}  // namespace
}  // namespace divor::test
