// Two-wire EEPROM cards (types 8 and 19) through the exported functions,
// against the virtual reader's 24C16- and 24C64-class cards over a
// pseudo-terminal; detection of both and of the serial flash card; and how
// all three are brought back to idle after a failure or a reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "divor.h"
#include "fault_injector.h"
#include "memcard_fixture.h"
#include "reader_fixture.h"
#include "sim/card_image.h"
#include "sim/virtual_reader.h"

namespace divor::test {
namespace {

// Detection's answer-to-reset script.
const Bytes kScriptA =
    Hex("80FF00001C 070872425052624073 43 0708538150814081 4381 FA03025040 780102");

// A virtual reader with one memory card, and a handle on it.
class MemoryCardReader {
  public:
    explicit MemoryCardReader(const char* kind) : kind_(kind) {
        vr.Insert(sim::MakeCard(kind));
        path_ = vr.ServeSerial();
        handle = CT_open(path_.c_str(), 9600);
    }
    ~MemoryCardReader() {
        if (handle != -1) CT_close(handle);
        vr.Stop();
    }

    uint8_t Detect() {
        uint8_t type = 0;
        EXPECT_EQ(MEM_GetType(handle, &type), 0x9000);
        return type;
    }
    int32_t Read(uint32_t addr, uint32_t len, Bytes& out) {
        out.assign(len, 0);
        return ICC_read_bin(handle, static_cast<int32_t>(addr), static_cast<int32_t>(len),
                            out.data());
    }
    int32_t Write(uint32_t addr, const Bytes& data) {
        return ICC_write_bin(handle, static_cast<int32_t>(addr), static_cast<int32_t>(data.size()),
                             data.data());
    }
    // The card's memory as its image holds it.
    Bytes Memory(size_t size) {
        Bytes memory(size, 0);
        vr.WithCard([&](sim::Card* card) {
            const std::optional<sim::CardImage> image = sim::CardImage::Parse(card->SaveImage());
            if (image) image->CopySection("memory", memory);
        });
        return memory;
    }
    // A fresh card of the same kind holding `data` at `addr` (the rest
    // erased), detected as `type`.
    void Fresh(uint32_t size, uint32_t addr, const Bytes& data, uint8_t type) {
        std::unique_ptr<sim::Card> card = sim::MakeCard(kind_);
        ASSERT_TRUE(card->LoadImage(Image(size, addr, data))) << kind_;
        vr.Insert(std::move(card));
        ASSERT_EQ(Detect(), type);
    }
    // The port goes away and comes back, the card staying as it was; the
    // application closes its handle and opens the port again.
    void Reopen() {
        CT_close(handle);
        vr.Stop();
        path_ = vr.ServeSerial();
        handle = CT_open(path_.c_str(), 9600);
    }

    sim::VirtualReader vr;
    int32_t handle = -1;

  private:
    std::string Image(uint32_t size, uint32_t addr, const Bytes& data) const {
        return std::string("kind ") + kind_ + "\nsection memory " + std::to_string(size) + "\n" +
               ImageRows(addr, data);
    }

    std::string kind_;
    std::string path_;
};

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 37 + (i >> 8));
    return b;
}

// ---------------------------------------------------------------- detection

struct DetectCase {
    const char* kind;
    uint8_t answer;  // first bytes of the answer to reset: 00 or FF
    uint8_t type;
};
void PrintTo(const DetectCase& c, std::ostream* os) {
    *os << c.kind << " answering " << (c.answer == 0x00 ? "zeros" : "ones");
}

class DetectTwoWireAndFlash : public ::testing::TestWithParam<DetectCase> {};

TEST_P(DetectTwoWireAndFlash, GivesTheTypeFromTheProbes) {
    const DetectCase& c = GetParam();
    MemoryCardReader reader(c.kind);
    ASSERT_NE(reader.handle, -1);
    if (c.answer == 0x00) {
        reader.vr.SetHook([](std::span<const uint8_t> cmd) -> std::optional<sim::Reply> {
            if (Bytes(cmd.begin(), cmd.end()) != kScriptA) return std::nullopt;
            return sim::Reply::Status(0x9000, {0x00, 0x00, 0x00, 0x00});
        });
    }
    uint8_t type = 0;
    EXPECT_EQ(MEM_GetType(reader.handle, &type), 0x9000);
    EXPECT_EQ(type, c.type);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, DetectTwoWireAndFlash,
    ::testing::Values(DetectCase{"eeprom24c16", 0xFF, 8}, DetectCase{"eeprom24c16", 0x00, 8},
                      DetectCase{"eeprom24c64", 0xFF, 19}, DetectCase{"eeprom24c64", 0x00, 19},
                      DetectCase{"flash45db041", 0xFF, 20}, DetectCase{"flash45db041", 0x00, 20}),
    [](const auto& info) {
        return std::string(info.param.kind) + (info.param.answer == 0x00 ? "_zeros" : "_ones");
    });

