// Types 14 to 18 (AT88SC102- and AT88SC1604-class cards) through the
// exported functions, against the virtual reader's card models.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fault_injector.h"
#include "memcard_fixture.h"

namespace divor::test {
namespace {

// ---- the scripts with the fuse contact high (F = 57)

const Bytes kClose = Hex("78 01 02");
const Bytes kIdentify =
    Hex("80 FF 00 00 15 06 07 77 57 40 53 81 43 62 7A 03 02 50 40 01 02 53 43 78 01 02");
const Bytes kP128 = Hex("FF 08 50 40 50 40 50 40 50 40");
Bytes SkipBig(size_t pieces) {
    return Bytes{0x80, 0xFF, 0x00, 0x00, static_cast<uint8_t>(7 + 10 * pieces)} +
           Hex("01 02 77 57") + Repeat(kP128, pieces) + kClose;
}
const Bytes kSkip64 = Hex("80 FF 00 00 0D 01 02 77 57 FB 04 50 40 50 40 78 01 02");
const Bytes kSkip32 = Hex("80 FF 00 00 0B 01 02 77 57 F9 02 50 40 78 01 02");
Bytes SkipSmall(uint8_t n) {
    return Hex("80 FF 00 00 0B 01 02 77 57") + Bytes{static_cast<uint8_t>(8 * n - 7)} +
           Hex("02 50 40 78 01 02");
}
const Bytes kBitReadOne = Hex("80 FF 00 00 0F 02 03 77 57 62 38 01 02 01 02 50 40 78 01 02");
const Bytes kReadChunk =
    Hex("80 FF 00 00 6C 02 03 77 57 62") + Repeat(Hex("FA 03 02 50 40"), 20) + kClose;
const Bytes kReadRestOne = Hex("80 FF 00 00 0D 02 03 77 57 62 3A 03 02 50 40 78 01 02");
const Bytes kEraseAtCounter =
    Hex("80 FF 00 00 13 01 02 77 57 06 07 56 52 72 50 46 C4 40 38 01 02 78 01 02");
const Bytes kWriteAtCounter =
    Hex("80 FF 00 00 13 01 02 77 57 06 07 56 42 72 50 46 C4 40 38 01 02 78 01 02");
const Bytes kB1 = Hex("02 03 50 40 02");
const Bytes kB0 = Hex("07 08 56 50 46 C5 40 50 40 02");
const Bytes kW0 = Hex("07 08 56 50 46 C5 40 50 02 40");
const Bytes kPrepare = Hex("80 FF 00 00 0D 07 08 73 74 76 77 43 54 46 47 78 01 02");
const Bytes kProbe = Hex("80 FF 00 00 08 02 03 77 57 62 78 01 02");
const Bytes kRstHigh = Hex("80 FF 00 00 09 03 04 77 57 73 53 78 01 02");
const Bytes kRstLow = Hex("80 FF 00 00 09 03 04 77 57 73 43 78 01 02");

// The AT88SC102-class card's blank layout (sim/cards/at88sc102.cpp).
const Bytes kCode102 = {0x12, 0x34};
const Bytes kKey1 = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const Bytes kKey2 = {0xA1, 0xB2, 0xC3, 0xD4};

// Sets the process-wide fuse flag for one test and puts it back.
class FuseFlag {
  public:
    explicit FuseFlag(int32_t value) { EXPECT_EQ(AT88_SetFusepin(value), 0x9000); }
    ~FuseFlag() { AT88_SetFusepin(1); }
};

class At88Test : public MemCardTest {
  protected:
    explicit At88Test(std::string card = "at88sc102", uint8_t type = 15)
        : MemCardTest(std::move(card)), type_(type) {}
    void SetUp() override {
        MemCardTest::SetUp();
        Detect(type_);
        ClearCommands();
    }

    int32_t Verify(uint8_t selector, Bytes code, uint8_t* first = nullptr) {
        const int32_t sw = ICC_verify(handle, selector, code.data());
        if (first != nullptr) *first = code[0];
        return sw;
    }
    void Unlock() { ASSERT_EQ(Verify(2, kCode102), 0x9000); }

    Bytes Memory() { return ImageSection("memory"); }
    bool MemoryBit(size_t i) {
        const Bytes m = Memory();
        return ((m.at(i / 8) >> (i % 8)) & 1u) != 0;
    }
    void SetMemory(size_t byte, const std::string& hex) {
        char at[16];
        std::snprintf(at, sizeof at, "%04zX: ", byte);
        LoadImage("kind " + Kind() + "\nsection memory " + std::to_string(Memory().size()) + "\n" +
                  at + hex + "\n");
    }
    virtual std::string Kind() const { return "at88sc102"; }

    // The scripts after the n-th identification (from 1) since the last
    // ClearCommands().
    std::vector<Bytes> AfterIdentify(int n) {
        const std::vector<Bytes> s = Scripts();
        auto it = s.begin();
        for (int i = 0; i < n && it != s.end(); ++i)
            it = std::find(it + (i > 0), s.end(), kIdentify);
        return it == s.end() ? std::vector<Bytes>{} : std::vector<Bytes>(it + 1, s.end());
    }
    static bool Contains(const Bytes& s, const Bytes& part) {
        return std::search(s.begin(), s.end(), part.begin(), part.end()) != s.end();
    }

