// Types 12 and 13 (counter-addressed 128-bit cards) through the exported
// functions, against the virtual reader's counter128 model.
#include <functional>
#include <optional>
#include <string>

#include "card_pull.h"
#include "memcard_fixture.h"

namespace divor::test {
namespace {

// The card's scripts as its protocol has them.
const Bytes kResetAddress = Hex("80 FF 00 00 0C 06 07 62 40 53 50 88 40 43 78 01 02");
const Bytes kPositionHead = Hex("05 06 40 53 50 88 40 43");
const Bytes kAdvance32 = Hex("F9 02 50 40");
const Bytes kClose = Hex("78 01 02");
const Bytes kPassOne = Hex("80 FF 00 00 0D 01 02 62 50 38 01 02 00 01 40 78 01 02");
const Bytes kWriteZero =
    Hex("80 FF 00 00 16 06 07 73 53 81 43 50 C5 40 01 02 62 50 38 01 02 00 01 40 78 01 02");
const Bytes kErase =
    Hex("80 FF 00 00 17 06 07 73 53 81 43 50 C5 40 38 01 02 05 06 53 81 43 50 C5 40 78 01 02");
const Bytes kRead8 = Hex("80 FF 00 00 08 3A 03 50 02 40 78 01 02");
const Bytes kRead5 = Hex("80 FF 00 00 08 22 03 50 02 40 78 01 02");
const Bytes kRead1 = Hex("80 FF 00 00 08 02 03 50 02 40 78 01 02");
const Bytes kRead128 = Hex("80 FF 00 00 17") + Repeat(Hex("FA 03 50 02 40"), 4) + kClose;

// The counter to 0, `whole` groups of 32 pulses and the last group.
Bytes Position(uint8_t lc, size_t whole, const std::string& last = "") {
    return Hex("80 FF 00 00") + Bytes{lc} + kPositionHead + Repeat(kAdvance32, whole) + Hex(last) +
           kClose;
}
const Bytes kPosition3 = Position(0x0F, 0, "11 02 50 40");
const Bytes kPosition8 = Position(0x0F, 0, "39 02 50 40");
const Bytes kPosition48 = Position(0x13, 1, "79 02 50 40");
const Bytes kPosition119 = Position(0x1B, 3, "B1 02 50 40");
const Bytes kPosition120 = Position(0x1B, 3, "B9 02 50 40");

const std::string kTestCard =
    "kind counter128\n"
    "section memory 16\n"
    "0000: 28 0C 5A 0F 00 C3 FF FF FF FF FF FF FF FF 80 00\n";

class Counter128Test : public MemCardTest {
  protected:
    Counter128Test() : MemCardTest("counter128") {}
    void SetUp() override {
        MemCardTest::SetUp();
        Detect(12);
        LoadImage(kTestCard);
        ClearCommands();
    }
    void Load(const std::string& rows) { LoadImage("kind counter128\nsection memory 16\n" + rows); }
    Bytes Memory() { return ImageSection("memory"); }
};

// ---- reads

TEST_F(Counter128Test, ReadsTheWholeCardWithOneScript) {
    uint8_t buf[16] = {};
    ASSERT_EQ(ICC_read_bin(handle, 0, 16, buf), 0x9000);
    EXPECT_EQ(Commands(), (std::vector<Bytes>{kResetAddress, kRead128}));
    EXPECT_EQ(Bytes(buf, buf + 16), Memory());

    ClearCommands();
    ASSERT_EQ(ICC_read_bin(handle, 15, 1, buf), 0x9000);
    EXPECT_EQ(Commands(), (std::vector<Bytes>{kResetAddress, kPosition120, kRead8}));
    EXPECT_EQ(buf[0], 0x00);
}

TEST_F(Counter128Test, PositioningResetsTheCounterAndPulsesItForward) {
    struct Case {
        int32_t bit;
        std::optional<Bytes> position;
        uint8_t value;
    };
    const Case cases[] = {
        {0, std::nullopt, 0},                                                  // 28: bit 0 is 0
        {3, kPosition3, 1},                                                    //
        {32, Hex("80 FF 00 00 0F") + kPositionHead + kAdvance32 + kClose, 0},  // 00
        {33, Hex("80 FF 00 00 13") + kPositionHead + kAdvance32 + Hex("01 02 50 40") + kClose, 0},
        {40, Position(0x13, 1, "39 02 50 40"), 1},  // C3
    };
    for (const Case& c : cases) {
        ClearCommands();
        uint8_t bit = 0xEE;
        ASSERT_EQ(ICC_read_bit(handle, c.bit, 1, &bit), 0x9000) << c.bit;
        std::vector<Bytes> expected{kResetAddress};
        if (c.position) expected.push_back(*c.position);
        expected.push_back(kRead1);
        EXPECT_EQ(Commands(), expected) << c.bit;
        EXPECT_EQ(bit, c.value) << c.bit;
    }
}

// Five bits read at bit 3 come back in the top five bits of one answer
// byte; the driver takes them from there.
TEST_F(Counter128Test, FiveBitsAtBitThreeComeFromTheTopOfTheAnswerByte) {
    Load("0000: 2F\n");  // bits 0 to 7: 1 1 1 1 0 1 0 0
    uint8_t bits[5] = {};
    ASSERT_EQ(ICC_read_bit(handle, 3, 5, bits), 0x9000);
    EXPECT_EQ(Commands(), (std::vector<Bytes>{kResetAddress, kPosition3, kRead5}));
    EXPECT_EQ(Bytes(bits, bits + 5), Hex("01 00 01 00 00"));

    Bytes answer;
    ExchangeOn(handle, kPosition3, answer);
    ASSERT_EQ(ExchangeOn(handle, kRead5, answer), 0x9000);
    EXPECT_EQ(answer, Hex("28"));  // 1 0 1 0 0 in bits 3 to 7

    // Bits below the top five are not the card's.
    for (const uint8_t byte : {uint8_t{0x2F}, uint8_t{0x07}}) {
        vr.SetHook([&](std::span<const uint8_t> cmd) -> std::optional<sim::Reply> {
            if (Bytes(cmd.begin(), cmd.end()) != kRead5) return std::nullopt;
            return sim::Reply::Status(0x9000, {byte});
        });
        ASSERT_EQ(ICC_read_bit(handle, 3, 5, bits), 0x9000);
        EXPECT_EQ(Bytes(bits, bits + 5), byte == 0x2F ? Hex("01 00 01 00 00") : Bytes(5, 0));
    }
    vr.SetHook(nullptr);

    // Only the low byte of the bit address counts.
    ASSERT_EQ(ICC_read_bit(handle, 0x103, 5, bits), 0x9000);
    EXPECT_EQ(Bytes(bits, bits + 5), Hex("01 00 01 00 00"));
}

TEST_F(Counter128Test, ArgumentsAreCheckedBeforeAnyTraffic) {
    uint8_t buf[256] = {};
    struct Case {
        const char* what;
        int32_t sw;
        int32_t expected;
    };
    const Case cases[] = {
        {"read at 16", ICC_read_bin(handle, 16, 1, buf), 0x6B00},
        {"read of 17", ICC_read_bin(handle, 0, 17, buf), 0x6A86},
        {"read of 2 at 15", ICC_read_bin(handle, 15, 2, buf), 0x6282},
        {"bit read at 128", ICC_read_bit(handle, 128, 1, buf), 0x6B00},
        {"bit read of 0", ICC_read_bit(handle, 0, 0, buf), 0x6A86},
        {"bit read of 129", ICC_read_bit(handle, 0, 129, buf), 0x6A86},
        {"bit read of 2 at 127", ICC_read_bit(handle, 127, 2, buf), 0x6282},
        {"bit write at 128", ICC_write_bit(handle, 128, 1, buf), 0x6200},
        {"bit write of 0", ICC_write_bit(handle, 0, 0, buf), 0x6A86},
        {"bit write of 2 at 127", ICC_write_bit(handle, 127, 2, buf), 0x6282},
        {"erase at 128", ICC_erase_bit(handle, 128), 0x6B00},
        {"erase in the last byte", ICC_erase_bit(handle, 120), 0x6B00},
        {"erase at 127", ICC_erase_bit(handle, 127), 0x6B00},
        {"byte write", ICC_write_bin(handle, 0, 1, buf), 0x6FF0},
        {"code check", ICC_verify(handle, 2, buf), 0x6FF0},
        {"code change", ICC_change_pin(handle, 2, buf, buf), 0x6FF0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.sw, c.expected) << c.what;
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(Memory()[15], 0x00);
}

// ---- writes and erases

TEST_F(Counter128Test, WritesEachBitWithItsOwnScript) {
    const uint8_t bits[3] = {1, 0, 3};  // only bit 0 of each byte counts
    ASSERT_EQ(ICC_write_bit(handle, 48, 3, bits), 0x9000);
    EXPECT_EQ(Commands(),
              (std::vector<Bytes>{kResetAddress, kPosition48, kPassOne, kWriteZero, kPassOne}));
    EXPECT_EQ(Memory()[6], 0xFD);
    EXPECT_EQ(Memory()[7], 0xFF);
}

TEST_F(Counter128Test, WriteIsProvenBitByBit) {
    struct Case {
        const char* what;
        int32_t bit;
        uint8_t value;
        int32_t sw;
    };
    const Case cases[] = {
        {"0 over 0, the next byte untouched", 44, 0, 0x9000},  // C3
        {"1 over 0", 42, 1, 0x6581},
        {"0 in the identification", 3, 0, 0x6581},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ICC_write_bit(handle, c.bit, 1, &c.value), c.sw) << c.what;
        EXPECT_EQ(Memory(), Hex("28 0C 5A 0F 00 C3 FF FF FF FF FF FF FF FF 80 00")) << c.what;
    }
}

TEST_F(Counter128Test, EraseProgramsTheBitTwiceAndReloadsTheNextByte) {
    ASSERT_EQ(ICC_erase_bit(handle, 119), 0x9000);
    EXPECT_EQ(Commands(), (std::vector<Bytes>{kResetAddress, kPosition119, kErase, kResetAddress,
                                              kPosition120, kRead8}));
    EXPECT_EQ(Memory()[14], 0x00);
    EXPECT_EQ(Memory()[15], 0xFF);

    ASSERT_EQ(ICC_erase_bit(handle, 28), 0x9000);  // already 0: byte 4 reloaded all the same
    EXPECT_EQ(Memory()[4], 0xFF);

    ClearCommands();
    EXPECT_EQ(ICC_erase_bit(handle, 0), 0x6581);  // the identification does not change
    EXPECT_EQ(Commands(),
              (std::vector<Bytes>{kResetAddress, kErase, kResetAddress, kPosition8, kRead8}));
    EXPECT_EQ(Memory()[1], 0x0C);
}

TEST_F(Counter128Test, ShortProgrammingPulseChangesNothing) {
    const Bytes program_4ms = Hex("80 FF 00 00 0C 06 07 73 53 81 43 50 C4 40 78 01 02");
    const Bytes program_5ms = Hex("80 FF 00 00 0C 06 07 73 53 81 43 50 C5 40 78 01 02");
    Bytes answer;
    for (const Bytes& cmd : {kResetAddress, kPosition48, program_4ms}) {
        ExchangeOn(handle, cmd, answer);
    }
    EXPECT_EQ(Memory()[6], 0xFF);
    for (const Bytes& cmd : {kResetAddress, kPosition48, program_5ms}) {
        ExchangeOn(handle, cmd, answer);
    }
    EXPECT_EQ(Memory()[6], 0xFE);
}

// ---- detection, reset, the link

TEST_F(Counter128Test, BothTypesAreDetectedAndServedAlike) {
    uint8_t len = 0;
    uint8_t atr[4] = {};
    ASSERT_EQ(MEM_Reset(handle, &len, atr), 0x9000);
    EXPECT_EQ(Bytes(atr, atr + len), Hex("28 0C 5A 0F"));

    Load("0000: 01 F6\n");
    Detect(13);
    uint8_t byte = 0;
    ASSERT_EQ(ICC_read_bin(handle, 2, 1, &byte), 0x9000);
    EXPECT_EQ(byte, 0x5A);
}

TEST_F(Counter128Test, LinkFailureEndsTheOperationAtOnce) {
    constexpr size_t kExchanges = 6;  // of an erase
    for (size_t fail_at = 0; fail_at < kExchanges; ++fail_at) {
        size_t seen = 0;
        vr.SetHook([&](std::span<const uint8_t>) -> std::optional<sim::Reply> {
            if (seen++ != fail_at) return std::nullopt;
            sim::Reply damaged = sim::Reply::Status(0x9000);
            damaged.wire = sim::Reply::Wire::kBadLrc;
            return damaged;
        });
        ClearCommands();
        EXPECT_EQ(ICC_erase_bit(handle, 119), 0xFFFF) << fail_at;
        EXPECT_EQ(Commands().size(), fail_at + 1) << fail_at;
    }
    vr.SetHook(nullptr);
}

// The card pulled before each exchange of a bit write or an erase in turn
// (from then on the reader answers every script with "no card" and no data):
// the operation ends with 0x6FF0 at that answer and never answers 0x9000.
// Put back, the card is read as it is. Left in, the operation succeeds and
// the card's memory shows it.
TEST_F(Counter128Test, CardPulledAtAnyExchangeIsNeverASuccess) {
    struct Case {
        const char* what;
        std::function<int32_t()> call;
        std::function<bool(const Bytes& memory)> proven;  // what its 0x9000 claims
    };
    const Case cases[] = {
        {"write-bits",
         [this] {
             const uint8_t bits[3] = {1, 0, 1};
             return ICC_write_bit(handle, 48, 3, bits);
         },
         [](const Bytes& m) { return m[6] == 0xFD; }},
        {"erase-bit", [this] { return ICC_erase_bit(handle, 119); },
         [](const Bytes& m) { return m[14] == 0x00 && m[15] == 0xFF; }},
    };
    CardPull pull(vr);
    // Put back, the card is detected as an application would after a card
    // change, and read.
    const auto read_back_is_the_card = [this](const std::string& what) {
        Detect(12);
        uint8_t buf[16] = {};
        ASSERT_EQ(ICC_read_bin(handle, 0, 16, buf), 0x9000) << what;
        EXPECT_EQ(Bytes(buf, buf + 16), Memory()) << what;
    };
    for (const Case& c : cases) {
        LoadImage(kTestCard);
        pull.Arm(CardPull::kNever);
        ASSERT_EQ(c.call(), 0x9000) << c.what;
        EXPECT_TRUE(c.proven(Memory())) << c.what;
        const size_t exchanges = pull.Seen();

        for (size_t at = 0; at < exchanges; ++at) {
            const std::string what = std::string(c.what) + ", pulled at " + std::to_string(at);
            LoadImage(kTestCard);
            pull.Arm(at);
            const int32_t sw = c.call();
            ASSERT_TRUE(pull.Pulled()) << what;
            pull.PutBack();
            EXPECT_EQ(sw, 0x6FF0) << what;
            if (sw == 0x9000) {
                EXPECT_TRUE(c.proven(Memory())) << what;
            }
            EXPECT_EQ(pull.Seen(), at + 1) << what;  // nothing sent after "no card"
            read_back_is_the_card(what);
        }
    }
}

}  // namespace
}  // namespace divor::test