// ------------------------------------------------- both chips, same behaviour

struct Chip {
    const char* kind;
    uint8_t type;
    uint32_t capacity;
    int32_t sw_write_bad_length;
};
void PrintTo(const Chip& c, std::ostream* os) {
    *os << c.kind;
}

const Chip k24C16{"eeprom24c16", 8, 2048, 0x6A86};
const Chip k24C64{"eeprom24c64", 19, 8192, 0x6A84};

class TwoWireCard : public ::testing::TestWithParam<Chip> {
  protected:
    void SetUp() override {
        ASSERT_NE(reader.handle, -1);
        ASSERT_EQ(reader.Detect(), GetParam().type);
    }
    const Chip& chip() const { return GetParam(); }

    MemoryCardReader reader{GetParam().kind};
};

TEST_P(TwoWireCard, WholeMemoryRoundTrip) {
    const Bytes data = Pattern(chip().capacity, 0x5A);
    ASSERT_EQ(reader.Write(0, data), 0x9000);
    EXPECT_EQ(reader.Memory(chip().capacity), data);
    Bytes back;
    ASSERT_EQ(reader.Read(0, chip().capacity, back), 0x9000);
    EXPECT_EQ(back, data);
}

TEST_P(TwoWireCard, WritesAtSegmentAndPageEdgesTouchOnlyTheirBytes) {
    struct Range {
        uint32_t addr;
        uint32_t len;
    };
    const Range ranges[] = {
        {6, 3}, {0x1FC, 8}, {0x104, 20}, {0x0F8, 17}, {7, 1}, {0x7F8, 8}, {chip().capacity - 1, 1}};
    Bytes expected(chip().capacity, 0xFF);
    uint8_t seed = 1;
    for (const Range& r : ranges) {
        const Bytes data = Pattern(r.len, seed++);
        ASSERT_EQ(reader.Write(r.addr, data), 0x9000) << "at " << r.addr;
        std::copy(data.begin(), data.end(), expected.begin() + r.addr);
        Bytes back;
        ASSERT_EQ(reader.Read(r.addr, r.len, back), 0x9000) << "at " << r.addr;
        EXPECT_EQ(back, data) << "at " << r.addr;
    }
    EXPECT_EQ(reader.Memory(chip().capacity), expected);
}

TEST_P(TwoWireCard, ChecksArgumentsBeforeTouchingTheCard) {
    const uint32_t cap = chip().capacity;
    struct Case {
        uint32_t addr;
        uint32_t len;
        int32_t read_sw;
        int32_t write_sw;
    };
    const Case cases[] = {
        {cap - 1, 1, 0x9000, 0x9000},
        {cap, 1, 0x6B00, 0x6B00},
        {cap + 1000, 0, 0x6B00, 0x6B00},
        {0, cap + 1, 0x6A86, chip().sw_write_bad_length},
        {0, 0, 0x6A86, chip().sw_write_bad_length},
        {cap - 48, 100, 0x6282, 0x6282},
        {cap - 1, 2, 0x6282, 0x6282},
    };
    for (const Case& c : cases) {
        reader.vr.ClearTrace();
        Bytes buf(c.len == 0 ? 1 : std::min<uint32_t>(c.len, cap + 1), 0x42);
        EXPECT_EQ(ICC_read_bin(reader.handle, static_cast<int32_t>(c.addr),
                               static_cast<int32_t>(c.len), buf.data()),
                  c.read_sw)
            << c.addr << "+" << c.len;
        EXPECT_EQ(ICC_write_bin(reader.handle, static_cast<int32_t>(c.addr),
                                static_cast<int32_t>(c.len), buf.data()),
                  c.write_sw)
            << c.addr << "+" << c.len;
        if (c.read_sw != 0x9000) {
            EXPECT_TRUE(reader.vr.Commands().empty());
        }
    }
}

TEST_P(TwoWireCard, ResetAnswersTheFirstFourMemoryBytes) {
    ASSERT_EQ(reader.Write(0, Hex("A1B2C3D4E5")), 0x9000);
    uint8_t len = 0;
    uint8_t atr[4] = {};
    ASSERT_EQ(MEM_Reset(reader.handle, &len, atr), 0x9000);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(Bytes(atr, atr + 4), Hex("A1B2C3D4"));
}

