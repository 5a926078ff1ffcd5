// The USB link against the virtual reader's packet socket.
#include <stdlib.h>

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

class UsbLink : public ::testing::Test {
protected:
    void SetUp() override {
        vr.Insert(sim::MakeCard("iso7816"));
        vr.ServeUsb(dir.path(), 3);
        setenv("DIVOR_DEVICE_DIR", dir.path().c_str(), 1);
        handle = CT_open("usb3", 0);
        ASSERT_NE(handle, -1);
        vr.ClearTrace();
    }
    void TearDown() override {
        if (handle != -1) CT_close(handle);
        vr.Stop();
        unsetenv("DIVOR_DEVICE_DIR");
    }
    int32_t Exchange(const Bytes& cmd, Bytes& answer) { return ExchangeOn(handle, cmd, answer); }

    TempDir dir;
    sim::VirtualReader vr;
    int32_t handle = -1;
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
        {"12 00 00 90 00", 0x9000, ""},        // LEN is not looked at
        {"12 00 09 AA 61 10", 0x6110, "AA"},  // nor here
        {"12 00 02 90", 0xFFFF, ""},          // four bytes: no room for the status
        {"12 00", 0xFFFF, ""},
        {"12", 0xFFFF, ""},
    };
    for (const Case& c : cases) {
        vr.SetHook([&](std::span<const uint8_t>) { return std::optional<Reply>(RawPacket(c.packet)); });
        Bytes answer;
        EXPECT_EQ(Exchange(Hex("00 B0 00 00 00"), answer), c.sw) << c.packet;
        if (c.sw != 0xFFFF) {
            EXPECT_EQ(answer, Hex(c.answer)) << c.packet;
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
        EXPECT_EQ(LookupReader(h)->LinkKind, kLinkUsb);
        EXPECT_EQ(CT_close(h), 0);
    }
    vr.ClearTrace();
    for (const char* name : {"usb", "usbx", "usb-1", "us", "usb9"}) {
        EXPECT_EQ(CT_open(name, 1), -1) << name;
    }
    EXPECT_TRUE(vr.Commands().empty()) << "a malformed name touches no device";

    // A device that does not answer the version command with 9000 is closed.
    vr.SetHook([](std::span<const uint8_t>) {
        return std::optional<Reply>(Reply::Status(0x6A00));
    });
    EXPECT_EQ(CT_open("usb0", 1), -1);
    unsetenv("DIVOR_DEVICE_DIR");
    vr.Stop();
}

}  // namespace
}  // namespace divor::test
