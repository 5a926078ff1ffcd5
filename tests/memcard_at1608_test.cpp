// Type 21 (AT88SC1608-class) through the driver and the exported functions,
// against the virtual reader's card model over a pseudo-terminal.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#ifdef DIVOR_CLI_EXE
#  include "cli_support.h"
#endif
#include "fault_injector.h"
#include "memcard/drivers/at1608.h"
#include "memcard/drivers/at1608_cipher.h"
#include "memcard/script.h"
#include "memcard_fixture.h"
#include "reader/trace.h"
#include "sim/cards/at88sc1608.h"

namespace divor::test {
namespace {

// ---- the card's scripts as its data sheet gives them

const Bytes kReset = Hex("80FF000011 060762734053504043 FA03025040 780102");
Bytes SetZone(uint8_t zone) {
    return Hex("80FF000035 07087250815281428140 3A04125040 4D 000162 380102 0203504072"
               "3A04125040") +
           B(Rev(zone)) + Hex("000162 380102 0203504072 030442505240 780102");
}
Bytes ReadAddress(uint8_t c, uint8_t zone_address) {
    return Hex("80FF000027 0506725052814240 3A04125040") + B(c) +
           Hex("01026250 380102 01024072 3A04125040") + B(Rev(zone_address)) +
           Hex("0203625040 780102");
}
const Bytes kM = Hex("3A03025040 04057242504062");
const Bytes kL = Hex("3A03025040 07087252504042505240");
const Bytes kRead8 = Hex("80FF000063") + Repeat(kM, 8) + Hex("780102");
Bytes ReadLast(uint8_t k) {
    return Hex("80FF0000") + B(static_cast<uint8_t>(12 * k + 6)) + Repeat(kM, k - 1u) + kL +
           Hex("780102");
}
Bytes WriteAddress(uint8_t w, uint8_t zone_address) {
    return Hex("80FF000028 0506725052814240 3A04125040") + B(w) +
           Hex("01026250 380102 01024072 3A04125040") + B(Rev(zone_address)) +
           Hex("030462504072 780102");
}
Bytes WriteData(const Bytes& page) {
    Bytes s = Hex("80FF0000") + B(static_cast<uint8_t>(12 * page.size() + 10));
    for (size_t i = 0; i + 1 < page.size(); ++i) {
        s = s + Hex("3A04125040") + B(Rev(page[i])) + Hex("030462504072");
    }
    return s + Hex("3A04125040") + B(Rev(page.back())) + Hex("01026250 B80102 06074072425052E340");
}
Bytes VerifyPassword(uint8_t index, const Bytes& pw) {
    return Hex("80FF000056 0506725052814240 3A04125040 CD 01025062 380102 01024072"
               "3A04125040") +
           B(Rev(index)) + Hex("030462504072 3A04125040") + B(Rev(pw[0])) +
           Hex("030462504072 3A04125040") + B(Rev(pw[1])) + Hex("030462504072 3A04125040") +
           B(Rev(pw[2])) + Hex("01025062 380102 0607407242505240E3 780102");
}
Bytes CounterRead(uint8_t a) {
    return Hex("80FF000036 0506725052814240 3A04125040 AD 01026250 380102 01024072"
               "3A04125040") +
           B(a) + Hex("0203625040 3A03500240 07087252504042505240 780102");
}
const Bytes kControlRead =
    Hex("80FF00003B 0506724250524240 3A04125040 AD 01026250 380102 01024072 3A04125040 01"
        "01026250 380102 000140 3A03500240 07087252504042505240 780102");
const Bytes kControlWrite =
    Hex("80FF000032 0506724250524240 3A04125040 2D 01026250 380102 01024072 3A04125040 01"
        "01026250 380102 06074072425052C540 780102");
Bytes AuthHeader(uint8_t command) {
    return Hex("80FF00001E 07087250815281428140 3A04125040") + B(command) +
           Hex("000162 380102 0203504072 780102");
}
Bytes InitByte(uint8_t q) {
    return Hex("80FF000014 3A04125040") + B(Rev(q)) + Hex("000162 380102 0203504072 780102");
}
const Bytes kInitEnd = Hex("80FF00000B 0506724250 52C540 780102");
Bytes VerifyData(const Bytes& answer) {
    Bytes s = Hex("80FF00006A");
    for (size_t i = 0; i < 7; ++i)
        s = s + Hex("3A04125040") + B(Rev(answer[i])) + Hex("030462504072");
    return s + Hex("3A04125040") + B(Rev(answer[7])) + Hex("01026250 B80102 06074072425052C540");
}

// The recovery script: CLK low, I/O released, nine clocks, a start and a
// stop, twice.
const Bytes kRecovery =
    Hex("80FF000021") + Repeat(Hex("01024062 41025040 04055250425240"), 2) + Hex("780102");

const Bytes kDefaultPassword = Hex("FFFFFF");

// A published-style known-answer vector, computed by a reference written
// separately from the cipher's description (not from this library's code).
struct CipherVector {
    const char* card_value;
    const char* random;
    const char* seed;
    const char* host_answer;
    const char* expected_card_value;
};
constexpr CipherVector kVectors[] = {
    {"0000000000000000", "0000000000000000", "0000000000000000", "0000000000000000",
     "0000000000000000"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "0000000000000000",
     "0000000000000000"},
    {"0123456789ABCDEF", "FEDCBA9876543210", "0011223344556677", "01A13E44EB7ABF41",
     "DAD69ADDAA5A113E"},
    {"A1B2C3D4E5F60718", "1122334455667788", "8877665544332211", "9AED049BCB2F34C2",
     "04A9C9921202B99E"},
    {"8100000000000000", "0000000000000000", "0000000000000000", "43957DA6F517454B",
     "85E16CB012F31D95"},
};
const CipherVector& kWireVector = kVectors[2];
constexpr uint32_t kCardValueAddress = 0x28;  // in the configuration zone

std::string Row(uint32_t offset, const Bytes& bytes) {
    char head[16];
    std::snprintf(head, sizeof head, "%04X:", offset);
    std::string line = head;
    for (uint8_t b : bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02X", b);
        line += hex;
    }
    return line + "\n";
}

// One event of the library's trace.
struct TracedExchange {
    bool to_reader;
    Bytes bytes;
};

void CollectTrace(const TraceEvent& event, void* context) {
    static_cast<std::vector<TracedExchange>*>(context)->push_back(
        {event.direction == TraceEvent::Direction::kToReader,
         Bytes(event.bytes.begin(), event.bytes.end())});
}

// A command as the trace shows a secret one: its header, then filler.
Bytes Redacted(const Bytes& command) {
    Bytes out = command;
    std::fill(out.begin() + 5, out.end(), kRedactedByte);
    return out;
}

class At1608Test : public MemCardTest {
  protected:
    At1608Test() : MemCardTest("at88sc1608") {}
    void SetUp() override {
        MemCardTest::SetUp();
        Detect(21);
    }