TEST_P(TwoWireCard, NoAcknowledgeToTheDataCommandFailsTheWrite) {
    // The data command's acknowledge answered high: nothing is verified.
    reader.vr.SetHook([](std::span<const uint8_t> cmd) -> std::optional<sim::Reply> {
        if (cmd.size() > 10 && cmd[5] == 0x3A) return sim::Reply::Status(0x9000, {0xFF});
        return std::nullopt;
    });
    EXPECT_EQ(reader.Write(16, Hex("0102")), 0x6FF0);
}

INSTANTIATE_TEST_SUITE_P(Chips, TwoWireCard, ::testing::Values(k24C16, k24C64),
                         [](const auto& info) { return std::string(info.param.kind); });

// ------------------------------------------- where the two drivers differ

// A reply for the commands whose header and length byte are `head` (the
// first five bytes), nothing for the others.
sim::CommandHook AnswerFor(Bytes head, Bytes answer) {
    return [head, answer](std::span<const uint8_t> cmd) -> std::optional<sim::Reply> {
        if (cmd.size() < head.size() || !std::equal(head.begin(), head.end(), cmd.begin())) {
            return std::nullopt;
        }
        return sim::Reply::Status(0x9000, answer);
    };
}

struct FailureCase {
    const char* name;
    Chip chip;
    Bytes head;    // the command answered wrongly
    Bytes answer;  // its answer
    uint32_t len;  // read length from address 0
    int32_t sw;
};
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class TwoWireFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(TwoWireFailure, GivesTheChipsStatus) {
    const FailureCase& c = GetParam();
    MemoryCardReader reader(c.chip.kind);
    ASSERT_EQ(reader.Detect(), c.chip.type);
    reader.vr.SetHook(AnswerFor(c.head, c.answer));
    Bytes back;
    EXPECT_EQ(reader.Read(0, c.len, back), c.sw);
}

const Bytes kChunk = Hex("80FF000063");
const Bytes kLast8 = Hex("80FF000065");
const Bytes kLast5 = Hex("80FF000041");
const Bytes kSeven = Hex("01020304050607");

