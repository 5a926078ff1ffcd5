// Type 10 (SLE4442-class) through the exported functions, against the
// virtual reader's card model.
#include <algorithm>
#include <cstdio>
#include <numeric>

#include "fault_injector.h"
#include "memcard_fixture.h"
#include "reader/trace.h"

namespace divor::test {
namespace {

// The scripts of the type 10 driver as the card's data sheet has them.
Bytes Entry(uint8_t c, uint8_t a, uint8_t d) {
    return Hex("80 FF 00 00 21 04 05 72 50 52 42 40 3A 04 12 50 40") + B(c) +
           Hex("3A 04 12 50 40") + B(a) + Hex("3A 04 12 50 40") + B(d) +
           Hex("02 03 42 50 52 78 01 02");
}
const Bytes kReadStart = Hex("80 FF 00 00 0A 04 05 72 50 52 42 40 78 01 02");
const Bytes kReadOne = Hex("80 FF 00 00 0B 00 01 62 3A 03 02 50 40 78 01 02");
const Bytes kSampleGroup = Hex("FD 06 02 50 40 02 50 40");
const Bytes kRead96 = Hex("80 FF 00 00 66 00 01 62") + Repeat(kSampleGroup, 12) + Hex("78 01 02");
const Bytes kPulseGroup = Hex("FF 08 50 40 50 40 50 40 50 40");
const Bytes kProcessing =
    Hex("80 FF 00 00 1F 02 03 72 40 42") + Repeat(kPulseGroup, 2) + Hex("00 01 52 78 01 02");
Bytes ByteWrite(uint8_t a, uint8_t d) {
    return Hex("80 FF 00 00 3B 04 05 72 52 50 42 40 3A 04 12 50 40 38 3A 04 12 50 40") + B(a) +
           Hex("3A 04 12 50 40") + B(d) + Hex("05 06 42 50 52 40 42 62 38 01 02") +
           Repeat(kPulseGroup, 2) + Hex("78 01 02");
}
const Bytes kOnePulse = Hex("80 FF 00 00 07 01 02 50 40 78 01 02");
const Bytes kProtectionRead =
    Hex("80 FF 00 00 11 06 07 72 42 50 52 42 40 62 FA 03 02 50 40 78 01 02");
std::vector<Bytes> ReadSecurity() {
    return {Entry(0x31, 0, 0), kReadStart, kReadOne, kReadOne, kReadOne, kReadOne, kOnePulse};
}
// The pulses that run out whatever the card may still be doing: the whole
// main memory put out and one pulse more (1024 + 1024 + 1).
const Bytes kToIdle = Hex("80 FF 00 00 A7") + Repeat(kPulseGroup, 16) + Hex("01 02 50 40 78 01 02");

const uint8_t kDefaultCode[3] = {0xFF, 0xFF, 0xFF};

class MemSle4442Test : public MemCardTest {
  protected:
    MemSle4442Test() : MemCardTest("sle4442") {}
    // Detection resets the card, so every test starts from an idle card and
    // sees only its own operation's scripts (MEM_SetType instead leaves the
    // card's state unknown: see FirstOperationAfterSetTypeClocksTheCardToIdle).
    void SetUp() override {
        MemCardTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(Detect(10));
    }
    void TearDown() override {
        SetTraceSink(nullptr, nullptr);
        MemCardTest::TearDown();
    }
    int32_t Verify(const uint8_t (&code)[3]) {
        uint8_t c[3] = {code[0], code[1], code[2]};
        return ICC_verify(handle, 3, c);
    }
    void Unlock() { ASSERT_EQ(Verify(kDefaultCode), 0x9000); }
    uint8_t Counter() { return ImageSection("security").at(0); }
    Bytes Memory() { return ImageSection("memory"); }
    void SetSecurity(const std::string& row) {
        LoadImage("kind sle4442\nsection security 4\n0000: " + row + "\n");
    }
};

// ---- the scripts, byte for byte

TEST_F(MemSle4442Test, ReadWholeMemorySendsEntryStartTwoChunksRemainderAndOnePulse) {
    ClearCommands();
    uint8_t buf[256];
    ASSERT_EQ(ICC_read_bin(handle, 0, 256, buf), 0x9000);
    const Bytes read64 = Hex("80 FF 00 00 46 00 01 62") + Repeat(kSampleGroup, 8) + Hex("78 01 02");
    EXPECT_EQ(Commands(), (std::vector<Bytes>{Entry(0x30, 0, 0), kReadStart, kRead96, kRead96,
                                              read64, kOnePulse}));
}

TEST_F(MemSle4442Test, ShortReadsSendOneRemainderGroupAndClockToTheEnd) {
    ClearCommands();
    uint8_t buf[6];
    ASSERT_EQ(ICC_read_bin(handle, 250, 6, buf), 0x9000);
    EXPECT_EQ(Commands(),
              (std::vector<Bytes>{Entry(0x30, 250, 0), kReadStart,
                                  Hex("80 FF 00 00 0E 00 01 62 BD 06 02 50 40 02 50 40 78 01 02"),
                                  kOnePulse}));

    // One byte at 0 leaves 2041 pulses: 1024, 512, 256, 128 and exactly 121.
    ClearCommands();
    ASSERT_EQ(ICC_read_bin(handle, 0, 1, buf), 0x9000);
    const Bytes close = Hex("78 01 02");
    EXPECT_EQ(Commands(),
              (std::vector<Bytes>{
                  Entry(0x30, 0, 0),
                  kReadStart,
                  Hex("80 FF 00 00 0E 00 01 62 1D 06 02 50 40 02 50 40 78 01 02"),
                  Hex("80 FF 00 00 53") + Repeat(kPulseGroup, 8) + close,
                  Hex("80 FF 00 00 2B") + Repeat(kPulseGroup, 4) + close,
                  Hex("80 FF 00 00 17") + Repeat(kPulseGroup, 2) + close,
                  Hex("80 FF 00 00 0D") + kPulseGroup + close,
                  Hex("80 FF 00 00 11 EF 08 50 40 50 40 50 40 50 40 01 02 50 40 78 01 02"),
              }));
}

// After MEM_SetType the library cannot know what an earlier user of the
// reader left the card doing: the first operation clocks the card to idle
// before its own scripts, the ones after it do not.
TEST_F(MemSle4442Test, FirstOperationAfterSetTypeClocksTheCardToIdle) {
    ASSERT_EQ(MEM_SetType(handle, 10), 0x9000);
    ClearCommands();
    uint8_t buf[1];
    ASSERT_EQ(ICC_read_bin(handle, 255, 1, buf), 0x9000);
    const Bytes read1 = Hex("80 FF 00 00 0E 00 01 62 1D 06 02 50 40 02 50 40 78 01 02");
    EXPECT_EQ(Commands(),
              (std::vector<Bytes>{kToIdle, Entry(0x30, 255, 0), kReadStart, read1, kOnePulse}));

    ClearCommands();
    ASSERT_EQ(ICC_read_bin(handle, 255, 1, buf), 0x9000);
    EXPECT_EQ(Commands(), (std::vector<Bytes>{Entry(0x30, 255, 0), kReadStart, read1, kOnePulse}));
}

TEST_F(MemSle4442Test, WriteSendsOneByteWritePerByteThenReadsBack) {
    Unlock();
    ClearCommands();
    const uint8_t data[3] = {0x11, 0x22, 0x33};
    ASSERT_EQ(ICC_write_bin(handle, 0x20, 3, data), 0x9000);
    const std::vector<Bytes> sent = Commands();
    ASSERT_GE(sent.size(), 5u);
    EXPECT_EQ(sent[0], ByteWrite(0x20, 0x11));
    EXPECT_EQ(sent[1], ByteWrite(0x21, 0x22));
    EXPECT_EQ(sent[2], ByteWrite(0x22, 0x33));
    EXPECT_EQ(sent[3], Entry(0x30, 0x20, 0));
    EXPECT_EQ(sent[4], kReadStart);
}

// The security memory is read before the attempt, after it (the attempt
// seen spent) and at the end (the counter seen restored).
TEST_F(MemSle4442Test, VerifyTakesAnAttemptComparesThreeBytesAndResetsTheCounter) {
    ClearCommands();
    Unlock();
    std::vector<Bytes> expected = ReadSecurity();
    auto append = [&](const std::vector<Bytes>& more) {
        expected.insert(expected.end(), more.begin(), more.end());
    };
    append({Entry(0x39, 0, 0x06), kProcessing});
    append(ReadSecurity());
    append({Entry(0x33, 1, 0xFF), kProcessing, Entry(0x33, 2, 0xFF), kProcessing,
            Entry(0x33, 3, 0xFF), kProcessing, Entry(0x39, 0, 0xFF), kProcessing});
    append(ReadSecurity());
    EXPECT_EQ(Commands(), expected);
}

TEST_F(MemSle4442Test, ProtectedReadSendsTheProtectionReadFirst) {
    ClearCommands();
    uint8_t buf[4];
    ASSERT_EQ(ICC_read_bin_p(handle, 5, 2, buf), 0x9000);
    const std::vector<Bytes> sent = Commands();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0], Entry(0x34, 0, 0));
    EXPECT_EQ(sent[1], kProtectionRead);
    EXPECT_EQ(sent[2], Entry(0x30, 5, 0));
}