  private:
    uint8_t type_;
};

class At88Sc1604Test : public At88Test {
  protected:
    At88Sc1604Test() : At88Test("at88sc1604", 18) {}
    std::string Kind() const override { return "at88sc1604"; }
};

// ---- positioning and reading

TEST_F(At88Test, SkipsGoInTheFewestScripts) {
    struct Case {
        int32_t bit;
        std::vector<Bytes> skips;
    };
    const Case cases[] = {
        {0, {}},
        {33, {kSkip32, SkipSmall(1)}},
        {31, {SkipSmall(31)}},
        {1248, {SkipBig(8), SkipBig(1), kSkip64, kSkip32}},
        {1567, {SkipBig(8), SkipBig(4), SkipSmall(31)}},
    };
    for (const Case& c : cases) {
        ClearCommands();
        uint8_t bit = 0xEE;
        ASSERT_EQ(ICC_read_bit(handle, c.bit, 1, &bit), 0x9000) << c.bit;
        std::vector<Bytes> expected = {kIdentify};
        expected.insert(expected.end(), c.skips.begin(), c.skips.end());
        expected.push_back(kBitReadOne);
        EXPECT_EQ(Scripts(), expected) << c.bit;
        EXPECT_EQ(bit, MemoryBit(static_cast<size_t>(c.bit)) ? 1 : 0) << c.bit;
    }
}

TEST_F(At88Test, ByteReadsGoInChunksOf80) {
    std::vector<uint8_t> buf(196);
    ASSERT_EQ(ICC_read_bin(handle, 0, 80, buf.data()), 0x9000);
    EXPECT_EQ(Scripts(), (std::vector<Bytes>{kIdentify, kReadChunk}));

    ClearCommands();
    ASSERT_EQ(ICC_read_bin(handle, 0, 81, buf.data()), 0x9000);
    EXPECT_EQ(Scripts(), (std::vector<Bytes>{kIdentify, kReadChunk, kReadRestOne}));

    ASSERT_EQ(ICC_read_bin(handle, 0, 196, buf.data()), 0x9000);
    Bytes expected = Memory();
    // The code and the keys stay hidden until the code is presented.
    std::fill_n(expected.begin() + 10, 2, 0xFF);
    std::fill_n(expected.begin() + 22, 6, 0xFF);
    std::fill_n(expected.begin() + 156, 4, 0xFF);
    EXPECT_EQ(Bytes(buf.begin(), buf.end()), expected);
}

TEST_F(At88Test, LimitsOfTheSmallFamily) {
    struct Case {
        int32_t addr;
        int32_t len;
        int32_t bytes_sw;
        int32_t bits_sw;
    };
    const Case cases[] = {
        {195, 1, 0x9000, 0x9000},  {196, 1, 0x6B00, 0x9000},  {195, 2, 0x6282, 0x9000},
        {0, 197, 0x6A86, 0x9000},  {0, 0, 0x6A86, 0x6A86},    {1567, 1, 0x6B00, 0x9000},
        {1568, 1, 0x6B00, 0x6B00}, {1567, 2, 0x6B00, 0x6282}, {0, 2000, 0x6A86, 0x6A86},
        {-1, 1, 0x6B00, 0x6B00},
    };
    std::vector<uint8_t> buf(2000, 0xFF);
    for (const Case& c : cases) {
        EXPECT_EQ(ICC_read_bin(handle, c.addr, c.len, buf.data()), c.bytes_sw) << c.addr;
        EXPECT_EQ(ICC_read_bit(handle, c.addr, c.len, buf.data()), c.bits_sw) << c.addr;
        if (c.bits_sw != 0x9000) {
            EXPECT_EQ(ICC_write_bit(handle, c.addr, c.len, buf.data()), c.bits_sw) << c.addr;
        }
    }
}

TEST_F(At88Sc1604Test, LimitsOfTheLargeFamily) {
    std::vector<uint8_t> buf(2049);
    EXPECT_EQ(ICC_read_bin(handle, 2047, 1, buf.data()), 0x9000);
    EXPECT_EQ(ICC_read_bin(handle, 2048, 1, buf.data()), 0x6B00);
    EXPECT_EQ(ICC_read_bin(handle, 0, 2049, buf.data()), 0x6A86);
    EXPECT_EQ(ICC_read_bit(handle, 16383, 1, buf.data()), 0x9000);
    EXPECT_EQ(ICC_read_bit(handle, 16384, 1, buf.data()), 0x6B00);
    ASSERT_EQ(ICC_read_bin(handle, 0, 2, buf.data()), 0x9000);
    EXPECT_EQ(buf[0], 0x8C);
    EXPECT_EQ(buf[1], 0x5C);
}

TEST_F(At88Test, AnUnknownIdentificationEndsEveryOperation) {
    SetMemory(0, "12 34");
    ClearCommands();
    std::vector<uint8_t> buf(8);
    EXPECT_EQ(ICC_read_bin(handle, 0, 1, buf.data()), 0x6FF0);
    EXPECT_EQ(ICC_read_bit(handle, 0, 1, buf.data()), 0x6FF0);
    EXPECT_EQ(ICC_erase_bit(handle, 0), 0x6FF0);
    EXPECT_EQ(Verify(2, kCode102), 0x6F00);
    EXPECT_EQ(Verify(22, kKey1), 0x6FF0);
    // An identification each and the key's preparation; every operation that
    // failed with 0x6FF0 ends with the family's recovery (RST low).
    const std::vector<Bytes> s = Scripts();
    EXPECT_EQ(s.size(), 10u);
    EXPECT_EQ(std::count(s.begin(), s.end(), kIdentify), 5);
    EXPECT_EQ(std::count(s.begin(), s.end(), kRstLow), 4);
}

// ---- byte writes

TEST_F(At88Test, WordWritesKeepTheNeighbourSharingTheWord) {
    Unlock();
    const Bytes before = Memory();
    const uint8_t one = 0xA5;
    ClearCommands();
    ASSERT_EQ(ICC_write_bin(handle, 3, 1, &one), 0x9000);
    Bytes after = Memory();
    EXPECT_EQ(after[2], before[2]);
    EXPECT_EQ(after[3], 0xA5);
    after[3] = before[3];
    EXPECT_EQ(after, before);

    // An even address and length touch their own word only: bytes 4 and 5.
    const uint8_t two[] = {0x01, 0x02};
    ASSERT_EQ(ICC_write_bin(handle, 4, 2, two), 0x9000);
    after = Memory();
    EXPECT_EQ(after[4], 0x01);
    EXPECT_EQ(after[5], 0x02);
    EXPECT_EQ(after[6], before[6]);
}

// The old image is read, an unchanged word is stepped over, a changed one
// erased and programmed byte by byte, and the whole range read back.
TEST_F(At88Test, AnUnchangedWordIsSkippedWithClockSteps) {
    SetMemory(4, "AB CD FF FF");
    Unlock();
    ClearCommands();
    const uint8_t data[] = {0xAB, 0xCD, 0xFE, 0xFF};
    ASSERT_EQ(ICC_write_bin(handle, 4, 4, data), 0x9000);
    const Bytes program_fe =
        Hex("80 FF 00 00 36 03 04 74 57 72 42") + kB0 + Repeat(kB1, 7) + kClose;
    const Bytes program_ff = Hex("80 FF 00 00 31 03 04 74 57 72 42") + Repeat(kB1, 8) + kClose;
    const Bytes read4 = Hex("80 FF 00 00 0D 02 03 77 57 62 FA 03 02 50 40 78 01 02");
    const std::vector<Bytes> expected = {
        kIdentify,       kSkip32,    read4,          // the old image
        kIdentify,       kSkip32,    SkipSmall(16),  // bytes 4 and 5 stay
        kEraseAtCounter, program_fe, program_ff,     // bytes 6 and 7
        kIdentify,       kSkip32,    read4,          // the read-back
    };
    EXPECT_EQ(Scripts(), expected);
    EXPECT_EQ(Memory()[6], 0xFE);
}

TEST_F(At88Test, WritesNeedTheSecurityCode) {
    const uint8_t data[] = {0x00, 0x00};
    EXPECT_EQ(ICC_write_bin(handle, 14, 2, data), 0x6581);
    EXPECT_EQ(Memory()[14], 0xFF);
    Unlock();
    EXPECT_EQ(ICC_write_bin(handle, 14, 2, data), 0x9000);
}

TEST_F(At88Test, FuseContactLowKeepsTheIssuerAreaAsItIs) {
    Unlock();
    const uint8_t data[] = {0x5A, 0x5A};
    {
        FuseFlag low(0x100);  // only the low byte counts
        ClearCommands();
        EXPECT_EQ(ICC_write_bin(handle, 2, 2, data), 0x6581);
        const std::vector<Bytes> scripts = Scripts();
        ASSERT_FALSE(scripts.empty());
        for (const Bytes& s : scripts) {
            EXPECT_TRUE(Contains(s, {0x77, 0x47}) || Contains(s, {0x74, 0x47}));
            EXPECT_FALSE(Contains(s, {0x77, 0x57}) || Contains(s, {0x74, 0x57}));
        }
        EXPECT_EQ(Scripts().front(),
                  Hex("80 FF 00 00 15 06 07 77 47 40 53 81 43 62 7A 03 02 50 40 01 02 53 43 "
                      "78 01 02"));
    }
    EXPECT_EQ(ICC_write_bin(handle, 2, 2, data), 0x9000);
}

TEST_F(At88Test, ByteWritesOnTheWrongFamilyOrTypeAnswerFailed) {
    const uint8_t data[] = {0x00};
    ASSERT_EQ(MEM_SetType(handle, 17), 0x9000);
    ClearCommands();
    uint8_t buf[4];
    EXPECT_EQ(ICC_read_bin(handle, 0, 1, buf), 0x6FF0);
    EXPECT_EQ(ICC_write_bin(handle, 0, 1, data), 0x6FF0);
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(ICC_read_bit(handle, 0, 4, buf), 0x9000);
}

TEST_F(At88Sc1604Test, WordWritesOnALargeFamilyCardAnswerFailedAfterTheRead) {
    ASSERT_EQ(MEM_SetType(handle, 14), 0x9000);
    const uint8_t data[] = {0x00, 0x00};
    ClearCommands();
    EXPECT_EQ(ICC_write_bin(handle, 14, 2, data), 0x6FF0);
    const std::vector<Bytes> s = Scripts();
    // Identification, three skips, read, identification, the recovery.
    ASSERT_EQ(s.size(), 7u);
    EXPECT_EQ(s[5], kIdentify);
    EXPECT_EQ(s.back(), kRstLow);
}

TEST_F(At88Sc1604Test, ByteWritesEraseAndProgramOnlyChangedBytes) {
    SetMemory(13, "00 FF");
    ASSERT_EQ(Verify(2, {0x12, 0x30}), 0x9000);
    ClearCommands();
    const uint8_t data[] = {0x00, 0x3C};
    ASSERT_EQ(ICC_write_bin(handle, 13, 2, data), 0x9000);
    const Bytes m = Memory();
    EXPECT_EQ(m[13], 0x00);
    EXPECT_EQ(m[14], 0x3C);
    // To byte 13 (bit 104), which is equal: eight clock steps; then byte 14
    // erased and programmed.
    const std::vector<Bytes> after = AfterIdentify(2);
    ASSERT_GE(after.size(), 6u);
    const Bytes program_3c =
        Hex("80 FF 00 00 45 03 04 74 57 72 42") + kB0 + kB0 + Repeat(kB1, 4) + kB0 + kB0 + kClose;
    EXPECT_EQ(std::vector<Bytes>(after.begin(), after.begin() + 6),
              (std::vector<Bytes>{kSkip64, kSkip32, SkipSmall(8), SkipSmall(8), kEraseAtCounter,
                                  program_3c}));
}

// ---- bit writes and erases

TEST_F(At88Test, BitWritesProgramZerosAndReadTheRangeBack) {
    Unlock();
    const uint8_t bits[] = {0, 1};
    ClearCommands();
    ASSERT_EQ(ICC_write_bit(handle, 1408, 2, bits), 0x9000);
    const std::vector<Bytes> after = AfterIdentify(1);
    const Bytes bit_write = Hex("80 FF 00 00 18 03 04 74 44 72 42") + kW0 + kB1 + kClose;
    EXPECT_NE(std::find(after.begin(), after.end(), bit_write), after.end());
    EXPECT_FALSE(MemoryBit(1408));
    EXPECT_TRUE(MemoryBit(1409));

    // A data byte other than 0 or 1 leaves the bit and does not read back.
    const uint8_t two = 2;
    EXPECT_EQ(ICC_write_bit(handle, 1410, 1, &two), 0x6581);
    // A bit written to 0 does not become 1 by a write.
    const uint8_t one = 1;
    EXPECT_EQ(ICC_write_bit(handle, 1408, 1, &one), 0x6581);
}

// The read-back covers every bit written, not only the first 256.
TEST_F(At88Test, ALongBitWriteIsProvenToItsEnd) {
    SetMemory(700 / 8, "EF");  // bit 700 is 0
    const std::vector<uint8_t> ones(400, 1);
    EXPECT_EQ(ICC_write_bit(handle, 400, 400, ones.data()), 0x6581);
    EXPECT_EQ(ICC_write_bit(handle, 400, 300, ones.data()), 0x9000);
}

TEST_F(At88Test, EraseBitNeedsTheCodeAndStaysInTheCard) {
    Unlock();
    const uint8_t zero = 0;
    ASSERT_EQ(ICC_write_bit(handle, 1410, 1, &zero), 0x9000);
    ASSERT_FALSE(MemoryBit(1410));
    ClearCommands();
    ASSERT_EQ(ICC_erase_bit(handle, 1410), 0x9000);
    EXPECT_TRUE(MemoryBit(1410));
    EXPECT_EQ(Scripts().back(), kEraseAtCounter);

    EXPECT_EQ(ICC_erase_bit(handle, 1568), 0x6B00);
    EXPECT_EQ(ICC_erase_bit(handle, 0), 0x6581);  // the identification stays
}

TEST_F(At88Test, RaisedWriteHoldsRstHighAroundAWrite) {
    ClearCommands();
    EXPECT_EQ(ICC_write_bin_p(handle, 33, 4, nullptr), 0x9000);
    const std::vector<Bytes> expected = {
        kIdentify,       kSkip32,
        SkipSmall(1),    kRstHigh,
        kWriteAtCounter, kRstLow,
    };
    EXPECT_EQ(Scripts(), expected);
    EXPECT_EQ(ICC_write_bin_p(handle, 1568, 0, nullptr), 0x6B00);
}

// ---- codes

TEST_F(At88Test, TheSecurityCodeRightAndWrong) {
    uint8_t left = 0;
    EXPECT_EQ(Verify(2, {0x12, 0x35}, &left), 0x63C7);
    EXPECT_EQ(Memory()[12], 0xFE);  // one attempt used
    EXPECT_EQ(Verify(2, kCode102, &left), 0x9000);
    EXPECT_EQ(left, 8);
    EXPECT_EQ(Memory()[12], 0xFF);
}

TEST_F(At88Test, TheCodeScriptAndTheCounterRead) {
    ASSERT_EQ(Verify(2, kCode102), 0x9000);
    const std::vector<Bytes> s = Scripts();
    ASSERT_GE(s.size(), 4u);
    EXPECT_EQ(s[1], kSkip64);
    EXPECT_EQ(s[2], SkipSmall(16));
    EXPECT_EQ(s[3],
              Hex("80 FF 00 00 14 02 03 77 57 72 3A 04 12 50 40 12 3A 04 12 50 40 34 78 01 02"));
    EXPECT_EQ(s.back(),
              Hex("80 FF 00 00 12 02 03 77 57 62 7A 03 02 50 40 3A 03 02 50 40 78 01 02"));
}

TEST_F(At88Test, AttemptsAreLookedForPastUsedBits) {
    SetMemory(12, "F0");
    uint8_t left = 0;
    EXPECT_EQ(Verify(2, {0x00, 0x00}, &left), 0x63C3);
    EXPECT_EQ(Memory()[12], 0xE0);
    EXPECT_EQ(Verify(2, kCode102, &left), 0x9000);
    EXPECT_EQ(left, 8);
}

TEST_F(At88Test, ABlockedCodeIsNotTried) {
    SetMemory(12, "00");
    ClearCommands();
    EXPECT_EQ(Verify(2, kCode102), 0x63C0);
    const std::vector<Bytes> scripts = Scripts();
    EXPECT_EQ(std::count(scripts.begin(), scripts.end(), kWriteAtCounter), 0);
    EXPECT_EQ(std::count(scripts.begin(), scripts.end(), kEraseAtCounter), 0);
    EXPECT_EQ(std::count(scripts.begin(), scripts.end(), kProbe), 8);
}

TEST_F(At88Test, WrongSelectorsAnswerWithoutTraffic) {
    EXPECT_EQ(Verify(3, kCode102), 0x6FF0);
    EXPECT_EQ(ICC_change_pin(handle, 3, kCode102.data(), kCode102.data()), 0x6A86);
    EXPECT_TRUE(Commands().empty());
}

TEST_F(At88Test, ChangePinPresentsTheOldCodeAndWritesTheNew) {
    const Bytes new_code = {0x56, 0x78};
    EXPECT_EQ(ICC_change_pin(handle, 2, new_code.data(), new_code.data()), 0x63C7);
    EXPECT_EQ(ICC_change_pin(handle, 2, kCode102.data(), new_code.data()), 0x9000);
    const Bytes m = Memory();
    EXPECT_EQ(Bytes(m.begin() + 10, m.begin() + 12), new_code);
    EXPECT_EQ(Verify(2, new_code), 0x9000);
}

TEST_F(At88Sc1604Test, EachSelectorPresentsItsCode) {
    struct Case {
        uint8_t selector;
        size_t byte;  // the code's first byte
        uint8_t second;
    };
    const Case cases[] = {{2, 10, 0x30},    {18, 21, 0x31},    {34, 24, 0x32},
                          {50, 539, 0x33},  {66, 542, 0x34},   {82, 1057, 0x35},
                          {98, 1060, 0x36}, {114, 1575, 0x37}, {130, 1578, 0x38}};
    for (const Case& c : cases) {
        uint8_t left = 0;
        EXPECT_EQ(Verify(c.selector, {0x12, static_cast<uint8_t>(c.second ^ 0x0F)}, &left), 0x63C7)
            << int{c.selector};
        EXPECT_EQ(Memory()[c.byte + 2], 0xFE) << int{c.selector};
        EXPECT_EQ(Verify(c.selector, {0x12, c.second}, &left), 0x9000) << int{c.selector};
        EXPECT_EQ(left, 8);
    }
    EXPECT_EQ(Verify(22, {0x12, 0x30}), 0x6FF0);
    EXPECT_EQ(ICC_change_pin(handle, 18, kCode102.data(), kCode102.data()), 0x6A86);
}

TEST_F(At88Sc1604Test, ChangePinWritesBytes) {
    const Bytes new_code = {0xC0, 0xDE};
    const Bytes old_code = {0x12, 0x30};
    EXPECT_EQ(ICC_change_pin(handle, 2, old_code.data(), new_code.data()), 0x9000);
    const Bytes m = Memory();
    EXPECT_EQ(Bytes(m.begin() + 10, m.begin() + 12), new_code);
}

// ---- erase keys

TEST_F(At88Test, EraseKeysAcceptedAndRefused) {
    uint8_t first = 0xEE;
    EXPECT_EQ(Verify(22, kKey1), 0x6581);  // no security code yet
    Unlock();
    EXPECT_EQ(Verify(22, {0x11, 0x22, 0x33, 0x44, 0x55, 0x67}), 0x6581);
    EXPECT_FALSE(MemoryBit(224));
    ClearCommands();
    EXPECT_EQ(Verify(22, kKey1, &first), 0x9000);
    EXPECT_EQ(first, 0);
    EXPECT_TRUE(MemoryBit(224));
    const std::vector<Bytes> s = Scripts();
    ASSERT_GE(s.size(), 5u);
    EXPECT_EQ(s[0], kPrepare);
    EXPECT_EQ(s[s.size() - 2],
              Hex("80 FF 00 00 32 02 03 77 57 72 3B 05 12 81 50 40 11 3B 05 12 81 50 40 22 "
                  "3B 05 12 81 50 40 33 3B 05 12 81 50 40 44 3B 05 12 81 50 40 55 3B 05 12 "
                  "81 50 40 66 78 01 02"));
    EXPECT_EQ(s.back(), kEraseAtCounter);

    EXPECT_EQ(Verify(36, kKey2), 0x9000);
    EXPECT_TRUE(MemoryBit(1280));
}

TEST_F(At88Test, TheCountedEraseKeyAnswersFailedAndCountsDown) {
    Unlock();
    EXPECT_EQ(Verify(52, kKey2), 0x6FF0);  // whatever the card did
    EXPECT_EQ(Memory()[160], 0xFC);        // bit 1280 was 0; 1281 is the one written
    EXPECT_EQ(Verify(52, {0, 0, 0, 0}), 0x6FF0);
    EXPECT_EQ(Memory()[160], 0xF8);
}

// Other threads may set the flag while a handle's operation builds its
// scripts: each script carries one level, and the operation is unharmed.
TEST_F(At88Test, TheFuseFlagMaySwitchWhileScriptsAreBuilt) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> setters;
    for (int t = 0; t < 2; ++t) {
        setters.emplace_back([&stop, t] {
            for (int i = 0; !stop.load(); ++i) AT88_SetFusepin((i + t) % 2);
        });
    }
    std::vector<uint8_t> bits(40);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(ICC_read_bit(handle, 0, 40, bits.data()), 0x9000);
    stop = true;
    for (std::thread& t : setters) t.join();
    AT88_SetFusepin(1);
    for (const Bytes& s : Scripts()) {
        ASSERT_GE(s.size(), 9u);
        EXPECT_TRUE(s[8] == 0x57 || s[8] == 0x47);
    }
    EXPECT_EQ(std::vector<uint8_t>(bits.begin(), bits.begin() + 8),
              (std::vector<uint8_t>{0, 0, 0, 0, 1, 1, 1, 1}));
}

// ---- faults on the way

// A link that fails while the counter is being positioned ends the operation
// at once with 0xFFFF: nothing is programmed at a position the driver does
// not know, and nothing more is sent.
TEST_F(At88Test, ALinkFailureEndsAWriteAtOnce) {
    Unlock();
    const Bytes before = Memory();
    int scripts = 0;
    vr.SetHook([&](std::span<const uint8_t> cmd) -> std::optional<sim::Reply> {
        if (cmd.size() < 2 || cmd[0] != 0x80 || cmd[1] != 0xFF) return std::nullopt;
        // From the first skip of the write on (after the old image was read
        // and the card identified again) the reader is silent.
        if (++scripts >= 7) {
            sim::Reply r;
            r.wire = sim::Reply::Wire::kSilent;
            return r;
        }
        return std::nullopt;
    });
    const uint8_t data[] = {0x00, 0x00};
    ClearCommands();
    EXPECT_EQ(ICC_write_bin(handle, 14, 2, data), 0xFFFF);
    vr.SetHook(nullptr);
    EXPECT_EQ(Memory(), before);
    const std::vector<Bytes> sent = Scripts();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), kEraseAtCounter), 0);
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(sent.back(), kSkip64);
}