INSTANTIATE_TEST_SUITE_P(
    Statuses, TwoWireFailure,
    ::testing::Values(
        FailureCase{"select_not_acked_8", k24C16, Hex("80FF00003B"), {0xFF}, 4, 0x6FF0},
        FailureCase{"select_not_acked_19", k24C64, Hex("80FF000048"), {0xFF}, 4, 0x6200},
        FailureCase{"no_address_answer_19", k24C64, Hex("80FF000048"), {}, 4, 0x6FF0},
        FailureCase{"short_middle_whole_8", k24C16, kChunk, kSeven, 16, 0x6FF0},
        FailureCase{"short_middle_partial_8", k24C16, kChunk, kSeven, 13, 0x6281},
        FailureCase{"short_middle_partial_19", k24C64, kChunk, kSeven, 13, 0x6FF0},
        FailureCase{"short_last_8", k24C16, kLast8, kSeven, 8, 0x6281},
        FailureCase{"short_last_19", k24C64, kLast8, kSeven, 8, 0x6FF0},
        FailureCase{"short_last5_8", k24C16, kLast5, Hex("01"), 5, 0x6281}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TwoWireWrite, ReadBackThatDiffersGives6581) {
    MemoryCardReader reader("eeprom24c16");
    ASSERT_EQ(reader.Detect(), 8);
    // The one-byte read-back chunk answers a byte the card never held.
    reader.vr.SetHook(AnswerFor(Hex("80FF000011"), {0x00}));
    EXPECT_EQ(reader.Write(3, Hex("7E")), 0x6581);
}

// ------------------------------------------------------ script templates

std::vector<Bytes> CommandsOf(MemoryCardReader& reader) {
    return reader.vr.Commands();
}

// The two-wire recovery: ten passes of SCL low, SDA released, SCL high, a
// start and a stop, then the longest write cycle (10 ms). It runs after a
// failed operation and before the first one on a card whose state is not
// known; after detection the card is idle, so none of the operations below
// starts with it.
const Bytes kBusRecovery = Hex("80FF00000D 4C05 4062504252 0001CA 780102");

// Acknowledge polling after a data command, for the write select `s` (as it
// goes into the script): seven times start, select, acknowledge, stop, 2 ms.
Bytes WritePoll(uint8_t s) {
    Bytes poll = Hex("80FF0000DC");
    auto append = [&poll](const Bytes& b) { poll.insert(poll.end(), b.begin(), b.end()); };
    for (int i = 0; i < 7; ++i) {
        append(Hex("030452504240 3A04125040"));
        append({s});
        append(Hex("0102625038010201024072 0203425052 0001C2"));
    }
    append(Hex("780102"));
    return poll;
}

TEST(TwoWireScripts, Type8ReadAndWriteTemplates) {
    MemoryCardReader reader("eeprom24c16");
    ASSERT_EQ(reader.Detect(), 8);

    // 13 bytes at 0x1FC: address command (select 0xA2, word 0xFC, select
    // 0xA3), one middle chunk, a last chunk of 5.
    reader.vr.ClearTrace();
    Bytes back;
    ASSERT_EQ(reader.Read(0x1FC, 13, back), 0x9000);
    const Bytes receive = Hex("3A0350024004057242504062");
    Bytes chunk = Hex("80FF000063");
    for (int i = 0; i < 8; ++i) chunk.insert(chunk.end(), receive.begin(), receive.end());
    chunk.insert(chunk.end(), {0x78, 0x01, 0x02});
    Bytes last5 = Hex("80FF000041");
    for (int i = 0; i < 4; ++i) last5.insert(last5.end(), receive.begin(), receive.end());
    const Bytes final_group = Hex("3A03500240060772525040425052 780102");
    last5.insert(last5.end(), final_group.begin(), final_group.end());
    EXPECT_EQ(CommandsOf(reader),
              (std::vector<Bytes>{Hex("80FF00003B 01027072030452504240"
                                      "3A0412504045 0102625038010201024072"
                                      "3A041250403F 030462504072"
                                      "030452504240 3A04125040C5 0203625040 780102"),
                                  chunk, last5}));

    // 8 bytes at 0x1FC: 4 bytes with select 0xA2 / word 0xFC, then 4 with
    // select 0xA4 / word 0x00, each awaited and read back.
    reader.vr.ClearTrace();
    ASSERT_EQ(reader.Write(0x1FC, Hex("1122334455667788")), 0x9000);
    const std::vector<Bytes> cmds = CommandsOf(reader);
    ASSERT_EQ(cmds.size(), 10u);  // per segment W1, W2, poll, A, B
    EXPECT_EQ(cmds[0], Hex("80FF00002A 01027072030452504240 3A0412504045"
                           "0102625038010201024072 3A041250403F 030462504072 780102"));
    EXPECT_EQ(cmds[1], Hex("80FF000038"
                           "3A0412504088 030462504072 3A0412504044 030462504072"
                           "3A04125040CC 030462504072"
                           "3A0412504022 010262 50B80102 0405 4072425052"));
    EXPECT_EQ(cmds[2], WritePoll(0x45));
    EXPECT_EQ(cmds[5][0x14], 0x25);  // select 0xA4
    EXPECT_EQ(cmds[5][0x25], 0x00);  // word address 0x00
    EXPECT_EQ(cmds[7], WritePoll(0x25));
}

TEST(TwoWireScripts, Type8ResetTemplates) {
    MemoryCardReader reader("eeprom24c16");
    ASSERT_EQ(reader.Detect(), 8);
    // Register 52 reads FF, so that the reset's write shows bit 1 cleared
    // (detection's own writes clear it already).
    reader.vr.SetHook([](std::span<const uint8_t> cmd) -> std::optional<sim::Reply> {
        if (Bytes(cmd.begin(), cmd.end()) != Hex("8017520001")) return std::nullopt;
        return sim::Reply::Status(0x9000, {0xFF});
    });
    uint8_t len = 0;
    uint8_t atr[4] = {};
    reader.vr.ClearTrace();
    ASSERT_EQ(MEM_Reset(reader.handle, &len, atr), 0x9000);
    const std::vector<Bytes> cmds = CommandsOf(reader);
    ASSERT_GE(cmds.size(), 5u);
    const std::vector<Bytes> tail(cmds.end() - 5, cmds.end());
    EXPECT_EQ(tail[0], Hex("8017520001"));
    EXPECT_EQ(tail[1], Hex("8017520001 FD"));
    EXPECT_EQ(tail[2], Hex("80FF000007 01027141 780102"));
    EXPECT_EQ(tail[3], Hex("80FF000046 0102707204055042524240 3A0412504005"
                           "0102625038010201024072 3A0412504000 0102625038010201024072"
                           "030452504240 3A0412504085 01026250380102000140 780102"));
    const Bytes receive = Hex("3A0350024004057242504062");
    Bytes r2 = Hex("80FF00003A 000162");
    for (int i = 0; i < 3; ++i) r2.insert(r2.end(), receive.begin(), receive.end());
    const Bytes final_group = Hex("3A03500240030472525040020342 5052 780102");
    r2.insert(r2.end(), final_group.begin(), final_group.end());
    EXPECT_EQ(tail[4], r2);
}

TEST(TwoWireScripts, Type19Templates) {
    MemoryCardReader reader("eeprom24c64");
    ASSERT_EQ(reader.Detect(), 19);

    // The last 5 bytes: address 0x1FFB, then B(5) with Lc 0x41.
    reader.vr.ClearTrace();
    Bytes back;
    ASSERT_EQ(reader.Read(0x1FFB, 5, back), 0x9000);
    std::vector<Bytes> cmds = CommandsOf(reader);
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], Hex("80FF000048 01027072030452504240 3A0412504005"
                           "020362505238010201024072 3A04125040F8 030462504072"
                           "3A04125040DF 030462504072 030452504240 3A0412504085"
                           "0203625040 780102"));
    EXPECT_EQ(cmds[1].size(), 5u + 0x41);

    // 20 bytes at 0x0104: segments of 4, 8, 8; the last data command has
    // Lc 0x6B and the two-wire write tail of this chip.
    reader.vr.ClearTrace();
    ASSERT_EQ(reader.Write(0x0104, Pattern(20, 9)), 0x9000);
    cmds = CommandsOf(reader);
    ASSERT_EQ(cmds.size(), 15u);  // per segment: W1, W2, poll, A, B
    EXPECT_EQ(cmds[0], Hex("80FF000036 01027072030452504240 3A0412504005"
                           "0102625038010201024072 3A0412504080 030462504072"
                           "3A0412504020 030462504072 780102"));
    EXPECT_EQ(cmds[1][4], 12 * 4 + 11);
    EXPECT_EQ(cmds[2], WritePoll(0x05));
    EXPECT_EQ(cmds[11][4], 0x6B);
    const Bytes tail = Hex("010262503801020405407242505278 0102");
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), cmds[11].end() - 17));

    // Reset: register set as detection sets it, R3 with one acknowledge.
    const uint8_t v0 = reader.vr.Register(0x5200);
    const auto v = static_cast<uint8_t>((v0 & 0x7C) | 0x81);  // after detection in the reset
    uint8_t len = 0;
    uint8_t atr[4] = {};
    reader.vr.ClearTrace();
    ASSERT_EQ(MEM_Reset(reader.handle, &len, atr), 0x9000);
    cmds = CommandsOf(reader);
    ASSERT_GE(cmds.size(), 5u);
    const std::vector<Bytes> reset(cmds.end() - 5, cmds.end());
    ASSERT_EQ(reset[1].size(), 6u);
    EXPECT_EQ(reset[1][5], (v & 0x7C) | 0x01);
    EXPECT_EQ(reset[3], Hex("80FF000045 050672425052 4240 3A0412504005"
                            "0102625038010201024072 3A0412504000 030462504072"
                            "3A0412504000 030462504072 030452504240 3A0412504085"
                            "0203625040 780102"));
    EXPECT_EQ(reset[4].size(), 5u + 0x37);
}