    CardOperation& R() { return FreshOperation(); }
    template <typename Fn>
    void OnCard(Fn&& fn) {
        vr.WithCard([&](sim::Card* c) { fn(*dynamic_cast<sim::At88sc1608*>(c)); });
    }
    void RefuseAck(unsigned n) {
        OnCard([&](sim::At88sc1608& c) { c.RefuseAcknowledge(n); });
    }
    unsigned Acks() {
        unsigned n = 0;
        OnCard([&](sim::At88sc1608& c) { n = c.Acknowledges(); });
        return n;
    }
    void LoadConfiguration(uint32_t offset, const Bytes& bytes) {
        LoadImage("kind at88sc1608\nsection configuration 128\n" + Row(offset, bytes));
    }
    void LoadSeed(const Bytes& seed) {
        LoadImage("kind at88sc1608\nsection seed 8\n" + Row(0, seed));
    }
    // Every user zone byte i holds (i * 7 + i / 256) & 0xFF.
    Bytes FillUserZones() {
        Bytes user(2048);
        for (size_t i = 0; i < user.size(); ++i) user[i] = static_cast<uint8_t>(i * 7 + i / 256);
        std::string image = "kind at88sc1608\nsection user 2048\n";
        for (uint32_t at = 0; at < user.size(); at += 16) {
            image += Row(at, Bytes(user.begin() + at, user.begin() + at + 16));
        }
        LoadImage(image);
        return user;
    }
    Bytes Configuration() { return ImageSection("configuration"); }
    Bytes User() { return ImageSection("user"); }
    void Present(uint8_t index, const Bytes& pw = kDefaultPassword) {
        uint8_t attempts = 0;
        ASSERT_EQ(AT1608_VerifyPassword(R(), index, pw.data(), attempts), 0x9000);
    }
    // Runs `fn` with the library's trace on. The trace must show every
    // command the reader received, in order, as it was received, except those
    // `secret` picks, which must show as their redacted run of the same
    // length. Returns every byte traced, both ways; counts the redacted ones.
    Bytes TraceChecked(const std::function<void()>& fn,
                       const std::function<bool(const Bytes&)>& secret, size_t& redacted) {
        std::vector<TracedExchange> traced;
        ClearCommands();
        SetTraceSink(CollectTrace, &traced);
        fn();
        SetTraceSink(nullptr, nullptr);
        Bytes all;
        std::vector<Bytes> shown;
        for (const TracedExchange& e : traced) {
            all = all + e.bytes;
            if (e.to_reader) shown.push_back(e.bytes);
        }
        const std::vector<Bytes> received = Commands();
        EXPECT_EQ(shown.size(), received.size());
        redacted = 0;
        for (size_t i = 0; i < std::min(shown.size(), received.size()); ++i) {
            const bool hidden = secret(received[i]);
            redacted += hidden ? 1 : 0;
            EXPECT_EQ(shown[i], hidden ? Redacted(received[i]) : received[i]) << "command " << i;
        }
        return all;
    }
};

// ---- every template byte for byte, once

TEST_F(At1608Test, ResetAndZoneSelectionSendTheirScripts) {
    ClearCommands();
    uint8_t len = 0;
    uint8_t atr[4] = {};
    ASSERT_EQ(AT1608_Reset(R(), len, atr), 0x9000);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(Bytes(atr, atr + 4), Hex("2CAA0F10"));
    ASSERT_EQ(AT1608_SetZone(R(), 3), 0x9000);
    // Only the low three bits of the zone go out.
    ASSERT_EQ(AT1608_SetZone(R(), 13), 0x9000);
    EXPECT_EQ(Commands(), (std::vector<Bytes>{kReset, SetZone(3), SetZone(5)}));
}

TEST_F(At1608Test, ZoneReadSendsAddressThenEightsThenLast) {
    struct Case {
        uint32_t address;
        int32_t length;
        std::vector<Bytes> data_scripts;
    };
    const std::vector<Case> cases = {
        {0x10, 8, {ReadLast(8)}},
        {0x10, 9, {kRead8, ReadLast(1)}},
        {0x00, 256, std::vector<Bytes>(31, kRead8)},
        {0xFF, 1, {ReadLast(1)}},
        {0x125, 3, {ReadLast(3)}},  // only the low 8 bits of the address count
    };
    const Bytes user = FillUserZones();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        ASSERT_EQ(AT1608_SetZone(R(), 1), 0x9000);
        ClearCommands();
        std::vector<uint8_t> buf(static_cast<size_t>(c.length));
        ASSERT_EQ(AT1608_ReadZone(R(), c.address, c.length, buf.data(), false), 0x9000);
        std::vector<Bytes> want = {ReadAddress(0x8D, static_cast<uint8_t>(c.address))};
        want.insert(want.end(), c.data_scripts.begin(), c.data_scripts.end());
        if (c.length == 256) want.push_back(ReadLast(8));
        EXPECT_EQ(Commands(), want);
        const size_t from = 256 + (c.address & 0xFF);
        EXPECT_EQ(buf, Bytes(user.begin() + from, user.begin() + from + buf.size()));
    }
}

TEST_F(At1608Test, ZoneLimitsAnswerBeforeAnythingIsSent) {
    struct Case {
        uint32_t address;
        int32_t length;
        uint16_t sw;
    };
    const Case cases[] = {
        {1, 256, 0x6282}, {0, 0, 0x6A86}, {0, 257, 0x6A86}, {0, -1, 0x6A86}, {0xF9, 8, 0x6282},
    };
    uint8_t buf[300] = {};
    for (const Case& c : cases) {
        ClearCommands();
        EXPECT_EQ(AT1608_ReadZone(R(), c.address, c.length, buf, false), c.sw);
        EXPECT_EQ(AT1608_WriteZone(R(), c.address, c.length, buf, true), c.sw);
        EXPECT_TRUE(Commands().empty());
    }
}

TEST_F(At1608Test, PasswordAndCounterScriptsAndAttempts) {
    // Index 9 has its counter at 0x4C (A = 32), index 0 at 0x40 (A = 02).
    ClearCommands();
    uint8_t attempts = 0;
    EXPECT_EQ(AT1608_VerifyPassword(R(), 9, kDefaultPassword.data(), attempts), 0x9000);
    EXPECT_EQ(attempts, 8);
    EXPECT_EQ(AT1608_VerifyPassword(R(), 0x10, Hex("123456").data(), attempts), 0x63C7);
    EXPECT_EQ(attempts, 7);
    EXPECT_EQ(Commands(),
              (std::vector<Bytes>{VerifyPassword(9, kDefaultPassword), CounterRead(0x32),
                                  VerifyPassword(0, Hex("123456")), CounterRead(0x02)}));
    // The wrong password took one bit; the card holds FE, read as 7F.
    EXPECT_EQ(Configuration().at(0x40), 0xFE);
    EXPECT_EQ(Configuration().at(0x4C), 0xFF);
}

TEST_F(At1608Test, TraceShowsAPresentedPasswordOnlyAsARedactedRun) {
    // A wrong one through the driver, the right one through the export; the
    // counter reads that follow are traced in clear.
    const Bytes wrong = Hex("123456");
    const Bytes scripts[] = {VerifyPassword(2, wrong), VerifyPassword(2, kDefaultPassword)};
    size_t redacted = 0;
    TraceChecked(
        [&] {
            uint8_t attempts = 0;
            EXPECT_EQ(AT1608_VerifyPassword(R(), 2, wrong.data(), attempts), 0x63C7);
            Bytes code = kDefaultPassword;
            EXPECT_EQ(ICC_verify(handle, 0x23, code.data()), 0x9000);
        },
        [&](const Bytes& c) {
            return std::find(std::begin(scripts), std::end(scripts), c) != std::end(scripts);
        },
        redacted);
    EXPECT_EQ(redacted, 2u);
}

TEST_F(At1608Test, ControlByteScripts) {
    ClearCommands();
    uint8_t control = 0;
    ASSERT_EQ(AT1608_ReadControl(R(), control), 0x9000);
    EXPECT_EQ(control, 0xFF);
    Present(7);
    ClearCommands();
    ASSERT_EQ(AT1608_WriteControl(R()), 0x9000);
    EXPECT_EQ(Commands(), (std::vector<Bytes>{kControlRead, kControlWrite, kControlRead}));
    ASSERT_EQ(AT1608_ReadControl(R(), control), 0x9000);
    EXPECT_EQ(control, 0xFE);
}

// ---- writes

TEST_F(At1608Test, ZoneWriteCutsPagesAtMultiplesOfEight) {
    struct Page {
        uint8_t address;
        uint8_t length;
    };
    struct Case {
        uint32_t address;
        int32_t length;
        std::vector<Page> pages;
    };
    const Case cases[] = {
        {0x13, 3, {{0x13, 3}}},
        {0x10, 16, {{0x10, 8}, {0x18, 8}}},
        {0x1E, 12, {{0x1E, 2}, {0x20, 8}, {0x28, 2}}},
        {0x40, 5, {{0x40, 5}}},
    };
    Present(2);
    ASSERT_EQ(AT1608_SetZone(R(), 2), 0x9000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        Bytes data(static_cast<size_t>(c.length));
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(c.address + 3 * i);
        ClearCommands();
        ASSERT_EQ(AT1608_WriteZone(R(), c.address, c.length, data.data(), false), 0x9000);
        std::vector<Bytes> want;
        size_t done = 0;
        for (const Page& p : c.pages) {
            const Bytes page(data.begin() + done, data.begin() + done + p.length);
            want.push_back(WriteAddress(0x0D, p.address));
            want.push_back(WriteData(page));
            want.push_back(ReadAddress(0x8D, p.address));
            want.push_back(ReadLast(p.length));
            done += p.length;
        }
        EXPECT_EQ(Commands(), want);
        const Bytes user = User();
        EXPECT_EQ(
            Bytes(user.begin() + 512 + c.address, user.begin() + 512 + c.address + data.size()),
            data);
    }
}

TEST_F(At1608Test, PageFailuresAnswerByPageKind) {
    // Acknowledges of one page: write command (sampled), address, data bytes
    // (the last one sampled), then the read-back's command and address.
    struct Case {
        const char* what;
        uint32_t address;
        int32_t length;
        unsigned refused;
        uint16_t sw;
    };
    const Case cases[] = {
        {"first page address", 0x13, 3, 1, 0x6F00},
        {"last page address", 0x10, 3, 1, 0x6F00},
        {"whole page address", 0x10, 8, 1, 0x6FF0},
        {"first page data", 0x13, 3, 5, 0x6FF0},
        {"whole page data", 0x10, 8, 10, 0x6FF0},
        {"last page data", 0x10, 3, 5, 0x6500},
        {"data byte before the last", 0x10, 3, 4, 0x6500},
        {"read back", 0x10, 3, 6, 0x6F00},
    };
    Present(0);
    ASSERT_EQ(AT1608_SetZone(R(), 0), 0x9000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes data(static_cast<size_t>(c.length), 0x5A);
        RefuseAck(c.refused);
        EXPECT_EQ(AT1608_WriteZone(R(), c.address, c.length, data.data(), false), c.sw);
        RefuseAck(0);
    }
}

TEST_F(At1608Test, WriteNeedsTheZonesPasswordAndItsReadBackMatching) {
    const Bytes data = Hex("0102030405");
    auto written = [&] {
        const Bytes user = User();
        return Bytes(user.begin() + 0x300, user.begin() + 0x305);
    };
    EXPECT_EQ(ICC_write_bin(handle, 0x300, 5, data.data()), 0x6581);
    Present(4);  // another zone's password opens nothing here
    EXPECT_EQ(ICC_write_bin(handle, 0x300, 5, data.data()), 0x6581);
    EXPECT_EQ(written(), Bytes(5, 0xFF));
    Present(3);
    EXPECT_EQ(ICC_write_bin(handle, 0x300, 5, data.data()), 0x9000);
    EXPECT_EQ(written(), data);

    // A card whose read-back differs.
    const Bytes read_back_3 = ReadLast(5);
    vr.SetHook([&](std::span<const uint8_t> cmd) -> std::optional<sim::Reply> {
        if (Bytes(cmd.begin(), cmd.end()) != read_back_3) return std::nullopt;
        return sim::Reply::Status(0x9000, Bytes(5, 0x00));
    });
    EXPECT_EQ(AT1608_WriteZone(R(), 0x00, 5, data.data(), false), 0x6581);
    vr.SetHook(nullptr);
}

// ---- whole-card reads and writes

TEST_F(At1608Test, WholeCardReadSplitsAtZones) {
    const Bytes user = FillUserZones();
    LoadConfiguration(0, Hex("C0C1C2C3"));
    // 2047/2: zone 7 one byte, then configuration address 0 without selection.
    ClearCommands();
    uint8_t two[2] = {};
    ASSERT_EQ(ICC_read_bin(handle, 2047, 2, two), 0x9000);
    EXPECT_EQ(Commands(), (std::vector<Bytes>{SetZone(7), ReadAddress(0x8D, 0xFF), ReadLast(1),
                                              ReadAddress(0xAD, 0x00), ReadLast(1)}));
    EXPECT_EQ(Bytes(two, two + 2), (Bytes{user[2047], 0xC0}));

    // 0/256: zone 0 once, no selection of zone 1.
    ClearCommands();
    Bytes buf(2176);
    ASSERT_EQ(ICC_read_bin(handle, 0, 256, buf.data()), 0x9000);
    std::vector<Bytes> want = {SetZone(0), ReadAddress(0x8D, 0)};
    for (int i = 0; i < 31; ++i) want.push_back(kRead8);
    want.push_back(ReadLast(8));
    EXPECT_EQ(Commands(), want);

    // 2048/128: the whole configuration zone, no selection.
    ClearCommands();
    ASSERT_EQ(ICC_read_bin(handle, 2048, 128, buf.data()), 0x9000);
    for (const Bytes& c : Commands()) {
        for (uint8_t zone = 0; zone < 8; ++zone) EXPECT_NE(c, SetZone(zone));
    }
    EXPECT_EQ(Commands().front(), ReadAddress(0xAD, 0));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 4), Hex("C0C1C2C3"));

    // Password bytes read as 00 until the secure code is presented.
    EXPECT_EQ(buf[0x41], 0x00);
    EXPECT_EQ(buf[0x40], 0xFF);
    Present(7);

    // Ranges over several zones land in address order.
    const std::pair<uint32_t, int32_t> ranges[] = {{200, 600}, {0, 2176}, {1792, 384}, {255, 2}};
    for (const auto& [address, length] : ranges) {
        SCOPED_TRACE(address);
        std::fill(buf.begin(), buf.end(), 0);
        ASSERT_EQ(ICC_read_bin(handle, static_cast<int32_t>(address), length, buf.data()), 0x9000);
        Bytes card = user;
        const Bytes config = Configuration();
        card.insert(card.end(), config.begin(), config.end());
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + length),
                  Bytes(card.begin() + address, card.begin() + address + length));
    }
}

