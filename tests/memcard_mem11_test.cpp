// Type 11 (bit-addressed 416-bit cards) through the exported functions,
// against the virtual reader's card416 model.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "card_pull.h"
#include "memcard_fixture.h"
#include "reader/trace.h"

namespace divor::test {
namespace {

// The card's scripts as its protocol has them.
const Bytes kReset =
    Hex("80 FF 00 00 14 04 05 62 40 53 81 43 7A 03 02 50 40 02 03 40 53 43 78 01 02");
const Bytes kPreReset = Hex("80 FF 00 00 0D 07 08 73 74 76 77 43 54 46 47 78 01 02");
const Bytes kReadBit = Hex("80 FF 00 00 06 00 01 62 78 01 02");
const Bytes kAdvance1 = Hex("80 FF 00 00 07 01 02 50 40 78 01 02");
const Bytes kWriteAtPointer = Hex("80 FF 00 00 0D 07 08 76 56 72 42 50 C5 40 46 78 01 02");
const Bytes kEraseAtPointer = Hex("80 FF 00 00 0D 07 08 76 56 72 52 50 C5 40 46 78 01 02");
const Bytes kWriteZeroAndCheck =
    Hex("80 FF 00 00 14 07 08 76 56 42 72 50 C5 40 46 01 02 62 50 B8 01 02 00 01 40");
const Bytes kCheckOne = Hex("80 FF 00 00 09 00 01 50 B8 01 02 00 01 40");
const Bytes kReadOneByte = Hex("80 FF 00 00 0E 00 01 62 1D 06 02 50 40 02 50 40 78 01 02");
const Bytes kAdvance32Group = Hex("F9 02 50 40");
const Bytes kAdvance63 = Hex("80 FF 00 00 0B F9 02 50 40 F1 02 50 40 78 01 02");
const Bytes kAdvance64 = Hex("80 FF 00 00 0B F9 02 50 40 F9 02 50 40 78 01 02");
const Bytes kAdvance80 = Hex("80 FF 00 00 0F F9 02 50 40 F9 02 50 40 79 02 50 40 78 01 02");
const Bytes kAdvance160 = Hex("80 FF 00 00 17") + Repeat(kAdvance32Group, 5) + Hex("78 01 02");
const Bytes kAdvance163 =
    Hex("80 FF 00 00 1B") + Repeat(kAdvance32Group, 5) + Hex("11 02 50 40 78 01 02");
const Bytes kAdvance165 =
    Hex("80 FF 00 00 1B") + Repeat(kAdvance32Group, 5) + Hex("21 02 50 40 78 01 02");
const Bytes kAdvance319 =
    Hex("80 FF 00 00 2B") + Repeat(kAdvance32Group, 9) + Hex("F1 02 50 40 78 01 02");
const Bytes kBitAsByte = Hex("38 01 02 01 02 50 40");

Bytes ReadBitsScript(uint8_t lc, size_t k) {
    return Hex("80 FF 00 00") + Bytes{lc} + Hex("00 01 62") + Repeat(kBitAsByte, k) +
           Hex("78 01 02");
}

// It closes on CLK: a level taken on I/O would be the code's last bit.
Bytes Present16(uint8_t c0, uint8_t c1) {
    return Hex("80 FF 00 00 16 00 01 72 3A 04 50 12 40") + Bytes{c0} + Hex("3A 04 50 12 40") +
           Bytes{c1} + Hex("01 02 50 40 78 01 00");
}

// The commands `first`, then `steps` repeated n times.
std::vector<Bytes> ThenRepeated(std::vector<Bytes> first, const std::vector<Bytes>& steps,
                                size_t n) {
    for (size_t i = 0; i < n; ++i) first.insert(first.end(), steps.begin(), steps.end());
    return first;
}

// The memory of the test card: identification 81 24, 16-bit code 12 34,
// 32-bit code A1 B2 C3 D4, counters full, user bytes 20 to 23 as given.
const std::string kTestCard =
    "kind card416\n"
    "section memory 52\n"
    "0000: 81 24\n"
    "0008: 12 34 FF\n"
    "0014: 5A 0F 00 C3\n"
    "0028: A1 B2 C3 D4\n";

class Card416Test : public MemCardTest {
  protected:
    Card416Test() : MemCardTest("card416") {}
    void SetUp() override {
        MemCardTest::SetUp();
        Detect(11);
        LoadImage(kTestCard);
        ClearCommands();
    }
    void Load(const std::string& rows) { LoadImage("kind card416\nsection memory 52\n" + rows); }
    Bytes Memory() { return ImageSection("memory"); }
    uint8_t MemoryByte(size_t i) { return Memory().at(i); }

