// Types 14 to 18 (AT88SC102- and AT88SC1604-class cards) through the
// exported functions, against the virtual reader's card models.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fault_injector.h"
#include "memcard_fixture.h"
#include "reader/trace.h"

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
    // Bit 1248 is the first bit of erase key 2: a read there is a secret
    // exchange, whose skips close on CLK, since the level at their end would
    // be the bit they reach.
    const auto on_clock = [](Bytes skip) {
        skip.back() = 0x00;
        return skip;
    };
    const Case cases[] = {
        {0, {}},
        {33, {kSkip32, SkipSmall(1)}},
        {31, {SkipSmall(31)}},
        {1248, {on_clock(SkipBig(8)), on_clock(SkipBig(1)), on_clock(kSkip64), on_clock(kSkip32)}},
        {1567, {SkipBig(8), SkipBig(4), SkipSmall(31)}},
    };
    for (const Case& c : cases) {
        // Each case from bit 0: a type given over another leaves the counter
        // unknown (the same type given again keeps it).
        ASSERT_EQ(MEM_SetType(handle, 14), 0x9000);
        ASSERT_EQ(MEM_SetType(handle, 15), 0x9000);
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
// programmed byte by byte, and the whole range read back. Its bits only go
// from 1 to 0, so it needs no erase.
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
        kIdentify,  kSkip32,    read4,          // the old image
        kIdentify,  kSkip32,    SkipSmall(16),  // bytes 4 and 5 stay
        program_fe, program_ff,                 // bytes 6 and 7
        kIdentify,  kSkip32,    read4,          // the read-back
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
    // programmed (FF to 3C needs no erase).
    const std::vector<Bytes> after = AfterIdentify(2);
    ASSERT_GE(after.size(), 5u);
    const Bytes program_3c =
        Hex("80 FF 00 00 45 03 04 74 57 72 42") + kB0 + kB0 + Repeat(kB1, 4) + kB0 + kB0 + kClose;
    EXPECT_EQ(std::vector<Bytes>(after.begin(), after.begin() + 5),
              (std::vector<Bytes>{kSkip64, kSkip32, SkipSmall(8), SkipSmall(8), program_3c}));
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
        kIdentify, kSkip32, SkipSmall(1), kRstHigh, kWriteAtCounter, kRstLow,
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
    // The code script closes on CLK: a level taken on I/O would be the code's last bit.
    ASSERT_EQ(Verify(2, kCode102), 0x9000);
    const std::vector<Bytes> s = Scripts();
    ASSERT_GE(s.size(), 4u);
    EXPECT_EQ(s[1], kSkip64);
    EXPECT_EQ(s[2], SkipSmall(16));
    EXPECT_EQ(s[3],
              Hex("80 FF 00 00 14 02 03 77 57 72 3A 04 12 50 40 12 3A 04 12 50 40 34 78 01 00"));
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
    // The key (closed on CLK, as the code), the probe of the bit after it (0: no earlier key left
    // it at 1), the erase.
    EXPECT_EQ(s[s.size() - 2], Hex("80 FF 00 00 08 02 03 77 57 62 78 01 02"));
    EXPECT_EQ(s[s.size() - 3],
              Hex("80 FF 00 00 32 02 03 77 57 72 3B 05 12 81 50 40 11 3B 05 12 81 50 40 22 "
                  "3B 05 12 81 50 40 33 3B 05 12 81 50 40 44 3B 05 12 81 50 40 55 3B 05 12 "
                  "81 50 40 66 78 01 00"));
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

// The "presented" answer comes only from a presentation that took place: a
// counter with no bit left and a link that fails keep their own statuses.
TEST_F(At88Test, TheCountedEraseKeyTellsANoCounterBitLeftAndALinkFailure) {
    SetMemory(160, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    Unlock();
    EXPECT_EQ(Verify(52, kKey2), 0x6983);

    SetMemory(160, "FF");
    Unlock();
    vr.SetHook([](std::span<const uint8_t> cmd) -> std::optional<sim::Reply> {
        if (cmd.size() < 2 || cmd[0] != 0x80 || cmd[1] != 0xFF) return std::nullopt;
        sim::Reply r = sim::Reply::Status(0x9000);
        r.wire = sim::Reply::Wire::kBadLrc;
        return r;
    });
    EXPECT_EQ(Verify(52, kKey2), 0xFFFF);
    vr.SetHook(nullptr);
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
    EXPECT_EQ(sent.back(), kSkip64) << sent.size();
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

// The answer to the attempt write reads as done, but the card kept the bit:
// the presentation ends with 0x6300 before the counter's erase, and writes
// no attempts.
TEST_F(At88Test, AnAttemptBitThatStaysAnswers6300) {
    vr.SetHook([](std::span<const uint8_t> cmd) -> std::optional<sim::Reply> {
        if (Bytes(cmd.begin(), cmd.end()) == kWriteAtCounter) {
            return sim::Reply::Status(0x9000, {0x00});  // not run on the card
        }
        return std::nullopt;
    });
    uint8_t first = 0xEE;
    EXPECT_EQ(Verify(2, kCode102, &first), 0x6300);
    vr.SetHook(nullptr);
    EXPECT_EQ(first, kCode102[0]);
    EXPECT_EQ(Memory()[12], 0xFF);
    const std::vector<Bytes> s = Scripts();
    EXPECT_EQ(std::count(s.begin(), s.end(), kEraseAtCounter), 0);
    EXPECT_EQ(s.back(), kProbe);
}

// A reader status (here: no card) for the code script ends the presentation
// with 0x6FF0: no probe, no attempt, and no link failure made of the steps
// that were not sent; only the family's recovery follows.
TEST_F(At88Test, AReaderStatusEndsAPresentationWithFailed) {
    const Bytes code_script =
        Hex("80 FF 00 00 14 02 03 77 57 72 3A 04 12 50 40 12 3A 04 12 50 40 34 78 01 00");
    vr.SetHook([&](std::span<const uint8_t> cmd) -> std::optional<sim::Reply> {
        if (Bytes(cmd.begin(), cmd.end()) == code_script) return sim::Reply::Status(0x6401);
        return std::nullopt;
    });
    EXPECT_EQ(Verify(2, kCode102), 0x6FF0);
    vr.SetHook(nullptr);
    EXPECT_EQ(Memory()[12], 0xFF);
    const std::vector<Bytes> s = Scripts();
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(s[s.size() - 2], code_script);
    EXPECT_EQ(s.back(), kRstLow);
    // The handle is not left marked for a recovery.
    ClearCommands();
    EXPECT_EQ(Verify(2, kCode102), 0x9000);
    EXPECT_EQ(Scripts().front(), kIdentify);
}

// The program-byte answers of a write are not judged: the read-back decides.
// A reader status (the card did not run the script) ends the write at once.
TEST_F(At88Test, TheReadBackJudgesAWordWrite) {
    struct Case {
        const char* name;
        bool run;           // the card runs the first program-byte script
        sim::Reply answer;  // what the library gets for it
        bool cut_short;     // the card's own answer with one byte fewer
        int32_t sw;
        bool written;
    };
    const Case cases[] = {
        {"answer cut short, card wrote", true, {}, true, 0x9000, true},
        {"answer right, card did not write", false, sim::Reply::Status(0x9000, {0x00}), false,
         0x6581, false},
        {"no card", false, sim::Reply::Status(0x6401), false, 0x6FF0, false},
    };
    const Bytes program_open = Hex("03 04 74 57 72 42");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoadImage("kind at88sc102\nsection memory 196\n000E: FF FF\n");
        Unlock();
        bool faulted = false;
        bool inside = false;
        vr.SetHook([&](std::span<const uint8_t> cmd) -> std::optional<sim::Reply> {
            const Bytes b(cmd.begin(), cmd.end());
            if (inside || faulted || b.size() < 11 ||
                !std::equal(program_open.begin(), program_open.end(), b.begin() + 5)) {
                return std::nullopt;
            }
            faulted = true;
            if (!c.run) return c.answer;
            inside = true;
            sim::Reply r = vr.Handle(cmd);
            inside = false;
            if (c.cut_short) r.data.erase(r.data.end() - 3);
            return r;
        });
        ClearCommands();
        const uint8_t data[] = {0x00, 0x5A};
        EXPECT_EQ(ICC_write_bin(handle, 14, 2, data), c.sw);
        vr.SetHook(nullptr);
        EXPECT_TRUE(faulted);
        EXPECT_EQ(Memory()[14] == 0x00 && Memory()[15] == 0x5A, c.written);
        if (c.sw == 0x6FF0) {
            // Nothing programmed after the refused script; the recovery last.
            const std::vector<Bytes> s = Scripts();
            ASSERT_GE(s.size(), 2u);
            EXPECT_TRUE(Contains(s[s.size() - 2], program_open));
            EXPECT_EQ(s.back(), kRstLow);
        }
    }
}

// ---- RST after a raised write cut short

// The AT88SC102-class card, and the level of RST as the card last saw it.
class RstWatch : public sim::Card {
  public:
    RstWatch() : card_(sim::MakeCard("at88sc102")) {}
    std::string_view Kind() const override { return card_->Kind(); }
    void PowerOn() override {
        rst_high_ = false;
        card_->PowerOn();
    }
    void OnLines(uint8_t previous, uint8_t levels) override {
        rst_high_ = sim::LineLevel(levels, sim::kLineRst);
        card_->OnLines(previous, levels);
    }
    uint8_t PullsLow() const override { return card_->PullsLow(); }
    void Elapse(uint32_t us) override { card_->Elapse(us); }
    std::string SaveImage() const override { return card_->SaveImage(); }
    bool LoadImage(std::string_view text) override { return card_->LoadImage(text); }
    bool RstHigh() const { return rst_high_; }

  private:
    std::unique_ptr<sim::Card> card_;
    bool rst_high_ = false;
};

class At88RstTest : public At88Test {
  protected:
    void Fresh() {
        vr.Insert(std::make_unique<RstWatch>());
        Detect(15);
        Unlock();
        ClearCommands();
    }
    bool RstHigh() {
        bool high = true;
        vr.WithCard([&](sim::Card* c) { high = static_cast<RstWatch*>(c)->RstHigh(); });
        return high;
    }
};

// A raised write whose link fails at any exchange ends with 0xFFFF; the next
// operation brings RST low before anything else, even one that sends nothing
// of its own.
TEST_F(At88RstTest, ARaisedWriteCutByTheLinkLeavesRstLowForTheNextOperation) {
    Fresh();
    FaultInjector faults(vr);
    faults.Count();
    ASSERT_EQ(ICC_write_bin_p(handle, 1420, 0, nullptr), 0x9000);
    const size_t exchanges = faults.Seen();
    faults.Disarm();
    ASSERT_EQ(exchanges, 8u);  // identification, four skips, RST high, write, RST low
    for (const LinkFault f : {LinkFault::kDamaged, LinkFault::kLost}) {
        for (size_t at = 0; at < exchanges; ++at) {
            SCOPED_TRACE(std::string(NameOf(f)) + " at " + std::to_string(at));
            Fresh();
            faults.Arm(at, f);
            EXPECT_EQ(ICC_write_bin_p(handle, 1420, 0, nullptr), 0xFFFF);
            faults.Disarm();
            ClearCommands();
            uint8_t bit = 0;
            EXPECT_EQ(ICC_read_bit(handle, 0, 0, &bit), 0x6A86);
            EXPECT_EQ(Scripts(), std::vector<Bytes>{kRstLow});
            EXPECT_FALSE(RstHigh());
        }
    }
}

// A reader status inside the raised write ends it with 0x6FF0, and the
// family's recovery brings RST low before the call returns.
TEST_F(At88RstTest, ARaisedWriteEndedByTheReaderLeavesRstLow) {
    Fresh();
    vr.SetHook([](std::span<const uint8_t> cmd) -> std::optional<sim::Reply> {
        if (Bytes(cmd.begin(), cmd.end()) == kWriteAtCounter) return sim::Reply::Status(0x6401);
        return std::nullopt;
    });
    EXPECT_EQ(ICC_write_bin_p(handle, 1420, 0, nullptr), 0x6FF0);
    vr.SetHook(nullptr);
    EXPECT_FALSE(RstHigh());
    const std::vector<Bytes> s = Scripts();
    ASSERT_GE(s.size(), 3u);
    EXPECT_EQ(std::vector<Bytes>(s.end() - 3, s.end()),
              (std::vector<Bytes>{kRstHigh, kWriteAtCounter, kRstLow}));
    EXPECT_TRUE(MemoryBit(1420));
}

// ---- what a presentation takes from the caller's buffer

// The selectors and the number of code bytes each reads; the buffer ends at
// an unreadable page, so a byte more would fault.
TEST_F(At88Test, EachSelectorReadsOnlyItsCodeLength) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* const area =
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    auto* const base = static_cast<uint8_t*>(area);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    const auto at_end = [&](const Bytes& bytes) {
        uint8_t* p = base + page - bytes.size();
        std::copy(bytes.begin(), bytes.end(), p);
        return p;
    };
    struct Case {
        uint8_t selector;
        Bytes code;  // exactly as long as the selector reads
        int32_t sw;
    };
    const Case cases[] = {
        {2, kCode102, 0x9000},
        {22, kKey1, 0x9000},
        {36, kKey2, 0x9000},
        {52, kKey2, 0x6FF0},
    };
    for (const Case& c : cases) {
        ClearCommands();
        EXPECT_EQ(ICC_verify(handle, c.selector, at_end(c.code)), c.sw) << int{c.selector};
        // The code's bytes went out in one script, each as it came.
        const std::vector<Bytes> s = Scripts();
        const bool sent = std::any_of(s.begin(), s.end(), [&](const Bytes& script) {
            for (uint8_t b : c.code) {
                if (!Contains(script, {0x50, 0x40, b})) return false;
            }
            return true;
        });
        EXPECT_TRUE(sent) << int{c.selector};
    }
    const Bytes new_code = {0x56, 0x78};
    uint8_t* const old_at = at_end(kCode102);
    Bytes new_copy = new_code;
    EXPECT_EQ(ICC_change_pin(handle, 2, old_at, new_copy.data()), 0x9000);
    EXPECT_EQ(ICC_change_pin(handle, 2, new_copy.data(), at_end(kCode102)), 0x9000);
    const Bytes m = Memory();
    EXPECT_EQ(Bytes(m.begin() + 10, m.begin() + 12), kCode102);
    munmap(area, 2 * page);
}

TEST_F(At88Sc1604Test, EachCodeSelectorReadsTwoBytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* const area =
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    auto* const base = static_cast<uint8_t*>(area);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    for (uint8_t i = 0; i < 9; ++i) {
        uint8_t* const code = base + page - 2;
        code[0] = 0x12;
        code[1] = static_cast<uint8_t>(0x30 + i);
        EXPECT_EQ(ICC_verify(handle, static_cast<uint8_t>(16 * i + 2), code), 0x9000) << int{i};
    }
    munmap(area, 2 * page);
}

// ---- secrets in the library's trace

void CollectEvents(const TraceEvent& e, void* context) {
    static_cast<std::vector<Bytes>*>(context)->emplace_back(e.bytes.begin(), e.bytes.end());
}

// Codes, keys, a new code and a code read back (the counter read, a read or
// write over the code) never show in a trace line, in either direction.
TEST_F(At88Test, NoTraceLineHoldsACodeOrKey) {
    struct Case {
        const char* name;
        std::function<void()> run;
        std::vector<Bytes> secrets;  // runs of bytes that must not show
    };
    const Bytes new_code = {0x5C, 0x3E};
    const Case cases[] = {
        {"verify", [&] { EXPECT_EQ(Verify(2, kCode102), 0x9000); }, {kCode102}},
        {"read over the code",
         [&] {
             Bytes buf(196);
             EXPECT_EQ(ICC_read_bin(handle, 0, 196, buf.data()), 0x9000);
             EXPECT_EQ(buf[10], kCode102[0]);
         },
         {kCode102}},
        {"bits over the code",
         [&] {
             Bytes bits(16);
             EXPECT_EQ(ICC_read_bit(handle, 80, 16, bits.data()), 0x9000);
         },
         {Hex("00 01 00 00 01 00 00 00")}},  // 12, bit 0 first
        {"erase keys",
         [&] {
             EXPECT_EQ(Verify(22, kKey1), 0x9000);
             EXPECT_EQ(Verify(36, kKey2), 0x9000);
             EXPECT_EQ(Verify(52, kKey2), 0x6FF0);
         },
         {Hex("11 22"), Hex("33 44"), Hex("55 66"), Hex("A1 B2"), Hex("C3 D4")}},
        {"write over the code",
         [&] {
             EXPECT_EQ(ICC_write_bin(handle, 10, 2, new_code.data()), 0x9000);
             EXPECT_EQ(ICC_write_bin(handle, 10, 2, kCode102.data()), 0x9000);
         },
         {kCode102, new_code}},
        {"change pin",
         [&] { EXPECT_EQ(ICC_change_pin(handle, 2, kCode102.data(), new_code.data()), 0x9000); },
         {kCode102, new_code}},
    };
    // The first case presents the code; it holds for the others.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> events;
        SetTraceSink(CollectEvents, &events);
        c.run();
        SetTraceSink(nullptr, nullptr);
        ASSERT_FALSE(events.empty());
        for (const Bytes& e : events) {
            for (const Bytes& secret : c.secrets) EXPECT_FALSE(Contains(e, secret));
        }
    }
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
    // The counted key's presentation answers 0x6FF0 once it took place, and
    // 0xFFFF, as every operation, when the link failed on the way.
    ops.push_back({"counted_erase_key", "at88sc102", 15, Unlock102,
                   [](At88FaultTest& t, bool& right) {
                       const int32_t sw = t.Verify(52, kKey2);
                       right = sw == 0x6FF0 && t.Memory()[160] == 0xFC;
                       return sw;
                   },
                   0});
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

// ---- rewriting the zones that codes and keys guard

// Every writable area takes new data over old after the code and the key
// its erase needs, presented in the same card session before the write.
TEST_F(At88Test, EveryWritableAreaIsRewrittenAfterItsCodeAndKey) {
    struct Case {
        uint32_t byte;
        uint8_t key_selector;  // 0: no key guards the area
        Bytes key;
    };
    const Case cases[] = {
        {4, 0, {}},        // issuer area (fuse contact high)
        {14, 0, {}},       // free area after the code
        {40, 22, kKey1},   // zone after the 6-byte key
        {154, 22, kKey1},  // its last word
        {162, 36, kKey2},  // counter area after the 4-byte key
        {180, 0, {}},      // free area at the end
    };
    for (const Case& c : cases) {
        SetMemory(c.byte, "12 34");
        Unlock();
        if (c.key_selector != 0) {
            ASSERT_EQ(Verify(c.key_selector, c.key), 0x9000) << c.byte;
        }
        const uint8_t data[] = {0xAB, 0xCD};
        EXPECT_EQ(ICC_write_bin(handle, static_cast<int32_t>(c.byte), 2, data), 0x9000) << c.byte;
        uint8_t back[2] = {};
        EXPECT_EQ(ICC_read_bin(handle, static_cast<int32_t>(c.byte), 2, back), 0x9000);
        EXPECT_EQ(Bytes(back, back + 2), Bytes(data, data + 2)) << c.byte;
        const Bytes m = Memory();
        EXPECT_EQ(Bytes(m.begin() + c.byte, m.begin() + c.byte + 2), Bytes(data, data + 2))
            << c.byte;
    }
}

// Without the key (or with a wrong one, whatever a right one left before)
// the erase is refused, and nothing is programmed over the old data.
TEST_F(At88Test, AnEraseTheCardRefusesLeavesTheOldData) {
    struct Case {
        uint32_t byte;
        uint8_t key_selector;
        Bytes right;
        Bytes wrong;  // empty: no key presented at all
    };
    const Case cases[] = {
        {40, 22, kKey1, {}},
        {40, 22, kKey1, {0x11, 0x22, 0x33, 0x44, 0x55, 0x67}},
        {162, 36, kKey2, {}},
        {162, 36, kKey2, {0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SetMemory(c.byte, "12 34");
        Unlock();
        if (!c.wrong.empty()) {
            ASSERT_EQ(Verify(c.key_selector, c.right), 0x9000) << c.byte;
            EXPECT_EQ(Verify(c.key_selector, c.wrong), 0x6581) << c.byte;
        }
        const uint8_t data[] = {0xAB, 0xCD};
        EXPECT_EQ(ICC_write_bin(handle, static_cast<int32_t>(c.byte), 2, data), 0x6581) << c.byte;
        EXPECT_EQ(Memory()[c.byte], 0x12) << c.byte;
        EXPECT_EQ(Memory()[c.byte + 1], 0x34) << c.byte;
    }
}

// A read between the key and the write does not undo the key: it goes on
// forward from the key.
TEST_F(At88Test, AReadBetweenKeyAndWriteKeepsTheKey) {
    SetMemory(40, "12 34");
    ASSERT_EQ(Verify(22, kKey1), 0x6581);  // the check needs the code first
    Unlock();
    ASSERT_EQ(Verify(22, kKey1), 0x9000);
    uint8_t back[2] = {};
    ASSERT_EQ(ICC_read_bin(handle, 30, 2, back), 0x9000);
    const uint8_t data[] = {0xAB, 0xCD};
    EXPECT_EQ(ICC_write_bin(handle, 40, 2, data), 0x9000);
    EXPECT_EQ(Memory()[40], 0xAB);
    // The write's read-back passed over the key zone again: a second
    // erasing write needs the key again.
    SetMemory(42, "12 34");
    Unlock();
    EXPECT_EQ(ICC_write_bin(handle, 42, 2, data), 0x6581);
    EXPECT_EQ(Memory()[42], 0x12);
}

// In a write of several words, a refused erase stops it at that word: the
// words before it hold the new data, that word and the rest the old.
TEST_F(At88Test, ARefusedEraseInsideAWriteStopsAtItsWord) {
    SetMemory(40, "FF FF 12 34 56 78");
    Unlock();
    const uint8_t data[] = {0xAB, 0xCD, 0xAB, 0xCD, 0xAB, 0xCD};
    EXPECT_EQ(ICC_write_bin(handle, 40, 6, data), 0x6581);
    const Bytes m = Memory();
    EXPECT_EQ(Bytes(m.begin() + 40, m.begin() + 46), Hex("AB CD 12 34 56 78"));
}

TEST_F(At88Sc1604Test, EveryZoneIsRewrittenAfterItsCodes) {
    struct Case {
        uint32_t byte;
        int zone;  // 0: no zone codes
    };
    const Case cases[] = {{4, 0}, {14, 0}, {30, 1}, {550, 2}, {1070, 3}, {1590, 4}, {2046, 4}};
    for (const Case& c : cases) {
        SetMemory(c.byte, "12 34");
        ASSERT_EQ(Verify(2, {0x12, 0x30}), 0x9000);
        if (c.zone != 0) {
            const auto write_code = static_cast<uint8_t>(2 * c.zone - 1);
            for (const uint8_t k : {write_code, static_cast<uint8_t>(write_code + 1)}) {
                ASSERT_EQ(Verify(static_cast<uint8_t>(16 * k + 2),
                                 {0x12, static_cast<uint8_t>(0x30 + k)}),
                          0x9000)
                    << c.byte;
            }
        }
        const uint8_t data[] = {0xAB, 0xCD};
        EXPECT_EQ(ICC_write_bin(handle, static_cast<int32_t>(c.byte), 2, data), 0x9000) << c.byte;
        const Bytes m = Memory();
        EXPECT_EQ(Bytes(m.begin() + c.byte, m.begin() + c.byte + 2), Bytes(data, data + 2))
            << c.byte;
    }
}

// Without a zone's erase code the zone takes zeros only: a byte that needs
// an erase stops the write there, the bytes before it hold the new data and
// nothing is programmed over the old. A wrong erase code is refused.
TEST_F(At88Sc1604Test, WithoutTheEraseCodeAWriteStopsAtTheFirstErase) {
    SetMemory(30, "FF FF 12 34");
    ASSERT_EQ(Verify(2, {0x12, 0x30}), 0x9000);
    ASSERT_EQ(Verify(18, {0x12, 0x31}), 0x9000);
    EXPECT_EQ(Verify(34, {0x12, 0x3F}), 0x63C7);
    const uint8_t data[] = {0xAB, 0xCD, 0xAB, 0xCD};
    EXPECT_EQ(ICC_write_bin(handle, 30, 4, data), 0x6581);
    const Bytes m = Memory();
    EXPECT_EQ(Bytes(m.begin() + 30, m.begin() + 34), Hex("AB CD 12 34"));
}

}  // namespace
}  // namespace divor::test