TEST_F(At1608Test, WholeCardLimits) {
    struct Case {
        int32_t address;
        int32_t length;
        uint16_t sw;
    };
    const Case cases[] = {{2048, 129, 0x6282}, {2176, 1, 0x6B00}, {-1, 1, 0x6B00},
                          {0, 0, 0x6A86},      {0, 2177, 0x6A86}, {100, 2100, 0x6282}};
    Bytes buf(2200);
    for (const Case& c : cases) {
        ClearCommands();
        EXPECT_EQ(ICC_read_bin(handle, c.address, c.length, buf.data()), c.sw);
        EXPECT_EQ(ICC_write_bin(handle, c.address, c.length, buf.data()), c.sw);
        EXPECT_TRUE(Commands().empty());
    }
}

TEST_F(At1608Test, WholeCardReadFailuresNameTheSegment) {
    // Acknowledges: a zone selection takes two (both sampled), a zone read
    // two (the command's sampled).
    struct Case {
        const char* what;
        int32_t address;
        int32_t length;
        unsigned refused;
        uint16_t sw;
    };
    const Case cases[] = {
        {"selection", 10, 5, 1, 0x6FF0},
        {"one zone", 10, 5, 3, 0x6281},
        {"configuration only", 2050, 5, 1, 0x6281},
        {"first of two", 2047, 2, 3, 0x6281},
        {"rest of two", 2047, 2, 5, 0x6282},
        {"selection of the rest", 500, 100, 5, 0x6FF0},
        {"first of three", 200, 400, 3, 0x6282},
        {"middle of three", 200, 400, 7, 0x6282},
        {"rest of three", 200, 400, 11, 0x6282},
    };
    Bytes buf(2176);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RefuseAck(c.refused);
        EXPECT_EQ(ICC_read_bin(handle, c.address, c.length, buf.data()), c.sw);
        RefuseAck(0);
    }
}