    // The code buffer comes back in `code`.
    int32_t Verify(uint8_t selector, Bytes& code) {
        return ICC_verify(handle, selector, code.data());
    }
    int32_t Verify16(uint8_t c0, uint8_t c1) {
        Bytes code{c0, c1};
        return Verify(2, code);
    }
};

// ---- positioning and reads

TEST_F(Card416Test, EveryReadResetsAndClocksThePointerFromBitZero) {
    struct Case {
        int32_t bit;
        std::optional<Bytes> advance;
    };
    const Case cases[] = {
        {0, std::nullopt},
        {32, Hex("80 FF 00 00 07 F9 02 50 40 78 01 02")},
        {33, Hex("80 FF 00 00 0B F9 02 50 40 01 02 50 40 78 01 02")},
        {63, kAdvance63},
        {80, kAdvance80},
    };
    for (const Case& c : cases) {
        ClearCommands();
        uint8_t bit = 0xEE;
        ASSERT_EQ(ICC_read_bit(handle, c.bit, 1, &bit), 0x9000) << c.bit;
        std::vector<Bytes> expected{kReset};
        if (c.advance) expected.push_back(*c.advance);
        expected.push_back(ReadBitsScript(0x0D, 1));
        EXPECT_EQ(Commands(), expected) << c.bit;
        EXPECT_EQ(bit, 1) << c.bit;
    }
}

TEST_F(Card416Test, ReadsAllFiftyTwoBytesInOneExchangeWithTheCodesHidden) {
    uint8_t buf[52] = {};
    ASSERT_EQ(ICC_read_bin(handle, 0, 52, buf), 0x9000);
    EXPECT_EQ(Commands(),
              (std::vector<Bytes>{kReset, Hex("80 FF 00 00 3E 00 01 62") +
                                              Repeat(Hex("FD 06 02 50 40 02 50 40"), 6) +
                                              Hex("7D 06 02 50 40 02 50 40 78 01 02")}));
    Bytes expected = Memory();
    for (size_t i : {8, 9, 40, 41, 42, 43}) expected[i] = 0xFF;  // codes not yet taken
    EXPECT_EQ(Bytes(buf, buf + 52), expected);
    EXPECT_EQ(expected[0x14], 0x5A);

    ClearCommands();
    ASSERT_EQ(ICC_read_bin(handle, 20, 3, buf), 0x9000);
    EXPECT_EQ(Commands(), (std::vector<Bytes>{
                              kReset, kAdvance160,
                              Hex("80 FF 00 00 0E 00 01 62 5D 06 02 50 40 02 50 40 78 01 02")}));
    EXPECT_EQ(Bytes(buf, buf + 3), Hex("5A 0F 00"));
}

TEST_F(Card416Test, ReadsBitsEightToAnExchange) {
    uint8_t bits[10] = {};
    ASSERT_EQ(ICC_read_bit(handle, 165, 10, bits), 0x9000);
    EXPECT_EQ(Commands(), (std::vector<Bytes>{kReset, kAdvance165, ReadBitsScript(0x3E, 8),
                                              ReadBitsScript(0x14, 2)}));
    // Bits 165 to 174: the top three of 5A, then 0F from its bit 0.
    EXPECT_EQ(Bytes(bits, bits + 10), Hex("00 01 00 01 01 01 01 00 00 00"));
}

TEST_F(Card416Test, ArgumentsAreCheckedBeforeAnyTraffic) {
    uint8_t buf[520] = {};
    struct Case {
        const char* what;
        int32_t sw;
        int32_t expected;
    };
    const Case cases[] = {
        {"read at 52", ICC_read_bin(handle, 52, 1, buf), 0x6B00},
        {"read at -1", ICC_read_bin(handle, -1, 1, buf), 0x6B00},
        {"read of 0", ICC_read_bin(handle, 0, 0, buf), 0x6A86},
        {"read of 53", ICC_read_bin(handle, 0, 53, buf), 0x6A86},
        {"read of 2 at 51", ICC_read_bin(handle, 51, 2, buf), 0x6282},
        {"write at 52", ICC_write_bin(handle, 52, 1, buf), 0x6B00},
        {"write of 256 (low byte 0)", ICC_write_bin(handle, 0, 256, buf), 0x6A86},
        {"write of 2 at 51", ICC_write_bin(handle, 51, 2, buf), 0x6282},
        {"bit read at 416", ICC_read_bit(handle, 416, 1, buf), 0x6B00},
        {"bit read of 417", ICC_read_bit(handle, 0, 417, buf), 0x6A86},
        {"bit read of 2 at 415", ICC_read_bit(handle, 415, 2, buf), 0x6282},
        {"bit write at -1", ICC_write_bit(handle, -1, 1, buf), 0x6B00},
        {"bit write of 0", ICC_write_bit(handle, 0, 0, buf), 0x6A86},
        {"bit write of 2 at 415", ICC_write_bit(handle, 415, 2, buf), 0x6282},
        {"erase at 416", ICC_erase_bit(handle, 416), 0x6B00},
        {"erase at -1", ICC_erase_bit(handle, -1), 0x6B00},
        {"no reads with protection", ICC_read_bin_p(handle, 0, 1, buf), 0x6FF0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.sw, c.expected) << c.what;
    EXPECT_TRUE(Commands().empty());
}

// ---- writes

TEST_F(Card416Test, WritesTheZeroBitsOfEachByteAndReadsItBack) {
    Load("0014: FF\n");
    const uint8_t data = 0x5A;
    ASSERT_EQ(ICC_write_bin(handle, 20, 1, &data), 0x9000);
    const Bytes w = kWriteAtPointer;
    const Bytes a = kAdvance1;
    // 5A: bits 0, 2, 5 and 7 are 0.
    EXPECT_EQ(Commands(), (std::vector<Bytes>{kReset, kAdvance160, w, a, a, w, a, a, a, w, a, a, w,
                                              a, kReset, kAdvance160, kReadOneByte}));
    EXPECT_EQ(MemoryByte(20), 0x5A);
}

TEST_F(Card416Test, WriteLengthIsTakenAsItsLowByte) {
    Load("0014: FF FF FF\n");
    const uint8_t data[3] = {0x12, 0x34, 0x56};
    ASSERT_EQ(ICC_write_bin(handle, 20, 0x102, data), 0x9000);
    const Bytes m = Memory();
    EXPECT_EQ(Bytes(m.begin() + 20, m.begin() + 23), Hex("12 34 FF"));
}

TEST_F(Card416Test, WriteCannotSetBitsTheCardHoldsAtZero) {
    const uint8_t data = 0xF0;  // over 0F
    EXPECT_EQ(ICC_write_bin(handle, 21, 1, &data), 0x6581);
    EXPECT_EQ(MemoryByte(21), 0x00);
    for (const Bytes& c : Commands()) EXPECT_NE(c, kEraseAtPointer);
}

TEST_F(Card416Test, BitWritesCheckEveryBitAtThePointer) {
    const uint8_t bits[3] = {0, 7, 0};  // over 1 1 1
    Load("0014: FF\n");
    ASSERT_EQ(ICC_write_bit(handle, 160, 3, bits), 0x9000);
    EXPECT_EQ(Commands(), (std::vector<Bytes>{kReset, kAdvance160, kWriteZeroAndCheck, kCheckOne,
                                              kWriteZeroAndCheck}));
    EXPECT_EQ(MemoryByte(20), 0xFA);

    const uint8_t one = 1;  // bit 168 is 1 in 0F, bit 172 is 0
    EXPECT_EQ(ICC_write_bit(handle, 168, 1, &one), 0x9000);
    EXPECT_EQ(ICC_write_bit(handle, 172, 1, &one), 0x6581);
    EXPECT_EQ(MemoryByte(21), 0x0F);
}

// ---- erase and the 16-bit code

TEST_F(Card416Test, EraseSetsTheWholeByteOnlyAfterTheSixteenBitCode) {
    EXPECT_EQ(ICC_erase_bit(handle, 179), 0x6581);  // byte 22 (00) stays
    EXPECT_EQ(MemoryByte(22), 0x00);

    ASSERT_EQ(Verify16(0x12, 0x34), 0x9000);
    ClearCommands();
    ASSERT_EQ(ICC_erase_bit(handle, 163), 0x9000);
    EXPECT_EQ(Commands(), (std::vector<Bytes>{kReset, kAdvance163, kEraseAtPointer, kReset,
                                              kAdvance160, kReadOneByte}));
    const Bytes m = Memory();
    EXPECT_EQ(Bytes(m.begin() + 19, m.begin() + 23), Hex("FF FF 0F 00"));
}

TEST_F(Card416Test, SixteenBitCodeSpendsAnAttemptAndHasItErasedWhenRight) {
    Bytes code{0x12, 0x34};
    ASSERT_EQ(Verify(2, code), 0x9000);
    EXPECT_EQ(code[0], 4);
    EXPECT_EQ(Commands(),
              ThenRepeated({kReset, kAdvance63, Present16(0x12, 0x34), kReadBit, kWriteAtPointer,
                            kReadBit, kEraseAtPointer, kReset, kAdvance80},
                           {kReadBit, kAdvance1}, 4));
    EXPECT_EQ(MemoryByte(10) & 0x0F, 0x0F);
}

TEST_F(Card416Test, WrongSixteenBitCodesCountDownAndTheRightOneRestores) {
    struct Step {
        Bytes code;
        int32_t sw;
        uint8_t counter;  // bits 80 to 83 after the step
    };
    const Step steps[] = {
        {Hex("12 35"), 0x63C3, 0x0E},
        {Hex("92 34"), 0x63C2, 0x0C},
        {Hex("12 34"), 0x9000, 0x0F},
    };
    for (const Step& s : steps) {
        Bytes code = s.code;
        EXPECT_EQ(Verify(2, code), s.sw) << int{s.counter};
        EXPECT_EQ(code[0], s.sw == 0x9000 ? 4 : s.code[0]);
        EXPECT_EQ(MemoryByte(10) & 0x0F, s.counter);
    }
}

TEST_F(Card416Test, BlockedSixteenBitCodeIsRefusedWithoutAnErase) {
    Load("000A: F0\n");
    Bytes code{0x12, 0x34};
    EXPECT_EQ(Verify(2, code), 0x63C0);
    EXPECT_EQ(code, Hex("12 34"));
    EXPECT_EQ(Commands(),
              ThenRepeated({kReset, kAdvance63, Present16(0x12, 0x34)}, {kReadBit, kAdvance1}, 4));
    EXPECT_EQ(MemoryByte(10), 0xF0);
}

TEST_F(Card416Test, ChangeCodeErasesTheCodeAndWritesTheNewOne) {
    const uint8_t old_code[2] = {0x12, 0x34};
    const uint8_t new_code[2] = {0xA5, 0x3C};
    ASSERT_EQ(ICC_change_pin(handle, 2, old_code, new_code), 0x9000);
    const Bytes m = Memory();
    EXPECT_EQ(Bytes(m.begin() + 8, m.begin() + 10), Hex("A5 3C"));

    LoadImage(SaveImage());  // a fresh power-up: the code taken before is forgotten
    EXPECT_EQ(Verify16(0x12, 0x34), 0x63C3);
    EXPECT_EQ(Verify16(0xA5, 0x3C), 0x9000);
}

TEST_F(Card416Test, CodeAreaRefusesChangesWithoutTheRightCode) {
    const uint8_t wrong[2] = {0x12, 0x00};
    const uint8_t new_code[2] = {0x00, 0x00};
    EXPECT_EQ(ICC_change_pin(handle, 2, wrong, new_code), 0x63C3);
    // A code not yet taken reads as ones, so the erase cannot be told from a
    // refused one by the card's answers; only the card's content shows it.
    (void)ICC_erase_bit(handle, 64);
    EXPECT_EQ(ICC_write_bin(handle, 8, 2, new_code), 0x6581);
    const Bytes m = Memory();
    EXPECT_EQ(Bytes(m.begin() + 8, m.begin() + 10), Hex("12 34"));
}

TEST_F(Card416Test, OtherSelectorsTouchNothing) {
    Bytes code{0x12, 0x34, 0x00, 0x00};
    const uint8_t new_code[2] = {0, 0};
    EXPECT_EQ(Verify(3, code), 0x6A86);
    EXPECT_EQ(Verify(0, code), 0x6A86);
    EXPECT_EQ(ICC_change_pin(handle, 3, code.data(), new_code), 0x6A86);
    EXPECT_EQ(ICC_change_pin(handle, 20, code.data(), new_code), 0x6A86);
    EXPECT_TRUE(Commands().empty());
}

// ---- the 32-bit code

TEST_F(Card416Test, ThirtyTwoBitCodeIsTakenWhenTheSpentBitComesBack) {
    Bytes code = Hex("A1 B2 C3 D4");
    ASSERT_EQ(Verify(20, code), 0x9000);
    EXPECT_EQ(code[0], 64);
    // Closed on CLK, as the 16-bit presentation.
    const Bytes present =
        Hex("80 FF 00 00 27 00 01 72 3B 05 50 12 81 40 A1 3B 05 50 12 81 40 B2 "
            "3B 05 50 12 81 40 C3 3B 05 50 12 81 40 D4 02 03 50 81 40 78 01 00");
    EXPECT_EQ(Commands(), ThenRepeated({kPreReset, kReset, kAdvance319, present, kReadBit,
                                        kWriteAtPointer, kReadBit, kEraseAtPointer},
                                       {kReadBit, kAdvance1}, 64));
    const Bytes m = Memory();
    EXPECT_EQ(Bytes(m.begin() + 44, m.end()), Bytes(8, 0xFF));
}

TEST_F(Card416Test, WrongThirtyTwoBitCodeIsReportedAsWrong) {
    struct Case {
        const char* what;
        std::string counter;  // bytes 44 to 51
        Bytes code;
        int32_t sw;
        uint8_t tries;  // on success
    };
    const Case cases[] = {
        {"wrong, many left", "FF FF FF FF FF FF FF FF", Hex("A1 B2 C3 D5"), 0x63CF, 0},
        {"wrong, the last bit", "00 00 00 00 00 00 00 80", Hex("00 00 00 00"), 0x63C0, 0},
        {"right, the last bit", "00 00 00 00 00 00 00 80", Hex("A1 B2 C3 D4"), 0x9000, 1},
        {"right, none left", "00 00 00 00 00 00 00 00", Hex("A1 B2 C3 D4"), 0x6983, 0},
    };
    for (const Case& c : cases) {
        Load("002C: " + c.counter + "\n");
        Bytes code = c.code;
        EXPECT_EQ(Verify(20, code), c.sw) << c.what;
        if (c.sw == 0x9000) {
            EXPECT_EQ(code[0], c.tries) << c.what;
        } else {
            EXPECT_EQ(code, c.code) << c.what;
        }
    }
}

TEST_F(Card416Test, WrongThirtyTwoBitCodeLeavesItsAttemptSpent) {
    Bytes code = Hex("A1 B2 C3 00");
    EXPECT_EQ(Verify(20, code), 0x63CF);
    EXPECT_EQ(MemoryByte(44), 0xFE);
    code = Hex("A1 B2 C3 D4");
    EXPECT_EQ(Verify(20, code), 0x9000);
    EXPECT_EQ(code[0], 63);  // from the bit it spent on
    EXPECT_EQ(MemoryByte(44), 0xFE);
}

// The model programs only what a full 5 ms pulse with the programming line
// high asks for, as the chip does.
TEST_F(Card416Test, ShortProgrammingPulseChangesNothing) {
    const Bytes advance161 =
        Hex("80 FF 00 00 1B") + Repeat(kAdvance32Group, 5) + Hex("01 02 50 40 78 01 02");
    const Bytes write_4ms = Hex("80 FF 00 00 0D 07 08 76 56 72 42 50 C4 40 46 78 01 02");
    Bytes answer;
    for (const Bytes& cmd : {kReset, advance161, write_4ms}) ExchangeOn(handle, cmd, answer);
    EXPECT_EQ(MemoryByte(20), 0x5A);
    for (const Bytes& cmd : {kReset, advance161, kWriteAtPointer}) ExchangeOn(handle, cmd, answer);
    EXPECT_EQ(MemoryByte(20), 0x58);
}

// A card that does not take the spent attempt would keep a full counter
// whatever the code; that must not read as the code taken.
TEST_F(Card416Test, CodeCheckWhoseSpendTheCardIgnoredIsNoSuccess) {
    vr.SetHook([](std::span<const uint8_t> cmd) -> std::optional<sim::Reply> {
        if (Bytes(cmd.begin(), cmd.end()) != kWriteAtPointer) return std::nullopt;
        return sim::Reply::Level(false);  // answered, but not done on the card
    });
    for (const auto& [selector, wrong_code] :
         {std::pair{uint8_t{2}, Hex("12 00")}, std::pair{uint8_t{20}, Hex("A1 B2 C3 00")}}) {
        Bytes code = wrong_code;
        EXPECT_EQ(Verify(selector, code), 0x6581) << int{selector};
        for (const Bytes& c : Commands()) EXPECT_NE(c, kEraseAtPointer) << int{selector};
        ClearCommands();
    }
    vr.SetHook(nullptr);
}

// Once taken, a code reads back as it is, and a new code is written over the
// area: those exchanges reach the library's trace only as redacted runs, while
// the caller gets the bytes. Reads of user memory are traced as they went.
TEST_F(Card416Test, CodeAreaExchangesAreTracedRedacted) {
    ASSERT_EQ(Verify16(0x12, 0x34), 0x9000);
    Bytes code32 = Hex("A1 B2 C3 D4");
    ASSERT_EQ(Verify(20, code32), 0x9000);

    std::vector<Bytes> answers;
    SetTraceSink(
        [](const TraceEvent& e, void* context) {
            if (e.direction != TraceEvent::Direction::kFromReader) return;
            static_cast<std::vector<Bytes>*>(context)->emplace_back(e.bytes.begin(), e.bytes.end());
        },
        &answers);
    const auto last_answer_redacted = [&] {
        return !answers.empty() && !answers.back().empty() &&
               std::all_of(answers.back().begin(), answers.back().end(),
                           [](uint8_t b) { return b == kRedactedByte; });
    };

    uint8_t buf[52] = {};
    EXPECT_EQ(ICC_read_bin(handle, 0, 52, buf), 0x9000);
    EXPECT_EQ(Bytes(buf + 8, buf + 10), Hex("12 34"));
    EXPECT_EQ(Bytes(buf + 40, buf + 44), Hex("A1 B2 C3 D4"));
    EXPECT_TRUE(last_answer_redacted());

    EXPECT_EQ(ICC_read_bit(handle, 320, 8, buf), 0x9000);
    EXPECT_EQ(Bytes(buf, buf + 8), Hex("01 00 00 00 00 01 00 01"));  // A1
    EXPECT_TRUE(last_answer_redacted());

    EXPECT_EQ(ICC_read_bin(handle, 20, 4, buf), 0x9000);
    EXPECT_EQ(answers.back(), Hex("5A 0F 00 C3"));

    answers.clear();
    const uint8_t old_code[2] = {0x12, 0x34};
    const uint8_t new_code[2] = {0xA5, 0x3C};
    EXPECT_EQ(ICC_change_pin(handle, 2, old_code, new_code), 0x9000);
    EXPECT_TRUE(last_answer_redacted());  // the new code read back
    SetTraceSink(nullptr, nullptr);
    const Bytes m = Memory();
    EXPECT_EQ(Bytes(m.begin() + 8, m.begin() + 10), Hex("A5 3C"));
}

// ---- identification and the link

TEST_F(Card416Test, UnknownIdentificationOrAnswerLengthIsRefused) {
    uint8_t len = 0;
    uint8_t atr[4] = {};
    ASSERT_EQ(MEM_Reset(handle, &len, atr), 0x9000);
    EXPECT_EQ(Bytes(atr, atr + len), Hex("81 24 FF FF"));

    Load("0000: 0C 01\n");  // 010C with its bytes swapped
    uint8_t type = 0;
    EXPECT_EQ(MEM_GetType(handle, &type), 0x6F00);
    ASSERT_EQ(MEM_SetType(handle, 11), 0x9000);
    ClearCommands();
    uint8_t buf[4];
    EXPECT_EQ(ICC_read_bin(handle, 0, 4, buf), 0x6FF0);
    EXPECT_EQ(Commands(), std::vector<Bytes>{kReset});

    Load("0000: 81 24\n");
    for (const Bytes& answer : {Hex("81"), Hex("81 24 FF")}) {
        vr.SetHook([&](std::span<const uint8_t> cmd) -> std::optional<sim::Reply> {
            if (Bytes(cmd.begin(), cmd.end()) != kReset) return std::nullopt;
            return sim::Reply::Status(0x9000, answer);
        });
        EXPECT_EQ(ICC_read_bin(handle, 0, 4, buf), 0x6FF0) << answer.size();
    }
    vr.SetHook(nullptr);
}

TEST_F(Card416Test, LinkFailureEndsTheOperationAtOnce) {
    constexpr size_t kExchanges = 17;  // of a right 16-bit code check
    for (size_t fail_at = 0; fail_at < kExchanges; ++fail_at) {
        size_t seen = 0;
        vr.SetHook([&](std::span<const uint8_t>) -> std::optional<sim::Reply> {
            if (seen++ != fail_at) return std::nullopt;
            sim::Reply damaged = sim::Reply::Status(0x9000);
            damaged.wire = sim::Reply::Wire::kBadLrc;
            return damaged;
        });
        LoadImage(kTestCard);  // full counters, nothing taken
        ClearCommands();
        EXPECT_EQ(Verify16(0x12, 0x34), 0xFFFF) << fail_at;
        EXPECT_EQ(Commands().size(), fail_at + 1) << fail_at;
    }
    vr.SetHook(nullptr);
    EXPECT_EQ(Verify16(0x12, 0x34), 0x9000);
    EXPECT_EQ(MemoryByte(10) & 0x0F, 0x0F);
}

// The card pulled before each exchange of an operation in turn (from then on
// the reader answers every script with "no card" and no data): the operation
// ends with 0x6FF0 at the first answer, never reads that status as a bit and
// never answers 0x9000, and a verify leaves the attempts unreported. Put
// back, the card is read as it is. Left in, the operation answers as given
// and the card's memory shows what its 0x9000 claims.
TEST_F(Card416Test, CardPulledAtAnyExchangeIsNeverASuccess) {
    struct Case {
        const char* what;
        std::function<void()> before;  // on the fresh test card, not faulted
        Bytes code;                    // the code buffer, where there is one
        std::function<int32_t(Bytes& code)> call;
        int32_t sw;                                       // the card left in
        std::function<bool(const Bytes& memory)> proven;  // what its 0x9000 claims
    };
    const auto verify = [this](uint8_t selector) {
        return [this, selector](Bytes& code) { return Verify(selector, code); };
    };
    const auto no_success = [](const Bytes&) { return false; };
    const Case cases[] = {
        {"16-bit code, wrong", [] {}, Hex("12 35"), verify(2), 0x63C3, no_success},
        {"16-bit code, right", [] {}, Hex("12 34"), verify(2), 0x9000,
         [](const Bytes& m) { return (m[10] & 0x0F) == 0x0F; }},
        // The right 32-bit code takes the same 136 scripts, one by one, as
        // the wrong one; only the card's last answers differ.
        {"32-bit code, wrong", [] {}, Hex("A1 B2 C3 00"), verify(20), 0x63CF, no_success},
        {"change-pin",
         [] {},
         {},
         [this](Bytes&) {
             const uint8_t old_code[2] = {0x12, 0x34};
             const uint8_t new_code[2] = {0xA5, 0x3C};
             return ICC_change_pin(handle, 2, old_code, new_code);
         },
         0x9000,
         [](const Bytes& m) { return Bytes(m.begin() + 8, m.begin() + 10) == Hex("A5 3C"); }},
        {"write-bits",
         [this] { Load("0014: FF\n"); },
         {},
         [this](Bytes&) {
             const uint8_t bits[3] = {0, 1, 0};
             return ICC_write_bit(handle, 160, 3, bits);
         },
         0x9000,
         [](const Bytes& m) { return m[20] == 0xFA; }},
        {"write-bytes",
         [] {},
         {},
         [this](Bytes&) {
             const uint8_t data = 0x41;  // over C3
             return ICC_write_bin(handle, 23, 1, &data);
         },
         0x9000,
         [](const Bytes& m) { return m[23] == 0x41; }},
        {"erase-bit",
         [this] { ASSERT_EQ(Verify16(0x12, 0x34), 0x9000); },
         {},
         [this](Bytes&) { return ICC_erase_bit(handle, 163); },
         0x9000,
         [](const Bytes& m) { return m[20] == 0xFF; }},
    };
    // Rows the image does not give keep what the card holds: the test card
    // with its 32-bit counter full again.
    const std::string fresh_card = kTestCard + "002C: FF FF FF FF FF FF FF FF\n";
    CardPull pull(vr);
    // Put back, the card is detected as an application would after a card
    // change; it has just been powered, so its codes read as ones again.
    const auto read_back_is_the_card = [this](const std::string& what) {
        Detect(11);
        uint8_t buf[52] = {};
        ASSERT_EQ(ICC_read_bin(handle, 0, 52, buf), 0x9000) << what;
        Bytes expected = Memory();
        for (size_t i : {8, 9, 40, 41, 42, 43}) expected[i] = 0xFF;
        EXPECT_EQ(Bytes(buf, buf + 52), expected) << what;
    };
    for (const Case& c : cases) {
        LoadImage(fresh_card);
        c.before();
        pull.Arm(CardPull::kNever);
        Bytes code = c.code;
        ASSERT_EQ(c.call(code), c.sw) << c.what;
        if (c.sw == 0x9000) {
            EXPECT_TRUE(c.proven(Memory())) << c.what;
        }
        const size_t exchanges = pull.Seen();

        for (size_t at = 0; at < exchanges; ++at) {
            const std::string what = std::string(c.what) + ", pulled at " + std::to_string(at);
            LoadImage(fresh_card);
            c.before();
            pull.Arm(at);
            code = c.code;
            const int32_t sw = c.call(code);
            ASSERT_TRUE(pull.Pulled()) << what;
            pull.PutBack();
            EXPECT_EQ(sw, 0x6FF0) << what;
            if (sw == 0x9000) {
                EXPECT_TRUE(c.proven(Memory())) << what;
            }
            EXPECT_EQ(pull.Seen(), at + 1) << what;  // nothing sent after "no card"
            EXPECT_EQ(code, c.code) << what;         // no attempts reported
            read_back_is_the_card(what);
        }
    }
}

}  // namespace
}  // namespace divor::test