// A reader that is gone ends a code presentation at its first exchange, not
// with a verdict after every step has waited for its timeout.
TEST_F(At88Test, AGoneReaderEndsAPresentationAtOnce) {
    vr.SetHook([](std::span<const uint8_t>) -> std::optional<sim::Reply> {
        sim::Reply silent;
        silent.wire = sim::Reply::Wire::kSilent;
        return silent;
    });
    const uint8_t before = Memory()[12];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Verify(2, kCode102), 0xFFFF);
    const auto took = std::chrono::steady_clock::now() - start;
    vr.SetHook(nullptr);
    EXPECT_EQ(Commands().size(), 1u);
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_EQ(Memory()[12], before);
}

TEST_F(At88Test, ACounterReadCutShortProvesNothing) {
    vr.SetHook([&](std::span<const uint8_t> cmd) -> std::optional<sim::Reply> {
        const Bytes counter_read =
            Hex("80 FF 00 00 12 02 03 77 57 62 7A 03 02 50 40 3A 03 02 50 40 78 01 02");
        if (Bytes(cmd.begin(), cmd.end()) == counter_read) {
            return sim::Reply::Status(0x9000, {0x12, 0x34});
        }
        return std::nullopt;
    });
    uint8_t first = 0;
    EXPECT_EQ(Verify(2, kCode102, &first), 0x6FF0);
    EXPECT_EQ(first, 0x12);
    vr.SetHook(nullptr);
}