TEST_F(At1608Test, WholeCardWriteAcrossZones) {
    for (uint8_t index = 0; index < 8; ++index) Present(index);
    Bytes data(700);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ 0x33);
    ASSERT_EQ(ICC_write_bin(handle, 1500, 676, data.data()), 0x9000);
    Bytes card = User();
    const Bytes config = Configuration();
    card.insert(card.end(), config.begin(), config.end());
    EXPECT_EQ(Bytes(card.begin() + 1500, card.end()), Bytes(data.begin(), data.begin() + 676));

    // 200/600 covers zones 0 to 3. Acknowledges: a selection takes two, a page
    // of 8 twelve (command, address, 8 data bytes, the read-back's two).
    // Zone 0 has 7 pages, zones 1 and 2 have 32 each.
    struct Case {
        const char* what;
        unsigned refused;
        uint16_t sw;
    };
    const unsigned zone0 = 2 + 7 * 12;
    const unsigned zone1 = zone0 + 2 + 32 * 12;
    const unsigned zone2 = zone1 + 2 + 32 * 12;
    const Case cases[] = {
        {"first zone", 3, 0x6581},
        {"selection of a middle zone", zone0 + 1, 0x6FF0},
        {"middle zone page address", zone0 + 3, 0x6FF0},
        {"middle zone read-back", zone1 + 2 + 11, 0x6F00},
        {"last zone", zone2 + 3, 0x6581},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RefuseAck(c.refused);
        EXPECT_EQ(ICC_write_bin(handle, 200, 600, data.data()), c.sw);
        RefuseAck(0);
    }
}

// ---- codes and the control byte through the exports

TEST_F(At1608Test, VerifyThroughTheExportTakesTheIndexFromTheSelector) {
    uint8_t code[3] = {0xFF, 0xFF, 0xFF};
    EXPECT_EQ(ICC_verify(handle, 0x02, code), 0x6A86);
    EXPECT_EQ(ICC_verify(handle, 0x93, code), 0x9000);
    EXPECT_EQ(code[0], 8);
    ClearCommands();
    uint8_t wrong[3] = {0x01, 0x02, 0x03};
    EXPECT_EQ(ICC_verify(handle, 0x53, wrong), 0x63C7);
    EXPECT_EQ(wrong[0], 0x01);  // left as it was on failure
    EXPECT_EQ(Commands().back(), CounterRead(Rev(0x68)));
    // A counter without a bit left blocks the password, right or not.
    LoadConfiguration(0x40, Hex("00"));
    uint8_t right[3] = {0xFF, 0xFF, 0xFF};
    EXPECT_EQ(ICC_verify(handle, 0x03, right), 0x63C0);
}

TEST_F(At1608Test, ControlByteWriteThroughTheExport) {
    // Without the secure code the card refuses the address: no answer it takes.
    EXPECT_EQ(ICC_write_bin_p(handle, 0, 0, nullptr), 0x6FF0);
    Present(7);
    EXPECT_EQ(ICC_write_bin_p(handle, 0, 0, nullptr), 0x9000);
    EXPECT_EQ(ImageSection("control"), Hex("FE"));
    // A control byte of 0 sends only the control read.
    LoadImage("kind at88sc1608\nsection control 1\n0000: 00\n");
    ClearCommands();
    EXPECT_EQ(ICC_write_bin_p(handle, 0, 0, nullptr), 0x6983);
    EXPECT_EQ(Commands(), std::vector<Bytes>{kControlRead});
}

TEST_F(At1608Test, ResetAndTypeThroughTheExports) {
    uint8_t len = 0;
    uint8_t atr[8] = {};
    ASSERT_EQ(MEM_Reset(handle, &len, atr), 0x9000);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(Bytes(atr, atr + 4), Hex("2CAA0F10"));
    EXPECT_EQ(CardType(), 21);
    EXPECT_EQ(Commands().back(), kReset);
}