TEST(TwoWireReset, Type19WithoutARegisterByteLeavesTheRegisterAlone) {
    MemoryCardReader reader("eeprom24c64");
    ASSERT_EQ(reader.Detect(), 19);
    ASSERT_EQ(reader.Write(0, Hex("CAFEF00D")), 0x9000);
    reader.vr.SetHook(AnswerFor(Hex("8017520001"), {}));
    reader.vr.ClearTrace();
    uint8_t len = 0;
    uint8_t atr[4] = {};
    ASSERT_EQ(MEM_Reset(reader.handle, &len, atr), 0x9000);
    EXPECT_EQ(Bytes(atr, atr + 4), Hex("CAFEF00D"));
    for (const Bytes& cmd : CommandsOf(reader)) {
        EXPECT_FALSE(cmd.size() == 6 && cmd[2] == 0x52 && cmd[3] == 0x00) << "register written";
    }
}

// ------------------------------------------------- recovery after a failure

// Bytes whose top bit is 0: a card left sending one of them pulls SDA low
// from its first bit on, so that no start condition of the next command
// gets through. (After a 1 the start would end the read by itself.)
Bytes HeldLow(size_t n, uint8_t seed) {
    Bytes b = Pattern(n, seed);
    for (uint8_t& x : b) x &= 0x7F;
    return b;
}