// ---- arguments, checked in order before any traffic

struct RangeCase {
    const char* op;
    int32_t addr;
    int32_t len;
    int32_t sw;
};

void PrintTo(const RangeCase& c, std::ostream* os) {
    *os << c.op << "(" << c.addr << ", " << c.len << ")";
}

class MemSle4442RangeTest : public MemSle4442Test,
                            public ::testing::WithParamInterface<RangeCase> {};

TEST_P(MemSle4442RangeTest, AnswersItsStatus) {
    const RangeCase& c = GetParam();
    const std::string op = c.op;
    Unlock();
    ClearCommands();
    uint8_t buf[2 * 257] = {};
    int32_t sw = 0;
    if (op == "read") sw = ICC_read_bin(handle, c.addr, c.len, buf);
    if (op == "write") sw = ICC_write_bin(handle, c.addr, c.len, buf);
    if (op == "read_p") sw = ICC_read_bin_p(handle, c.addr, c.len, buf);
    if (op == "write_p") sw = ICC_write_bin_p(handle, c.addr, c.len, buf);
    EXPECT_EQ(sw, c.sw);
    if (op == "read_p" && c.len == 0 && c.addr < 32) {
        // A protected read of length 0 reads the protection bits; the byte
        // read then refuses the length.
        EXPECT_EQ(Commands(), (std::vector<Bytes>{Entry(0x34, 0, 0), kProtectionRead}));
    } else if (sw != 0x9000) {
        EXPECT_TRUE(Commands().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mem, MemSle4442RangeTest,
    ::testing::Values(RangeCase{"read", 255, 1, 0x9000}, RangeCase{"read", 256, 1, 0x6B00},
                      RangeCase{"read", 256, 0, 0x6B00}, RangeCase{"read", -1, 1, 0x6B00},
                      RangeCase{"read", 0, 0, 0x6A86}, RangeCase{"read", 0, -1, 0x6A86},
                      RangeCase{"read", 0, 257, 0x6A86}, RangeCase{"read", 200, 57, 0x6282},
                      RangeCase{"write", 256, 1, 0x6B00}, RangeCase{"write", 0, 0, 0x6A86},
                      RangeCase{"write", 0, 257, 0x6A86}, RangeCase{"write", 255, 2, 0x6282},
                      RangeCase{"read_p", 31, 1, 0x9000}, RangeCase{"read_p", 32, 1, 0x6B00},
                      RangeCase{"read_p", 0, 33, 0x6A86}, RangeCase{"read_p", 31, 2, 0x6282},
                      RangeCase{"read_p", 0, 0, 0x6A86}, RangeCase{"read_p", 31, 0, 0x6A86},
                      RangeCase{"read_p", 32, 0, 0x6B00}, RangeCase{"read_p", 0, -1, 0x6A86},
                      RangeCase{"write_p", 32, 1, 0x6B00}, RangeCase{"write_p", 0, 0, 0x6A86},
                      RangeCase{"write_p", 0, 33, 0x6A86}, RangeCase{"write_p", 30, 3, 0x6282}),
    [](const auto& info) {
        const RangeCase& c = info.param;
        return TestName(std::string(c.op) + " " + std::to_string(c.addr) + " " +
                        std::to_string(c.len));
    });

// ---- behaviour on the card

TEST_F(MemSle4442Test, WholeMemoryAndOddRangesRoundTrip) {
    Unlock();
    Bytes data(256);
    std::iota(data.begin(), data.end(), uint8_t{0x5A});
    ASSERT_EQ(ICC_write_bin(handle, 0, 256, data.data()), 0x9000);
    Bytes back(256);
    ASSERT_EQ(ICC_read_bin(handle, 0, 256, back.data()), 0x9000);
    EXPECT_EQ(back, data);
    EXPECT_EQ(Memory(), data);

    const uint8_t odd[7] = {1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(ICC_write_bin(handle, 249, 7, odd), 0x9000);
    uint8_t part[97] = {};
    ASSERT_EQ(ICC_read_bin(handle, 250, 6, part), 0x9000);
    EXPECT_EQ(Bytes(part, part + 6), Bytes(odd + 1, odd + 7));
    ASSERT_EQ(ICC_read_bin(handle, 153, 97, part), 0x9000);  // a chunk and one byte
    EXPECT_EQ(Bytes(part, part + 96), Bytes(data.begin() + 153, data.begin() + 249));
    EXPECT_EQ(part[96], 1);
}

TEST_F(MemSle4442Test, WriteBeforeTheCodeIsRefused) {
    const Bytes before = Memory();
    const uint8_t data[2] = {0x12, 0x34};
    EXPECT_EQ(ICC_write_bin(handle, 40, 2, data), 0x6581);
    EXPECT_EQ(Memory(), before);
}

TEST_F(MemSle4442Test, ProtectedBytesKeepTheirValue) {
    Unlock();
    const uint8_t pairs[4] = {0xA5, 0x00, 0x5A, 0x01};  // byte 5 protected, byte 6 not
    ASSERT_EQ(ICC_write_bin_p(handle, 5, 2, pairs), 0x9000);
    uint8_t out[4] = {};
    ASSERT_EQ(ICC_read_bin_p(handle, 5, 2, out), 0x9000);
    EXPECT_EQ(Bytes(out, out + 4), Bytes(pairs, pairs + 4));

    const uint8_t over[2] = {0x00, 0x00};
    EXPECT_EQ(ICC_write_bin(handle, 5, 2, over), 0x6581);
    EXPECT_EQ(Memory()[5], 0xA5);
    EXPECT_EQ(ICC_write_bin(handle, 6, 1, over), 0x9000);
}

TEST_F(MemSle4442Test, ProtectedReadGivesDataAndFlags) {
    ASSERT_NO_FATAL_FAILURE(
        LoadImage("kind sle4442\nsection memory 256\n0005: 15 16\n"
                  "section protection 4\n0000: DF\n"));  // byte 5 protected
    uint8_t out[4] = {};
    ASSERT_EQ(ICC_read_bin_p(handle, 5, 2, out), 0x9000);
    EXPECT_EQ(Bytes(out, out + 4), Hex("15 00 16 01"));
}

TEST_F(MemSle4442Test, FlagOtherThanZeroOrOneIsWrittenButReportedAsNotMatching) {
    Unlock();
    const uint8_t pairs[2] = {0x77, 0x02};
    EXPECT_EQ(ICC_write_bin_p(handle, 9, 1, pairs), 0x6581);
    EXPECT_EQ(Memory()[9], 0x77);
    uint8_t out[2] = {};
    ASSERT_EQ(ICC_read_bin_p(handle, 9, 1, out), 0x9000);
    EXPECT_EQ(out[1], 1);
}

TEST_F(MemSle4442Test, RightCodeGivesThreeAttemptsInTheCodeBuffer) {
    uint8_t code[3] = {0xFF, 0xFF, 0xFF};
    EXPECT_EQ(ICC_verify(handle, 3, code), 0x9000);
    EXPECT_EQ(code[0], 3);
    EXPECT_EQ(Counter(), 0x07);
}

TEST_F(MemSle4442Test, WrongCodesCountDownToNoAttempts) {
    const uint8_t wrong[3] = {0x01, 0x02, 0x03};
    for (const auto& [sw, counter] : {std::pair{0x63C2, 0x06}, {0x63C1, 0x04}, {0x63C0, 0x00}}) {
        uint8_t code[3] = {wrong[0], wrong[1], wrong[2]};
        EXPECT_EQ(ICC_verify(handle, 3, code), sw);
        EXPECT_EQ(code[0], 0x01) << "the code buffer keeps its bytes on failure";
        EXPECT_EQ(Counter(), counter);
    }
    ClearCommands();
    uint8_t right[3] = {0xFF, 0xFF, 0xFF};
    EXPECT_EQ(ICC_verify(handle, 3, right), 0x6983);
    EXPECT_EQ(right[0], 0xFF);
    EXPECT_EQ(Commands(), ReadSecurity()) << "nothing but the security read";
}

TEST_F(MemSle4442Test, AttemptTakenFromTheCounterFollowsItsLowestBit) {
    // Counter 3 writes 2 first, 5 writes 4; a right code then sets it back to 7.
    for (const auto& [counter, first] : {std::pair{"03", 0x02}, {"05", 0x04}, {"06", 0x04}}) {
        SetSecurity(std::string(counter) + " FF FF FF");
        ClearCommands();
        Unlock();
        const std::vector<Bytes> sent = Commands();
        ASSERT_GT(sent.size(), 7u);
        EXPECT_EQ(sent[7], Entry(0x39, 0, static_cast<uint8_t>(first))) << counter;
        EXPECT_EQ(Counter(), 0x07);
    }
}

TEST_F(MemSle4442Test, WrongThenRightCodeRestoresTheCounter) {
    uint8_t wrong[3] = {0, 0, 0};
    EXPECT_EQ(ICC_verify(handle, 3, wrong), 0x63C2);
    Unlock();
    EXPECT_EQ(Counter(), 0x07);
}

TEST_F(MemSle4442Test, SelectorOtherThanThreeIsRefusedWithoutTraffic) {
    ClearCommands();
    uint8_t code[3] = {0xFF, 0xFF, 0xFF};
    EXPECT_EQ(ICC_verify(handle, 2, code), 0x6A86);
    EXPECT_EQ(ICC_change_pin(handle, 2, code, code), 0x6A86);
    EXPECT_TRUE(Commands().empty());
}

TEST_F(MemSle4442Test, ChangePinNeedsTheOldCodeAndTakesTheNewOne) {
    const uint8_t old_code[3] = {0xFF, 0xFF, 0xFF};
    const uint8_t new_code[3] = {0x11, 0x22, 0x33};
    const uint8_t wrong[3] = {0x10, 0x20, 0x30};
    EXPECT_EQ(ICC_change_pin(handle, 3, wrong, new_code), 0x63C2);
    EXPECT_EQ(ImageSection("security"), Hex("06 FF FF FF"));

    EXPECT_EQ(ICC_change_pin(handle, 3, old_code, new_code), 0x9000);
    EXPECT_EQ(ImageSection("security"), Hex("07 11 22 33"));

    // A presented code holds until the card is reset.
    uint8_t atr_len = 0;
    uint8_t atr[4] = {};
    ASSERT_EQ(MEM_Reset(handle, &atr_len, atr), 0x9000);
    EXPECT_EQ(Verify(kDefaultCode), 0x63C2);
    EXPECT_EQ(Verify({0x11, 0x22, 0x33}), 0x9000);
}

// ---- secrets

void CollectEvents(const TraceEvent& e, void* context) {
    static_cast<std::vector<Bytes>*>(context)->emplace_back(e.bytes.begin(), e.bytes.end());
}

// The code travels in the commands that compare and write it, and an
// unlocked card shows it in clear to every security read (the presentation's
// last one, the change's read-back, the attempts read): no trace event, to
// the reader or from it, holds any of its bytes.
TEST_F(MemSle4442Test, ACodeNeverReachesTheTrace) {
    const uint8_t old_code[3] = {0xFF, 0xFF, 0xFF};
    const uint8_t new_code[3] = {0xA5, 0xC3, 0x96};  // bytes no script template holds
    std::vector<Bytes> traced;
    SetTraceSink(CollectEvents, &traced);
    const int32_t changed = ICC_change_pin(handle, 3, old_code, new_code);
    uint8_t code[3] = {0xA5, 0xC3, 0x96};
    const int32_t verified = ICC_verify(handle, 3, code);
    uint8_t left = 0;
    const uint16_t attempts = CodeAttemptsLeft(handle, 3, left);
    SetTraceSink(nullptr, nullptr);

    EXPECT_EQ(changed, 0x9000);
    EXPECT_EQ(verified, 0x9000);
    EXPECT_EQ(attempts, 0x9000);
    EXPECT_EQ(left, 3);
    EXPECT_EQ(ImageSection("security"), Hex("07 A5 C3 96"));
    ASSERT_FALSE(traced.empty());
    for (size_t i = 0; i < traced.size(); ++i) {
        for (const uint8_t b : new_code) {
            EXPECT_EQ(std::count(traced[i].begin(), traced[i].end(), b), 0)
                << "trace event " << i << " holds a code byte";
        }
    }
}

// ---- a card left sending by a handle that was given up

struct ReopenCase {
    size_t at;  // the exchange of the read that fails
    LinkFault fault;
    bool usb;
};

void PrintTo(const ReopenCase& c, std::ostream* os) {
    *os << "exchange " << c.at << " " << NameOf(c.fault) << (c.usb ? " usb" : " serial");
}

class MemSle4442ReopenTest : public MemSle4442Test,
                             public ::testing::WithParamInterface<ReopenCase> {
  protected:
    void SetUp() override {
        over_usb = GetParam().usb;
        MemSle4442Test::SetUp();
    }
    int32_t Reopen() { return over_usb ? CT_open("usb0", 0) : CT_open(path.c_str(), 9600); }
};

// A read ends at a lost link with the card still shifting out the rest of
// its memory. The application closes the handle, opens the reader again and
// names the card type: the first read on the new handle gets the right
// bytes, not the old read's output shifted into them.
TEST_P(MemSle4442ReopenTest, FirstReadAfterReopenAndSetTypeIsRight) {
    const ReopenCase& c = GetParam();
    Bytes memory(256);
    std::iota(memory.begin(), memory.end(), uint8_t{0x40});
    std::string image = "kind sle4442\nsection memory 256\n";
    for (size_t row = 0; row < memory.size(); row += 16) {
        char head[24];
        std::snprintf(head, sizeof head, "%04zX:", row);
        image += head;
        for (size_t i = row; i < row + 16; ++i) {
            char b[4];
            std::snprintf(b, sizeof b, " %02X", memory[i]);
            image += b;
        }
        image += "\n";
    }
    ASSERT_NO_FATAL_FAILURE(LoadImage(image));
    const Bytes expected(memory.begin() + 0x10, memory.begin() + 0x24);

    FaultInjector faults(vr, c.usb);
    faults.Arm(c.at, c.fault);
    Bytes buf(expected.size());
    EXPECT_EQ(ICC_read_bin(handle, 0x10, 20, buf.data()), 0xFFFF);
    faults.Disarm();

    ASSERT_EQ(CT_close(handle), 0);
    handle = Reopen();
    ASSERT_NE(handle, -1);
    ASSERT_EQ(MEM_SetType(handle, 10), 0x9000);
    Bytes back(expected.size());
    ASSERT_EQ(ICC_read_bin(handle, 0x10, 20, back.data()), 0x9000);
    EXPECT_EQ(back, expected);
}

// The read of 20 bytes at 0x10 is seven exchanges: command entry, read
// start, one data script, then 1761 pulses in four scripts.
std::vector<ReopenCase> ReopenCases() {
    std::vector<ReopenCase> out;
    for (size_t at = 0; at < 7; ++at) {
        out.push_back({at, LinkFault::kDamaged, false});
        out.push_back({at, LinkFault::kLost, false});
        out.push_back({at, LinkFault::kDamaged, true});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Mem, MemSle4442ReopenTest, ::testing::ValuesIn(ReopenCases()),
                         [](const auto& info) {
                             const ReopenCase& c = info.param;
                             return TestName("at " + std::to_string(c.at) + " " + NameOf(c.fault) +
                                             (c.usb ? " usb" : ""));
                         });

TEST_F(MemSle4442Test, NoCardAnswersFailedReads) {
    vr.Remove();
    vr.SetHook([](std::span<const uint8_t> cmd) -> std::optional<sim::Reply> {
        if (cmd[1] == 0xFF) return sim::Reply::Status(0x9000);  // no answer bytes
        return std::nullopt;
    });
    uint8_t buf[16];
    EXPECT_EQ(ICC_read_bin(handle, 0, 16, buf), 0x6FF0);
    EXPECT_EQ(ICC_write_bin(handle, 0, 16, buf), 0x6FF0);
    EXPECT_EQ(ICC_read_bin_p(handle, 0, 4, buf), 0x6FF0);
    // No counter was read: no verdict, not "no attempts left".
    uint8_t code[3] = {0xFF, 0xFF, 0xFF};
    EXPECT_EQ(ICC_verify(handle, 3, code), 0x6FF0);
}

}  // namespace
}  // namespace divor::test