// A read answered without its data leaves the card putting out the rest;
// the operation reports the failure and brings the card back to idle, so the
// next read works.
TEST_F(At1608Test, ReadCutByTheLinkLeavesTheCardIdle) {
    const Bytes user = FillUserZones();
    bool cut = false;
    vr.SetHook([&](std::span<const uint8_t> cmd) -> std::optional<sim::Reply> {
        if (cut || Bytes(cmd.begin(), cmd.end()) != kRead8) return std::nullopt;
        cut = true;
        return sim::Reply::Status(0x9000);  // no answer bytes: the card never saw it
    });
    uint8_t buf[32] = {};
    ClearCommands();
    EXPECT_EQ(ICC_read_bin(handle, 0, 32, buf), 0x6281);
    vr.SetHook(nullptr);
    EXPECT_EQ(Commands().back(), kRecovery);
    ASSERT_EQ(ICC_read_bin(handle, 0x40, 16, buf), 0x9000);
    EXPECT_EQ(Bytes(buf, buf + 16), Bytes(user.begin() + 0x40, user.begin() + 0x50));
}

// ---- secrets leave nothing behind

// Where a password's bytes could stay once the operation that carried them
// is over, and what the test looks at:
// - the script that held them: every script wipes its bytes when it goes,
//   seen here on the storage of one holding a password as the driver puts it
//   in (bit reversed), before and after its destructor;
// - the serial link's read-ahead, which keeps the last answer block read:
//   after a read of the password sets with the secure code presented (the
//   card puts the passwords out) it holds none of them, and neither does the
//   trace, while the caller gets them.
TEST_F(At1608Test, PasswordBytesSurviveInNoBuffer) {
    const Bytes password = Hex("5AC396");
    Bytes reversed;
    for (uint8_t b : password) reversed.push_back(Rev(b));
    auto holds = [](const uint8_t* begin, const uint8_t* end, const Bytes& secret) {
        return std::search(begin, end, secret.begin(), secret.end()) != end;
    };

    alignas(Script) unsigned char storage[sizeof(Script)];
    auto* script = new (storage) Script{};
    script->Add(reversed);
    ASSERT_TRUE(holds(storage, storage + sizeof storage, reversed));
    script->~Script();
    EXPECT_FALSE(holds(storage, storage + sizeof storage, reversed)) << "a script kept a password";

    // Write password of set 3 and read password of set 7, the last bytes of
    // the configuration zone.
    LoadConfiguration(0x58, Hex("FF") + password);
    LoadConfiguration(0x7C, Hex("FF") + password);
    Present(7);
    std::vector<TracedExchange> traced;
    SetTraceSink(CollectTrace, &traced);
    Bytes sets(64, 0xEE);
    const int32_t sw = ICC_read_bin(handle, 2048 + 0x40, 64, sets.data());
    SetTraceSink(nullptr, nullptr);
    ASSERT_EQ(sw, 0x9000);
    EXPECT_EQ(Bytes(sets.begin() + 0x19, sets.begin() + 0x1C), password);
    EXPECT_EQ(Bytes(sets.end() - 3, sets.end()), password);
    const ReadAhead& pending = static_cast<ByteStream&>(*Record().LinkData).Pending;
    EXPECT_FALSE(holds(std::begin(pending.bytes), std::end(pending.bytes), reversed))
        << "the read-ahead kept a password read";

    // A new password written into set 4 goes out and is read back as a
    // secret as well.
    const Bytes fresh = Hex("1E2D3C");
    SetTraceSink(CollectTrace, &traced);
    const int32_t written = ICC_write_bin(handle, 2048 + 0x61, 3, fresh.data());
    SetTraceSink(nullptr, nullptr);
    ASSERT_EQ(written, 0x9000);
    const Bytes configuration = Configuration();
    EXPECT_EQ(Bytes(configuration.begin() + 0x61, configuration.begin() + 0x64), fresh);
    Bytes fresh_reversed;
    for (uint8_t b : fresh) fresh_reversed.push_back(Rev(b));
    for (const Bytes& secret : {password, reversed, fresh, fresh_reversed}) {
        EXPECT_FALSE(holds(std::begin(pending.bytes), std::end(pending.bytes), secret))
            << "the read-ahead kept a password";
        for (const TracedExchange& e : traced) {
            EXPECT_FALSE(holds(e.bytes.data(), e.bytes.data() + e.bytes.size(), secret))
                << "traced: " << ::testing::PrintToString(e.bytes);
        }
    }
}

// ---- a card left inside a transfer

// The configuration zone as a read shows it: the password bytes (not their
// counters) read as 00 without the secure code.
Bytes AsRead(Bytes configuration, bool secure_code) {
    for (size_t at = 0x40; at < 0x80 && !secure_code; ++at) {
        if (at % 4 != 0) configuration[at] = 0x00;
    }
    return configuration;
}

class At1608CutTest : public At1608Test {
  protected:
    // The application opens the reader again and sets the type without
    // detecting the card.
    void Reopen() {
        CT_close(handle);
        handle = CT_open(path.c_str(), 9600);
        ASSERT_NE(handle, -1);
        ASSERT_EQ(MEM_SetType(handle, 21), 0x9000);
    }
    void PresentByExport(uint8_t index) {
        Bytes code = kDefaultPassword;
        ASSERT_EQ(ICC_verify(handle, static_cast<uint8_t>(index << 4 | 3), code.data()), 0x9000);
    }
};

// The port closes in the middle of a zone write (the command reached the
// card or not; its answer never came back) and the application reopens: the
// first read must find the card idle and give the bytes it holds, and
// bringing the card back must not complete a cut page with bytes the write
// was not given.
TEST_F(At1608CutTest, ZoneWriteCutByAClosedPortThenAReopen) {
    constexpr int32_t kAt = 256 + 0x1E;  // zone 1: pages of 2, 8 and 2 bytes
    const Bytes data = Hex("A1A2A3A4A5A6A7A8A9AAABAC");
    const auto n = static_cast<int32_t>(data.size());
    FaultInjector fault(vr);
    Bytes before;
    auto fresh = [&] {
        vr.Insert(sim::MakeCard("at88sc1608"));
        before = FillUserZones();
        PresentByExport(1);
    };
    fresh();
    fault.Count();
    ASSERT_EQ(ICC_write_bin(handle, kAt, n, data.data()), 0x9000);
    const size_t exchanges = fault.Seen();
    for (size_t at = 0; at < exchanges; ++at) {
        for (const LinkFault kind : {LinkFault::kDamaged, LinkFault::kLost}) {
            SCOPED_TRACE("exchange " + std::to_string(at) + ", " + NameOf(kind));
            fresh();
            fault.Arm(at, kind);
            EXPECT_EQ(ICC_write_bin(handle, kAt, n, data.data()), 0xFFFF);
            fault.Disarm();
            ASSERT_NO_FATAL_FAILURE(Reopen());
            Bytes read(48, 0xEE);
            EXPECT_EQ(ICC_read_bin(handle, 256 + 0x10, 48, read.data()), 0x9000);
            const Bytes user = User();
            EXPECT_EQ(read, Bytes(user.begin() + 256 + 0x10, user.begin() + 256 + 0x40));
            for (size_t i = 0; i < user.size(); ++i) {
                const bool given = i >= kAt && i < kAt + data.size();
                if (user[i] == before[i] || (given && user[i] == data[i - kAt])) continue;
                ADD_FAILURE() << "byte " << i << " became " << int{user[i]};
            }
        }
    }
}