// A read of 45 bytes at 0x1F6: the address command, five middle chunks and a
// last chunk of five, across a block edge of the 24C16 class.
constexpr uint32_t kFaultAddr = 0x1F6;
const Bytes kFaultData = HeldLow(45, 0x3C);

struct FaultCase {
    Chip chip;
    LinkFault fault;
};
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.chip.kind << ", exchange " << NameOf(c.fault);
}

class TwoWireFault : public ::testing::TestWithParam<FaultCase> {
  protected:
    void SetUp() override { ASSERT_NE(reader.handle, -1); }
    const Chip& chip() const { return GetParam().chip; }
    void Fresh() { reader.Fresh(chip().capacity, kFaultAddr, kFaultData, chip().type); }
    // What the read answers with exchange `at` faulted: a lost link ends it
    // with 0xFFFF; an answer one byte short gives the chip's status for
    // that step.
    int32_t Expected(size_t at) const {
        if (GetParam().fault != LinkFault::kCutShort) return 0xFFFF;
        if (at == 0 || chip().type == 19) return 0x6FF0;
        return 0x6281;
    }

    MemoryCardReader reader{GetParam().chip.kind};
};

// Whatever exchange of a read fails, the card may be left sending the
// bytes it was asked for (holding SDA low for its 0 bits, so that no start
// gets through): the next read must still get the right bytes.
TEST_P(TwoWireFault, AFailedReadLeavesTheNextReadRight) {
    FaultInjector faults(reader.vr);
    ASSERT_NO_FATAL_FAILURE(Fresh());
    faults.Count();
    Bytes back;
    ASSERT_EQ(reader.Read(kFaultAddr, 45, back), 0x9000);
    ASSERT_EQ(back, kFaultData);
    const size_t exchanges = faults.Seen();
    ASSERT_EQ(exchanges, 7u);

    for (size_t at = 0; at < exchanges; ++at) {
        SCOPED_TRACE("fault at exchange " + std::to_string(at));
        ASSERT_NO_FATAL_FAILURE(Fresh());
        faults.Arm(at, GetParam().fault);
        EXPECT_EQ(reader.Read(kFaultAddr, 45, back), Expected(at));
        faults.Disarm();
        ASSERT_EQ(reader.Read(kFaultAddr, 45, back), 0x9000);
        EXPECT_EQ(back, kFaultData);
    }
}

// The same for a write of two segments (2 and 8 bytes): a failed exchange
// may leave the card taking bytes or in a write cycle the next read would
// find it busy in. The write reports 0x9000 only when the memory holds the
// data, and the read after it answers what the memory holds.
TEST_P(TwoWireFault, AFailedWriteLeavesTheNextReadRight) {
    FaultInjector faults(reader.vr);
    const Bytes data = HeldLow(10, 0x81);
    constexpr uint32_t kAt = 0x1FE;
    ASSERT_NO_FATAL_FAILURE(Fresh());
    faults.Count();
    ASSERT_EQ(reader.Write(kAt, data), 0x9000);
    const size_t exchanges = faults.Seen();
    ASSERT_EQ(exchanges, 10u);  // per segment W1, W2, poll, A, B

    for (size_t at = 0; at < exchanges; ++at) {
        SCOPED_TRACE("fault at exchange " + std::to_string(at));
        ASSERT_NO_FATAL_FAILURE(Fresh());
        faults.Arm(at, GetParam().fault);
        const int32_t sw = reader.Write(kAt, data);
        faults.Disarm();
        EXPECT_NE(sw, 0x9000);
        const Bytes memory = reader.Memory(chip().capacity);
        const Bytes held(memory.begin() + kAt, memory.begin() + kAt + data.size());
        Bytes back;
        ASSERT_EQ(reader.Read(kAt, static_cast<uint32_t>(data.size()), back), 0x9000);
        EXPECT_EQ(back, held);
    }
}