// ---- every exchange of every operation faulted in turn

class At88FaultTest;

// One operation: the card, what is done before it unfaulted, the operation
// (its status, and whether its outcome is right), and the status it answers
// whatever happens (the counted erase key), if any.
struct At88Operation {
    const char* name;
    const char* kind;
    uint8_t type;
    std::function<void(At88FaultTest&)> before;
    std::function<int32_t(At88FaultTest&, bool& right)> op;
    int32_t fixed_status = 0;
};

struct At88FaultCase {
    At88Operation operation;
    LinkFault fault;
    bool usb = false;
};

void PrintTo(const At88FaultCase& c, std::ostream* os) {
    *os << c.operation.name << ", answer " << NameOf(c.fault) << (c.usb ? ", USB" : ", serial");
}

class At88FaultTest : public MemCardTest, public ::testing::WithParamInterface<At88FaultCase> {
  public:
    At88FaultTest() : MemCardTest("") {}

    void SetUp() override {
        over_usb = GetParam().usb;
        MemCardTest::SetUp();
    }

    void Fresh() {
        const At88Operation& o = GetParam().operation;
        vr.Insert(sim::MakeCard(o.kind));
        Detect(o.type);
        if (o.before) o.before(*this);
    }

    int32_t Handle() const { return handle; }
    Bytes Memory() { return ImageSection("memory"); }
    bool MemoryBit(size_t i) {
        const Bytes m = Memory();
        return ((m.at(i / 8) >> (i % 8)) & 1u) != 0;
    }
    Bytes MemoryAt(size_t at, size_t n) {
        const Bytes m = Memory();
        return Bytes(m.begin() + static_cast<std::ptrdiff_t>(at),
                     m.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    int32_t Verify(uint8_t selector, Bytes code) {
        return ICC_verify(handle, selector, code.data());
    }

    // After a fault the card still takes the code it holds, and reads right.
    void ExpectTheNextOperationsRight() {
        EXPECT_EQ(Verify(2, MemoryAt(10, 2)), 0x9000) << "the card's own code";
        std::vector<uint8_t> bits(24, 0xEE);
        ASSERT_EQ(ICC_read_bit(handle, 1400, 24, bits.data()), 0x9000);
        for (size_t i = 0; i < bits.size(); ++i) {
            EXPECT_EQ(bits[i], MemoryBit(1400 + i) ? 1 : 0) << "bit " << 1400 + i;
        }
    }
};

const Bytes kCode1604 = {0x12, 0x30};

void Unlock102(At88FaultTest& t) {
    ASSERT_EQ(t.Verify(2, kCode102), 0x9000);
}
void Unlock1604(At88FaultTest& t) {
    ASSERT_EQ(t.Verify(2, kCode1604), 0x9000);
}

std::vector<At88Operation> At88Operations() {
    std::vector<At88Operation> ops;
    // Bytes 30 to 119: one full read script and a rest, nothing hidden.
    ops.push_back({"read_bin", "at88sc102", 15, nullptr, [](At88FaultTest& t, bool& right) {
                       Bytes buf(90, 0xEE);
                       const int32_t sw = ICC_read_bin(t.Handle(), 30, 90, buf.data());
                       right = sw == 0x9000 && buf == t.MemoryAt(30, 90);
                       return sw;
                   }});
    // Odd address and length: both neighbours sharing a word are kept.
    ops.push_back({"write_words", "at88sc102", 15, Unlock102, [](At88FaultTest& t, bool& right) {
                       const Bytes data = {0x00, 0x5A, 0xC3};
                       const Bytes before = t.Memory();
                       const int32_t sw = ICC_write_bin(t.Handle(), 33, 3, data.data());
                       Bytes expected = before;
                       std::copy(data.begin(), data.end(), expected.begin() + 33);
                       right = sw == 0x9000 && t.Memory() == expected;
                       return sw;
                   }});
    ops.push_back({"write_bytes", "at88sc1604", 18, Unlock1604, [](At88FaultTest& t, bool& right) {
                       const Bytes data = {0x00, 0x3C};
                       const int32_t sw = ICC_write_bin(t.Handle(), 13, 2, data.data());
                       right = sw == 0x9000 && t.MemoryAt(13, 2) == data;
                       return sw;
                   }});
    ops.push_back({"read_bit", "at88sc102", 15, nullptr, [](At88FaultTest& t, bool& right) {
                       std::vector<uint8_t> bits(12, 0xEE);
                       const int32_t sw = ICC_read_bit(t.Handle(), 1404, 12, bits.data());
                       right = sw == 0x9000;
                       for (size_t i = 0; i < bits.size(); ++i) {
                           right = right && bits[i] == (t.MemoryBit(1404 + i) ? 1 : 0);
                       }
                       return sw;
                   }});
    ops.push_back({"write_bit", "at88sc102", 15, Unlock102, [](At88FaultTest& t, bool& right) {
                       const uint8_t bits[] = {0, 1, 0};
                       const int32_t sw = ICC_write_bit(t.Handle(), 1408, 3, bits);
                       right = sw == 0x9000 && !t.MemoryBit(1408) && t.MemoryBit(1409) &&
                               !t.MemoryBit(1410);
                       return sw;
                   }});
    ops.push_back({"erase_bit", "at88sc102", 15,
                   [](At88FaultTest& t) {
                       Unlock102(t);
                       const uint8_t zero = 0;
                       ASSERT_EQ(ICC_write_bit(t.Handle(), 1410, 1, &zero), 0x9000);
                   },
                   [](At88FaultTest& t, bool& right) {
                       const int32_t sw = ICC_erase_bit(t.Handle(), 1410);
                       right = sw == 0x9000 && t.MemoryBit(1410);
                       return sw;
                   }});
    ops.push_back({"raised_write", "at88sc102", 15, Unlock102, [](At88FaultTest& t, bool& right) {
                       const int32_t sw = ICC_write_bin_p(t.Handle(), 1420, 0, nullptr);
                       right = sw == 0x9000 && !t.MemoryBit(1420);
                       return sw;
                   }});
    ops.push_back({"verify_right", "at88sc102", 15, nullptr, [](At88FaultTest& t, bool& right) {
                       const int32_t sw = t.Verify(2, kCode102);
                       right = sw == 0x9000 && t.Memory()[12] == 0xFF;
                       return sw;
                   }});
    ops.push_back({"verify_wrong", "at88sc102", 15, nullptr, [](At88FaultTest& t, bool& right) {
                       const int32_t sw = t.Verify(2, {0x12, 0x35});
                       right = sw == 0x63C7 && t.Memory()[12] == 0xFE;
                       return sw;
                   }});
    // A code of the large family far along its memory.
    ops.push_back(
        {"verify_zone_code", "at88sc1604", 18, nullptr, [](At88FaultTest& t, bool& right) {
             const int32_t sw = t.Verify(50, {0x12, 0x33});
             right = sw == 0x9000 && t.Memory()[541] == 0xFF;
             return sw;
         }});
    ops.push_back({"erase_key", "at88sc102", 15, Unlock102, [](At88FaultTest& t, bool& right) {
                       const int32_t sw = t.Verify(22, kKey1);
                       right = sw == 0x9000 && t.MemoryBit(224);
                       return sw;
                   }});
    ops.push_back({"erase_key_2", "at88sc102", 15, Unlock102, [](At88FaultTest& t, bool& right) {
                       const int32_t sw = t.Verify(36, kKey2);
                       right = sw == 0x9000 && t.MemoryBit(1280);
                       return sw;
                   }});
    // The counted key's presentation answers 0x6FF0 whatever happened.
    ops.push_back({"counted_erase_key", "at88sc102", 15, Unlock102,
                   [](At88FaultTest& t, bool& right) {
                       const int32_t sw = t.Verify(52, kKey2);
                       right = sw == 0x6FF0 && t.Memory()[160] == 0xFC;
                       return sw;
                   },
                   0x6FF0});
    ops.push_back(
        {"change_code_words", "at88sc102", 15, nullptr, [](At88FaultTest& t, bool& right) {
             const Bytes new_code = {0x56, 0x78};
             const int32_t sw = ICC_change_pin(t.Handle(), 2, kCode102.data(), new_code.data());
             right = sw == 0x9000 && t.MemoryAt(10, 2) == new_code;
             return sw;
         }});
    ops.push_back(
        {"change_code_bytes", "at88sc1604", 18, nullptr, [](At88FaultTest& t, bool& right) {
             const Bytes new_code = {0xC0, 0xDE};
             const int32_t sw = ICC_change_pin(t.Handle(), 2, kCode1604.data(), new_code.data());
             right = sw == 0x9000 && t.MemoryAt(10, 2) == new_code;
             return sw;
         }});
    return ops;
}

// A failed link ends the operation with 0xFFFF at the exchange that failed;
// an answer of the wrong length keeps the operation's own status. Either
// way nothing is reported done that the card did not do, and the card works
// for the next operation.
TEST_P(At88FaultTest, TheFirstFailedExchangeEndsTheOperation) {
    const At88FaultCase& c = GetParam();
    FaultInjector faults(vr, c.usb);

    ASSERT_NO_FATAL_FAILURE(Fresh());
    faults.Count();
    bool right = false;
    c.operation.op(*this, right);
    const size_t exchanges = faults.Seen();
    faults.Disarm();
    ASSERT_TRUE(right) << "the unfaulted operation";
    ASSERT_GT(exchanges, 0u);

    for (size_t at = 0; at < exchanges; ++at) {
        SCOPED_TRACE("fault at exchange " + std::to_string(at) + " of " +
                     std::to_string(exchanges));
        ASSERT_NO_FATAL_FAILURE(Fresh());
        faults.Arm(at, c.fault);
        const int32_t sw = c.operation.op(*this, right);
        const size_t seen = faults.Seen();
        faults.Disarm();

        if (c.fault == LinkFault::kCutShort) {
            EXPECT_NE(sw, 0xFFFF) << "an answer cut short is no link failure";
            if (sw == 0x9000) {
                EXPECT_TRUE(right) << "0x9000 for what the card did not do";
            }
        } else {
            EXPECT_EQ(sw, c.operation.fixed_status != 0 ? c.operation.fixed_status : 0xFFFF);
            EXPECT_EQ(seen, at + 1) << "sent on after the link failed";
        }
        ExpectTheNextOperationsRight();
    }
}

std::vector<At88FaultCase> At88FaultCases() {
    std::vector<At88FaultCase> out;
    for (const At88Operation& o : At88Operations()) {
        for (const LinkFault f : {LinkFault::kDamaged, LinkFault::kLost, LinkFault::kCutShort}) {
            out.push_back({o, f});
        }
        out.push_back({o, LinkFault::kDamaged, true});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Operations, At88FaultTest, ::testing::ValuesIn(At88FaultCases()),
                         [](const auto& info) {
                             return TestName(std::string(info.param.operation.name) + "_" +
                                             NameOf(info.param.fault) +
                                             (info.param.usb ? "_usb" : ""));
                         });

}  // namespace
}  // namespace divor::test