// The card loses power in the middle of a control-byte write: either the
// reader answers "no card" from that command on and the card comes back
// afterwards, or the power comes back at once. The write reports 0x9000 only
// for a control byte that did change, and the next read of the
// configuration zone gives what the card holds or reports a failure.
TEST_F(At1608CutTest, ControlWriteCutByPowerLoss) {
    auto fresh = [&] {
        vr.Insert(sim::MakeCard("at88sc1608"));
        LoadConfiguration(0x00, Hex("0011223344556677"));
        LoadConfiguration(0x40, Hex("FF123456"));
        PresentByExport(7);
    };
    size_t exchanges = 0;
    {
        FaultInjector fault(vr);
        fresh();
        fault.Count();
        ASSERT_EQ(ICC_write_bin_p(handle, 0, 0, nullptr), 0x9000);
        exchanges = fault.Seen();
    }
    for (size_t at = 0; at < exchanges; ++at) {
        for (const bool card_removed : {true, false}) {
            SCOPED_TRACE("exchange " + std::to_string(at) +
                         (card_removed ? ", card gone" : ", power back at once"));
            fresh();
            const uint8_t control = ImageSection("control").at(0);
            int32_t sw = 0;
            if (card_removed) {
                std::unique_ptr<sim::Card> gone;
                size_t seen = 0;
                vr.SetHook([&](std::span<const uint8_t>) -> std::optional<sim::Reply> {
                    if (seen++ == at) gone = vr.Remove();
                    return std::nullopt;
                });
                sw = ICC_write_bin_p(handle, 0, 0, nullptr);
                vr.SetHook(nullptr);
                ASSERT_NE(gone, nullptr);
                vr.Insert(std::move(gone));
            } else {
                FaultInjector fault(vr);
                fault.Arm(at, LinkFault::kCardReset);
                sw = ICC_write_bin_p(handle, 0, 0, nullptr);
            }
            const uint8_t now = ImageSection("control").at(0);
            if (sw == 0x9000) {
                EXPECT_EQ(now, static_cast<uint8_t>(control & (control - 1))) << "not written";
            } else {
                EXPECT_NE(sw, 0xFFFF);
            }
            Bytes read(128, 0xEE);
            EXPECT_EQ(ICC_read_bin(handle, 2048, 128, read.data()), 0x9000);
            EXPECT_EQ(read, AsRead(Configuration(), false));
        }
    }
}

// ---- the cipher

TEST(At1608Cipher, CellSums) {
    struct Case {
        uint8_t x, y, sum31, sum127;
    };
    const Case cases[] = {{31, 31, 31, 62},   {16, 16, 1, 32},   {0, 0, 0, 0},
                          {127, 127, 0, 127}, {100, 100, 0, 73}, {31, 0, 31, 31},
                          {31, 1, 1, 32},     {126, 1, 0, 127},  {127, 1, 0, 1}};
    for (const Case& c : cases) {
        if (c.x <= 31 && c.y <= 31) {
            EXPECT_EQ(at1608::Add31(c.x, c.y), c.sum31) << +c.x << "+" << +c.y;
        }
        EXPECT_EQ(at1608::Add127(c.x, c.y), c.sum127) << +c.x << "+" << +c.y;
    }
}

// The first clocks, worked out by hand from the register definitions: a
// card value starting 81 00 and a zero random.
TEST(At1608Cipher, FirstClocksByHand) {
    at1608::CipherState byte;
    at1608::CipherState inputs;
    byte.Absorb(0x81);
    inputs.Clock(0x01, 0x10, 0x0C);  // a, b and c of 0x81
    EXPECT_EQ(byte.r, inputs.r);
    EXPECT_EQ(byte.s, inputs.s);
    EXPECT_EQ(byte.t, inputs.t);

    struct State {
        std::array<uint8_t, 7> r, s;
        std::array<uint8_t, 5> t;
    };
    const State after[] = {
        {{0, 0, 0, 1, 0, 0, 0}, {0, 0, 0, 0, 0, 12, 0}, {0, 0, 16, 0, 0}},
        {{1, 0, 0, 0, 1, 0, 0}, {12, 0, 0, 0, 0, 0, 12}, {16, 0, 0, 16, 0}},
        {{0, 1, 0, 0, 0, 1, 0}, {24, 12, 0, 0, 0, 0, 0}, {0, 16, 0, 0, 16}},
        {{0, 0, 1, 0, 0, 0, 1}, {0, 24, 12, 0, 0, 0, 0}, {16, 0, 16, 0, 0}},
    };
    at1608::CipherState state;
    const uint8_t fed[] = {0x81, 0x00, 0x00, 0x00};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        state.Absorb(fed[i]);
        EXPECT_EQ(state.r, after[i].r);
        EXPECT_EQ(state.s, after[i].s);
        EXPECT_EQ(state.t, after[i].t);
    }
    // Rotations wrap inside the cell: R6 = 1 feeds 2 into R0, S6 = 64 feeds 1.
    at1608::CipherState rot;
    rot.r[6] = 16;
    rot.s[6] = 64;
    rot.Clock(0, 0, 0);
    EXPECT_EQ(rot.r[0], 1);
    EXPECT_EQ(rot.s[0], 1);
    // The output takes R0 ^ R4 where S0 has a 0 bit and T0 ^ T3 where it has
    // a 1, after the clock: R0 = 0 + rot5(5) = 0A, R4 = 0; T0 = 0 + 5, T3 = 0;
    // S0 = 3 + rot7(0) = 3. (0A & ~3) | (05 & 3) = 9.
    at1608::CipherState out;
    out.r[6] = 5;
    out.t[4] = 5;
    out.s[5] = 3;
    EXPECT_EQ(out.Nibble(), 9);
}

TEST(At1608Cipher, KnownAnswers) {
    for (const CipherVector& v : kVectors) {
        SCOPED_TRACE(v.card_value);
        uint8_t answer[8] = {};
        uint8_t expected[8] = {};
        EXPECT_EQ(AT1608_Cipher(Hex(v.card_value).data(), Hex(v.random).data(), Hex(v.seed).data(),
                                answer, expected),
                  0x9000);
        EXPECT_EQ(Bytes(answer, answer + 8), Hex(v.host_answer));
        EXPECT_EQ(Bytes(expected, expected + 8), Hex(v.expected_card_value));
    }
}

// ---- authentication on the wire