// A reset reads the first four bytes as the answer to reset, in two
// scripts: with one of its exchanges faulted the card may be left sending
// them. A reset that fails keeps the type (the read after it must be right)
// or, where its second detection did not know the card, names none (the
// read then answers 0x6FF0 without traffic, and a detection finds it again).
TEST_P(TwoWireFault, AFailedResetLeavesTheNextReadRight) {
    FaultInjector faults(reader.vr);
    const Bytes head = HeldLow(16, 0x05);
    ASSERT_NO_FATAL_FAILURE(reader.Fresh(chip().capacity, 0, head, chip().type));
    faults.Count();
    uint8_t len = 0;
    uint8_t atr[4] = {};
    ASSERT_EQ(MEM_Reset(reader.handle, &len, atr), 0x9000);
    const size_t exchanges = faults.Seen();

    for (size_t at = 0; at < exchanges; ++at) {
        SCOPED_TRACE("fault at exchange " + std::to_string(at) + " of " +
                     std::to_string(exchanges));
        ASSERT_NO_FATAL_FAILURE(reader.Fresh(chip().capacity, 0, head, chip().type));
        faults.Arm(at, GetParam().fault);
        const int32_t sw = MEM_Reset(reader.handle, &len, atr);
        faults.Disarm();
        if (sw == 0x9000) {
            EXPECT_EQ(Bytes(atr, atr + 4), Bytes(head.begin(), head.begin() + 4));
        }
        Bytes back;
        const int32_t next = reader.Read(0, 16, back);
        if (next != 0x9000) {
            EXPECT_EQ(next, 0x6FF0);
            EXPECT_NE(sw, 0x9000);
            ASSERT_EQ(reader.Detect(), chip().type);
            ASSERT_EQ(reader.Read(0, 16, back), 0x9000);
        }
        EXPECT_EQ(back, head);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, TwoWireFault,
                         ::testing::Values(FaultCase{k24C16, LinkFault::kCutShort},
                                           FaultCase{k24C64, LinkFault::kCutShort},
                                           FaultCase{k24C16, LinkFault::kDamaged},
                                           FaultCase{k24C64, LinkFault::kDamaged},
                                           FaultCase{k24C16, LinkFault::kLost},
                                           FaultCase{k24C64, LinkFault::kLost}),
                         [](const auto& info) {
                             return std::string(info.param.chip.kind) + "_" +
                                    NameOf(info.param.fault);
                         });

// ------------------------------------- the write cycle's acknowledge polling

// The poll after a data command: seven times start, write select,
// acknowledge sampled, stop, 2 ms.
bool IsWritePoll(std::span<const uint8_t> cmd) {
    return cmd.size() == 5 + 0xDC && cmd[4] == 0xDC && cmd[1] == 0xFF;
}

struct PollCase {
    const char* name;
    Bytes acks;        // the poll's answer: one sample per poll, 00 = acknowledged
    bool time_passes;  // the card lives through the polls' 14 ms
    int32_t sw;        // the write's status
};
void PrintTo(const PollCase& c, std::ostream* os) {
    *os << c.name;
}

class TwoWirePoll : public ::testing::TestWithParam<std::tuple<Chip, PollCase>> {};

// The write cycle is over when the chip acknowledges its select again, and
// only then is the segment read back. A chip that never does within the
// polling has not shown its write done: the write fails, whatever a read
// would show, and no read-back goes to a chip that may still be busy.
TEST_P(TwoWirePoll, TheAcknowledgeDecides) {
    const auto& [chip, c] = GetParam();
    MemoryCardReader reader(chip.kind);
    ASSERT_EQ(reader.Detect(), chip.type);
    sim::VirtualReader& vr = reader.vr;
    reader.vr.SetHook([&vr, c](std::span<const uint8_t> cmd) -> std::optional<sim::Reply> {
        if (!IsWritePoll(cmd)) return std::nullopt;
        // The chip in its write cycle takes nothing from the bus, so
        // the polls' conditions change nothing on it; only their time counts.
        if (c.time_passes) {
            vr.WithCard([](sim::Card* card) { card->Elapse(14000); });
        }
        return sim::Reply::Status(0x9000, c.acks);
    });
    reader.vr.ClearTrace();
    const Bytes data = Hex("5AA5C33C");
    EXPECT_EQ(reader.Write(0x40, data), c.sw);
    const std::vector<Bytes> cmds = CommandsOf(reader);
    ASSERT_GE(cmds.size(), 3u);
    ASSERT_TRUE(IsWritePoll(cmds[2]));
    if (c.sw == 0x9000) {
        EXPECT_EQ(cmds.size(), 5u);  // the read-back: A, B
    } else {
        // Nothing after the poll but the recovery, whose wait lets the
        // cycle run out; the next read finds what the card holds.
        EXPECT_EQ(cmds.size(), 4u);
        EXPECT_EQ(cmds.back(), kBusRecovery);
    }
    reader.vr.SetHook(nullptr);
    const Bytes memory = reader.Memory(chip.capacity);
    Bytes back;
    ASSERT_EQ(reader.Read(0x40, 4, back), 0x9000);
    EXPECT_EQ(back, Bytes(memory.begin() + 0x40, memory.begin() + 0x44));
    if (c.sw == 0x9000) {
        EXPECT_EQ(back, data);
    }
}

const Bytes kNoAck = Hex("FFFFFFFFFFFFFF");

INSTANTIATE_TEST_SUITE_P(
    Answers, TwoWirePoll,
    ::testing::Combine(::testing::Values(k24C16, k24C64),
                       ::testing::Values(
                           // The chip is still in its write cycle at every poll, as one
                           // slower than the polling would be.
                           PollCase{"busy_throughout", kNoAck, false, 0x6FF0},
                           // Time passes, but the chip never takes its select again.
                           PollCase{"never_acknowledges", kNoAck, true, 0x6FF0},
                           PollCase{"acknowledges_at_the_last_poll", Hex("FFFFFFFFFFFF00"), true,
                                    0x9000},
                           PollCase{"acknowledges_at_once", Hex("00000000000000"), true, 0x9000},
                           PollCase{"answer_one_short", Hex("000000000000"), true, 0x6FF0})),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).kind) + "_" + std::get<1>(info.param).name;
    });