class At1608AuthTest : public At1608Test {
  protected:
    void SetUp() override {
        At1608Test::SetUp();
        LoadConfiguration(0x20, Hex("FF"));
        LoadConfiguration(0x28, Hex(kWireVector.card_value));
        LoadSeed(Hex(kWireVector.seed));
    }
    int32_t Auth(const Bytes& seed) {
        const Bytes random = Hex(kWireVector.random);
        return ::AT1608_Auth(handle, random.data(), seed.data());
    }
    Bytes CardValue() {
        const Bytes c = Configuration();
        return Bytes(c.begin() + 0x28, c.begin() + 0x30);
    }
};

TEST_F(At1608AuthTest, SucceedsWithTheKnownAnswerOnTheWire) {
    ClearCommands();
    ASSERT_EQ(Auth(Hex(kWireVector.seed)), 0x9000);
    std::vector<Bytes> want = {ReadAddress(0xAD, 40), ReadLast(8), AuthHeader(0x6D)};
    for (uint8_t q : Hex(kWireVector.random)) want.push_back(InitByte(q));
    want.push_back(kInitEnd);
    want.push_back(AuthHeader(0xED));
    want.push_back(VerifyData(Hex(kWireVector.host_answer)));
    want.push_back(CounterRead(0x04));
    want.push_back(ReadAddress(0xAD, 40));
    want.push_back(ReadLast(8));
    EXPECT_EQ(Commands(), want);
    EXPECT_EQ(CardValue(), Hex(kWireVector.expected_card_value));
    EXPECT_EQ(Configuration().at(0x20), 0xFF);
}

TEST_F(At1608AuthTest, WrongSeedCostsAnAttemptAndSkipsTheComparison) {
    ClearCommands();
    EXPECT_EQ(Auth(Hex("0011223344556678")), 0x63C7);
    EXPECT_EQ(Commands().back(), CounterRead(0x04));
    EXPECT_EQ(Configuration().at(0x20), 0xFE);
    EXPECT_EQ(CardValue(), Hex(kWireVector.card_value));
    // The counter is full again after a right one.
    EXPECT_EQ(Auth(Hex(kWireVector.seed)), 0x9000);
    EXPECT_EQ(Configuration().at(0x20), 0xFF);
}

TEST_F(At1608AuthTest, UnchangedCardValueAnswers9001) {
    OnCard([](sim::At88sc1608& c) { c.KeepCardValue(true); });
    EXPECT_EQ(Auth(Hex(kWireVector.seed)), 0x9001);
    EXPECT_EQ(Configuration().at(0x20), 0xFF);
}

TEST_F(At1608AuthTest, BadHandlesAndBuffers) {
    const Bytes random = Hex(kWireVector.random);
    const Bytes seed = Hex(kWireVector.seed);
    ClearCommands();
    EXPECT_EQ(::AT1608_Auth(0, random.data(), seed.data()), 0x6FF0);
    EXPECT_EQ(::AT1608_Auth(-1, random.data(), seed.data()), 0x6FF0);
    EXPECT_EQ(::AT1608_Auth(0x7654321, random.data(), seed.data()), 0x6FF0);
    EXPECT_EQ(::AT1608_Auth(handle, nullptr, seed.data()), 0xFFFF);
    EXPECT_EQ(::AT1608_Auth(handle, random.data(), nullptr), 0xFFFF);
    EXPECT_TRUE(Commands().empty());
    // The card type is not looked at.
    ASSERT_EQ(MEM_SetType(handle, 10), 0x9000);
    EXPECT_EQ(Auth(seed), 0x9000);
}

TEST_F(At1608AuthTest, RefusedAcknowledgeAtEachStep) {
    // Acknowledges in order: card value read (command, address), init header,
    // 8 random bytes, verify header, 8 host answer bytes (the last sampled),
    // attempts read (command, address), card value read (command, address).
    struct Step {
        unsigned first, last;
        uint16_t sw;
        const char* what;
    };
    const Step steps[] = {
        {1, 1, 0x6F00, "card value read"},
        {2, 2, 0x63C7, "card value address: the card puts out no data, the answer is wrong"},
        {3, 11, 0x6FF0, "initialize"},
        {12, 12, 0x6FF0, "verify header"},
        {13, 20, 0x6F00, "host answer"},
        {21, 21, 0x6F00, "attempts read"},
        {22, 22, 0x9000, "attempts address: released I/O reads as a full counter"},
        {23, 24, 0x9001, "final read"},
    };
    for (const Step& s : steps) {
        for (unsigned n = s.first; n <= s.last; ++n) {
            SCOPED_TRACE(std::string(s.what) + " " + std::to_string(n));
            LoadConfiguration(0x20, Hex("FF"));
            LoadConfiguration(0x28, Hex(kWireVector.card_value));
            RefuseAck(n);
            EXPECT_EQ(Auth(Hex(kWireVector.seed)), s.sw);
            RefuseAck(0);
        }
    }
    // Without a refusal the exchange takes exactly these 24.
    LoadConfiguration(0x28, Hex(kWireVector.card_value));
    RefuseAck(0);
    ASSERT_EQ(Auth(Hex(kWireVector.seed)), 0x9000);
    EXPECT_EQ(Acks(), 24u);
}

TEST_F(At1608AuthTest, TraceShowsRandomAndHostAnswerOnlyAsRedactedRuns) {
    const Bytes seed = Hex(kWireVector.seed);
    const Bytes host_answer = Hex(kWireVector.host_answer);
    const Bytes random = Hex(kWireVector.random);
    std::vector<Bytes> secret_scripts = {VerifyData(host_answer)};
    for (uint8_t q : random) secret_scripts.push_back(InitByte(q));
    int32_t sw = 0;
    size_t redacted = 0;
    const Bytes traced =
        TraceChecked([&] { sw = Auth(seed); },
                     [&](const Bytes& c) {
                         return std::find(secret_scripts.begin(), secret_scripts.end(), c) !=
                                secret_scripts.end();
                     },
                     redacted);
    ASSERT_EQ(sw, 0x9000);
    // The card got the random and the host answer; the trace shows each
    // script as its header and a run of its length.
    EXPECT_EQ(redacted, 9u);
    Bytes reversed_seed;
    for (uint8_t b : seed) reversed_seed.push_back(Rev(b));
    Bytes reversed_random;
    for (uint8_t b : random) reversed_random.push_back(Rev(b));
    for (const Bytes& secret : {seed, reversed_seed, host_answer, random, reversed_random}) {
        EXPECT_EQ(std::search(traced.begin(), traced.end(), secret.begin(), secret.end()),
                  traced.end());
    }
}

TEST_F(At1608AuthTest, BlockedCounterRefusesTheHostAnswer) {
    LoadConfiguration(0x20, Hex("00"));
    EXPECT_EQ(Auth(Hex(kWireVector.seed)), 0x6F00);
    EXPECT_EQ(CardValue(), Hex(kWireVector.card_value));
}

// ---- link failures