// ---------------------------------------------- a card of unknown state

struct UnknownCase {
    const char* kind;
    uint8_t type;
    uint32_t size;
    Bytes recovery;  // the family's recovery script
};
void PrintTo(const UnknownCase& c, std::ostream* os) {
    *os << c.kind;
}

const Bytes kFlashRecovery = Hex("80FF000006 000155 780107");

class UnknownCardState : public ::testing::TestWithParam<UnknownCase> {};

// MEM_SetType says nothing of the card's state (after detection has set up
// the reader's contacts): the first operation after it starts with the
// family's recovery, the next ones do not.
TEST_P(UnknownCardState, TheFirstOperationAfterSetTypeRecovers) {
    const UnknownCase& c = GetParam();
    MemoryCardReader reader(c.kind);
    ASSERT_EQ(reader.Detect(), c.type);
    ASSERT_EQ(MEM_SetType(reader.handle, c.type), 0x9000);
    Bytes back;
    reader.vr.ClearTrace();
    ASSERT_EQ(reader.Read(0, 20, back), 0x9000);
    std::vector<Bytes> cmds = CommandsOf(reader);
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds[0], c.recovery);
    reader.vr.ClearTrace();
    ASSERT_EQ(reader.Read(0, 20, back), 0x9000);
    cmds = CommandsOf(reader);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), c.recovery), 0);
}

// The port closes while the card is in the middle of a read, with the card
// sending the bytes it was asked for; the application opens the port again
// and names the type. Whichever exchange the port closed after, the first
// read answers the right bytes.
TEST_P(UnknownCardState, AReopenAfterAPortClosedMidReadReadsRight) {
    const UnknownCase& c = GetParam();
    MemoryCardReader reader(c.kind);
    ASSERT_NE(reader.handle, -1);
    const Bytes data = HeldLow(200, 0x17);
    constexpr uint32_t kAt = 0x30;
    FaultInjector faults(reader.vr);
    ASSERT_NO_FATAL_FAILURE(reader.Fresh(c.size, kAt, data, c.type));
    faults.Count();
    Bytes back;
    ASSERT_EQ(reader.Read(kAt, 200, back), 0x9000);
    const size_t exchanges = faults.Seen();

    for (size_t at = 0; at < exchanges; ++at) {
        SCOPED_TRACE("port closed at exchange " + std::to_string(at) + " of " +
                     std::to_string(exchanges));
        ASSERT_NO_FATAL_FAILURE(reader.Fresh(c.size, kAt, data, c.type));
        faults.Arm(at, LinkFault::kDamaged);  // the card runs it, the answer is lost
        EXPECT_EQ(reader.Read(kAt, 200, back), 0xFFFF);
        faults.Disarm();
        reader.Reopen();
        ASSERT_NE(reader.handle, -1);
        ASSERT_EQ(MEM_SetType(reader.handle, c.type), 0x9000);
        back.assign(200, 0);
        ASSERT_EQ(reader.Read(kAt, 200, back), 0x9000);
        EXPECT_EQ(back, data);
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, UnknownCardState,
                         ::testing::Values(UnknownCase{"eeprom24c16", 8, 2048, kBusRecovery},
                                           UnknownCase{"eeprom24c64", 19, 8192, kBusRecovery},
                                           UnknownCase{"flash45db041", 20, 540672, kFlashRecovery}),
                         [](const auto& info) { return std::string(info.param.kind); });

}  // namespace
}  // namespace divor::test