// The rule holds per operation, so it is tested through the exports: the
// first exchange that fails at the link ends the operation with 0xFFFF and
// nothing more is sent in it; the next operation brings the card back to
// idle first (where an exchange of the failed one may have left it inside a
// transfer) and is right.
TEST_F(At1608AuthTest, FirstLinkFailureEndsEveryOperation) {
    const Bytes random = Hex(kWireVector.random);
    const Bytes seed = Hex(kWireVector.seed);
    const Bytes data = Hex("A1A2A3A4");
    struct Case {
        const char* what;
        std::function<void()> prepare;  // runs unfaulted on a fresh card
        std::function<int32_t()> op;
    };
    const auto nothing = [] {};
    const Case cases[] = {
        {"read in one zone", nothing,
         [&] {
             uint8_t buf[20] = {};
             return ICC_read_bin(handle, 0x10, 20, buf);
         }},
        {"read over a zone and the configuration zone", nothing,
         [&] {
             uint8_t buf[16] = {};
             return ICC_read_bin(handle, 2040, 16, buf);
         }},
        {"write in one zone", [&] { Present(0); },
         [&] { return ICC_write_bin(handle, 0x1E, 4, data.data()); }},
        {"write over two zones",
         [&] {
             Present(0);
             Present(1);
         },
         [&] { return ICC_write_bin(handle, 254, 4, data.data()); }},
        {"password", nothing,
         [&] {
             Bytes code = kDefaultPassword;
             return ICC_verify(handle, 0x03, code.data());
         }},
        {"control write", [&] { Present(7); },
         [&] { return ICC_write_bin_p(handle, 0, 0, nullptr); }},
        {"authentication", nothing,
         [&] { return ::AT1608_Auth(handle, random.data(), seed.data()); }},
    };
    auto fresh = [&](const Case& c) {
        vr.Insert(sim::MakeCard("at88sc1608"));
        LoadConfiguration(0x20, Hex("FF"));
        LoadConfiguration(0x28, Hex(kWireVector.card_value));
        LoadSeed(seed);
        c.prepare();
    };
    FaultInjector fault(vr);
    for (const Case& c : cases) {
        fresh(c);
        fault.Count();
        ASSERT_EQ(c.op(), 0x9000) << c.what;
        const size_t exchanges = fault.Seen();
        for (size_t at = 0; at < exchanges; ++at) {
            for (const LinkFault kind : {LinkFault::kDamaged, LinkFault::kLost}) {
                SCOPED_TRACE(std::string(c.what) + ", exchange " + std::to_string(at) + ", " +
                             NameOf(kind));
                fresh(c);
                fault.Arm(at, kind);
                EXPECT_EQ(c.op(), 0xFFFF);
                EXPECT_EQ(fault.Seen(), at + 1) << "sent after the link failed";
                fault.Count();
                uint8_t value[8] = {};
                EXPECT_EQ(ICC_read_bin(handle, 2048 + kCardValueAddress, 8, value), 0x9000);
                EXPECT_EQ(Bytes(value, value + 8), CardValue());
                const std::vector<Bytes> next = fault.Commands();
                ASSERT_FALSE(next.empty());
                EXPECT_EQ(next.front(), kRecovery);
            }
        }
    }
}

// An answer the driver cannot use, with the link sound (an answer cut short
// at every exchange of every operation in turn): the operation reports a
// failure or is right, and leaves the card so that the next read is right.
TEST_F(At1608AuthTest, AnswerCutShortLeavesTheCardIdle) {
    const Bytes random = Hex(kWireVector.random);
    const Bytes seed = Hex(kWireVector.seed);
    const Bytes data = Hex("B1B2B3B4B5B6B7B8B9BA");
    struct Case {
        const char* what;
        int32_t address;  // a write's range, checked when it answers 0x9000
        std::function<int32_t()> op;
    };
    const Case cases[] = {
        {"read over two zones", -1,
         [&] {
             Bytes buf(300);
             return ICC_read_bin(handle, 200, 300, buf.data());
         }},
        {"write over two zones", 250, [&] { return ICC_write_bin(handle, 250, 10, data.data()); }},
        {"password", -1,
         [&] {
             Bytes code = kDefaultPassword;
             return ICC_verify(handle, 0x13, code.data());
         }},
        {"authentication", -1, [&] { return ::AT1608_Auth(handle, random.data(), seed.data()); }},
    };
    auto fresh = [&] {
        vr.Insert(sim::MakeCard("at88sc1608"));
        LoadConfiguration(0x20, Hex("FF"));
        LoadConfiguration(0x28, Hex(kWireVector.card_value));
        LoadSeed(seed);
        Present(0);
        Present(1);
    };
    FaultInjector fault(vr);
    for (const Case& c : cases) {
        fresh();
        fault.Count();
        ASSERT_EQ(c.op(), 0x9000) << c.what;
        const size_t exchanges = fault.Seen();
        for (size_t at = 0; at < exchanges; ++at) {
            SCOPED_TRACE(std::string(c.what) + ", exchange " + std::to_string(at));
            fresh();
            fault.Arm(at, LinkFault::kCutShort);
            const int32_t sw = c.op();
            fault.Disarm();
            EXPECT_NE(sw, 0xFFFF);
            if (sw == 0x9000 && c.address >= 0) {
                const Bytes user = User();
                EXPECT_EQ(Bytes(user.begin() + c.address, user.begin() + c.address + 10), data);
            }
            uint8_t value[8] = {};
            EXPECT_EQ(ICC_read_bin(handle, 2048 + kCardValueAddress, 8, value), 0x9000);
            EXPECT_EQ(Bytes(value, value + 8), CardValue());
        }
    }
}

// ---- the command-line tool

#ifdef DIVOR_CLI_EXE
TEST_F(DivorTool, At1608DumpWriteAcrossZonesAndAuth) {
    const std::string card = "at88sc1608:" + Path("card.img");
    Outcome r = Divor({"--sim", card, "mem", "dump", "--out", Path("dump.bin")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Slurp(Path("dump.bin")).size(), 2176u);

    // Zones 0 and 1 take writes after their passwords.
    r = Divor({"--sim", card, "mem", "verify", "FFFFFF", "+", "mem", "verify", "FFFFFF",
               "--selector", "0x13", "+", "mem", "write", "0xFE", "41424344"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = Divor({"--sim", card, "mem", "read", "0xFE", "4"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("ABCD"), std::string::npos) << r.out;

    // A fresh card's seed and card value are all FF.
    r = Divor({"--sim", card, "mem", "auth", "0011223344556677", "FFFFFFFFFFFFFFFF"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("authenticated"), std::string::npos) << r.out;
    r = Divor({"--sim", card, "--json", "mem", "auth", "0011223344556677", "FFFFFFFFFFFFFFFE"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("63C7"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("7 attempts left"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("FFFFFFFFFFFFFFFE"), std::string::npos) << "the seed is never shown";
    r = Divor({"--sim", card, "mem", "auth", "0011", "FFFFFFFFFFFFFFFF"});
    EXPECT_EQ(r.exit_code, 2);
}
#endif

}  // namespace
}  // namespace divor::test
