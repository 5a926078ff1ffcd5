// Type 9 (SLE4428-class) through the exported functions, against the
// virtual reader's card model.
#include <algorithm>
#include <memory>
#include <numeric>

#include "fault_injector.h"
#include "memcard_fixture.h"
#include "reader/trace.h"

namespace divor::test {
namespace {

// The scripts of the type 9 driver as the card's data sheet has them.
Bytes Entry(uint8_t c, uint8_t a, uint8_t d) {
    return Hex("80 FF 00 00 1D 02 03 73 53 72 3A 04 12 50 40") + B(c) + Hex("3A 04 12 50 40") +
           B(a) + Hex("3A 04 12 50 40") + B(d) + Hex("00 01 43 78 01 02");
}
const Bytes kProcessing =
    Hex("80 FF 00 00 26 00 01 62") + Repeat(Hex("FD 06 22 50 40 22 50 40"), 4) + Hex("78 01 02");
const Bytes kReadGroup = Hex("FD 06 50 40 02 50 40 02");
const Bytes kRead96 = Hex("80 FF 00 00 66 00 01 62") + Repeat(kReadGroup, 12) + Hex("78 01 02");
const Bytes kReadOne = Hex("80 FF 00 00 0E 00 01 62 1D 06 50 40 02 50 40 02 78 01 02");
const Bytes kProtectedGroup = Hex("3A 03 50 40 02 01 02 50 40 38 01 02");

std::vector<Bytes> ReadCounter() {
    return {Entry(0xCE, 0xFD, 0xFF), kReadOne};
}
const Bytes kCounterErase = Entry(0xF3, 0xFD, 0xFF);

// The recovery after a failed operation: RST low and I/O released, then 9217
// pulses (the whole memory with its protection bits and one more) in scripts
// of at most 3072.
const Bytes kPulseGroup = Hex("FF 08 50 40 50 40 50 40 50 40");
std::vector<Bytes> ToIdle() {
    const Bytes close = Hex("78 01 02");
    const Bytes pulses3072 = Repeat(kPulseGroup, 24);
    return {Hex("80 FF 00 00 F8 02 03 73 43 62") + pulses3072 + close,
            Hex("80 FF 00 00 F3") + pulses3072 + close, Hex("80 FF 00 00 F3") + pulses3072 + close,
            Hex("80 FF 00 00 07 01 02 50 40 78 01 02")};
}

class MemSle4428Test : public MemCardTest {
  protected:
    MemSle4428Test() : MemCardTest("sle4428") {}
    void SetUp() override {
        MemCardTest::SetUp();
        ASSERT_EQ(MEM_SetType(handle, 9), 0x9000);
    }
    int32_t Verify(uint8_t c0, uint8_t c1, uint8_t* tries = nullptr) {
        uint8_t code[2] = {c0, c1};
        const int32_t sw = ICC_verify(handle, 2, code);
        if (tries != nullptr) *tries = code[0];
        return sw;
    }
    void TearDown() override {
        vr.SetHook(nullptr);
        SetTraceSink(nullptr, nullptr);
        MemCardTest::TearDown();
    }
    void Unlock() { ASSERT_EQ(Verify(0xFF, 0xFF), 0x9000); }
    void Relock() {
        uint8_t len = 0;
        uint8_t atr[4];
        ASSERT_EQ(MEM_Reset(handle, &len, atr), 0x9000);
    }
    Bytes Memory() { return ImageSection("memory"); }
    // Error counter and code.
    Bytes Tail() {
        const Bytes m = Memory();
        return Bytes(m.begin() + 1021, m.end());
    }
    void SetCounter(const std::string& value) {
        LoadImage("kind sle4428\nsection memory 1024\n03FD: " + value + "\n");
    }
};

// ---- the scripts, byte for byte

TEST_F(MemSle4428Test, ReadsSendTheCommandEntryAndDataReads) {
    struct Case {
        int32_t addr;
        int32_t len;
        std::vector<Bytes> sent;
    };
    const Case cases[] = {
        {0,
         16,
         {Hex("80 FF 00 00 1D 02 03 73 53 72 3A 04 12 50 40 0E 3A 04 12 50 40 00 3A 04 12 "
              "50 40 FF 00 01 43 78 01 02"),
          Hex("80 FF 00 00 16 00 01 62 FD 06 50 40 02 50 40 02 FD 06 50 40 02 50 40 02 78 "
              "01 02")}},
        {0x1FD,
         3,
         {Entry(0x4E, 0xFD, 0xFF),
          Hex("80 FF 00 00 0E 00 01 62 5D 06 50 40 02 50 40 02 78 01 02")}},
        {0, 96, {Entry(0x0E, 0, 0xFF), kRead96}},
        {0x300, 97, {Entry(0xCE, 0, 0xFF), kRead96, kReadOne}},
    };
    for (const Case& c : cases) {
        ClearCommands();
        uint8_t buf[97];
        ASSERT_EQ(ICC_read_bin(handle, c.addr, c.len, buf), 0x9000);
        EXPECT_EQ(Commands(), c.sent) << c.addr << " " << c.len;
    }
}

TEST_F(MemSle4428Test, ProtectedReadSendsEightBytesPerScript) {
    ClearCommands();
    uint8_t buf[2 * 9];
    ASSERT_EQ(ICC_read_bin_p(handle, 0x105, 9, buf), 0x9000);
    EXPECT_EQ(Commands(),
              (std::vector<Bytes>{
                  Entry(0x4C, 0x05, 0xFF),
                  Hex("80 FF 00 00 66 00 01 62") + Repeat(kProtectedGroup, 8) + Hex("78 01 02"),
                  Hex("80 FF 00 00 12 00 01 62") + kProtectedGroup + Hex("78 01 02")}));
}

TEST_F(MemSle4428Test, WriteSendsEntryAndProcessingPerByteThenReadsBack) {
    Unlock();
    ClearCommands();
    const uint8_t data[2] = {0x12, 0x34};
    ASSERT_EQ(ICC_write_bin(handle, 0x2FF, 2, data), 0x9000);
    EXPECT_EQ(Commands(),
              (std::vector<Bytes>{Entry(0xB3, 0xFF, 0x12), kProcessing, Entry(0xF3, 0x00, 0x34),
                                  kProcessing, Entry(0x8E, 0xFF, 0xFF),
                                  Hex("80 FF 00 00 0E 00 01 "
                                      "62 3D 06 50 40 02 50 "
                                      "40 02 78 01 02")}));
}

// The counter is read before the attempt, after it (the attempt seen spent)
// and at the end (the counter seen erased); then the code the unlocked card
// shows, which must be the one presented.
TEST_F(MemSle4428Test, VerifySendsCounterBitCompareAndErase) {
    ClearCommands();
    Unlock();
    std::vector<Bytes> expected = ReadCounter();
    auto append = [&](const std::vector<Bytes>& more) {
        expected.insert(expected.end(), more.begin(), more.end());
    };
    append({Entry(0xF2, 0xFD, 0xFE), kProcessing});
    append(ReadCounter());
    append({Entry(0xCD, 0xFE, 0xFF), kProcessing, Entry(0xCD, 0xFF, 0xFF), kProcessing,
            Entry(0xF3, 0xFD, 0xFF), kProcessing});
    append(ReadCounter());
    append(
        {Entry(0xCE, 0xFE, 0xFF), Hex("80 FF 00 00 0E 00 01 62 3D 06 50 40 02 50 40 02 78 01 02")});
    EXPECT_EQ(Commands(), expected);
}

// ---- arguments, checked in order before any traffic

struct RangeCase {
    int32_t addr;
    int32_t len;
    int32_t sw;
};

void PrintTo(const RangeCase& c, std::ostream* os) {
    *os << "(" << c.addr << ", " << c.len << ")";
}

class MemSle4428RangeTest : public MemSle4428Test,
                            public ::testing::WithParamInterface<RangeCase> {};

TEST_P(MemSle4428RangeTest, EveryOperationAnswersTheSameStatus) {
    const RangeCase& c = GetParam();
    static Bytes buf(2 * 1300);
    using Op = int32_t (*)(int32_t, int32_t, int32_t, uint8_t*);
    const Op ops[] = {
        [](int32_t h, int32_t a, int32_t n, uint8_t* b) { return ICC_read_bin(h, a, n, b); },
        [](int32_t h, int32_t a, int32_t n, uint8_t* b) { return ICC_read_bin_p(h, a, n, b); },
        [](int32_t h, int32_t a, int32_t n, uint8_t* b) { return ICC_write_bin(h, a, n, b); },
        [](int32_t h, int32_t a, int32_t n, uint8_t* b) { return ICC_write_bin_p(h, a, n, b); },
    };
    for (size_t i = 0; i < std::size(ops); ++i) {
        ClearCommands();
        const int32_t sw = ops[i](handle, c.addr, c.len, buf.data());
        if (c.sw == 0x9000 && i >= 2) continue;  // the writes are refused by the locked card
        EXPECT_EQ(sw, c.sw) << "operation " << i;
        if (c.sw != 0x9000) {
            EXPECT_TRUE(Commands().empty()) << "operation " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Mem, MemSle4428RangeTest,
                         ::testing::Values(RangeCase{1023, 1, 0x9000}, RangeCase{1023, 2, 0x6282},
                                           RangeCase{1024, 1, 0x6B00}, RangeCase{-1, 1, 0x6B00},
                                           RangeCase{1024, 0, 0x6B00}, RangeCase{0, 0, 0x6A86},
                                           RangeCase{0, -5, 0x6A86}, RangeCase{0, 1100, 0x6282},
                                           RangeCase{0, 1204, 0x6282}, RangeCase{0, 1205, 0x6A86}),
                         [](const auto& info) {
                             return TestName(std::to_string(info.param.addr) + " " +
                                             std::to_string(info.param.len));
                         });

// ---- behaviour on the card

TEST_F(MemSle4428Test, WholeMemoryRoundTrips) {
    Unlock();
    Bytes data(1021);  // everything below the error counter
    std::iota(data.begin(), data.end(), uint8_t{0x21});
    ASSERT_EQ(ICC_write_bin(handle, 0, 1021, data.data()), 0x9000);
    Bytes back(1024);
    ASSERT_EQ(ICC_read_bin(handle, 0, 1024, back.data()), 0x9000);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 1021), data);
    EXPECT_EQ(Memory(), back);

    const uint8_t odd[5] = {9, 8, 7, 6, 5};
    ASSERT_EQ(ICC_write_bin(handle, 0x2FE, 5, odd), 0x9000);
    uint8_t part[5] = {};
    ASSERT_EQ(ICC_read_bin(handle, 0x2FE, 5, part), 0x9000);
    EXPECT_EQ(Bytes(part, part + 5), Bytes(odd, odd + 5));
}

// A write longer than 256 bytes is proven over its whole range: a byte the
// card refused beyond the first 256 still fails the write.
TEST_F(MemSle4428Test, LongWriteIsComparedOverItsWholeRange) {
    Unlock();
    const uint8_t protect[2] = {0x00, 0x00};  // byte 380 protected, holding 00
    ASSERT_EQ(ICC_write_bin_p(handle, 380, 1, protect), 0x9000);
    Bytes data(300, 0x6C);
    EXPECT_EQ(ICC_write_bin(handle, 100, 300, data.data()), 0x6581);
    EXPECT_EQ(Memory()[380], 0x00);
    EXPECT_EQ(Memory()[399], 0x6C);
}

TEST_F(MemSle4428Test, WriteBeforeTheCodeIsRefused) {
    const Bytes before = Memory();
    const uint8_t data[3] = {1, 2, 3};
    EXPECT_EQ(ICC_write_bin(handle, 10, 3, data), 0x6581);
    const uint8_t pair[2] = {1, 1};
    EXPECT_EQ(ICC_write_bin_p(handle, 10, 1, pair), 0x6581);
    EXPECT_EQ(Memory(), before);
}

TEST_F(MemSle4428Test, ProtectedPairsRoundTripAndProtectedBytesStay) {
    Unlock();
    const uint8_t pairs[6] = {0x11, 0x00, 0x22, 0x01, 0x33, 0x00};
    ASSERT_EQ(ICC_write_bin_p(handle, 0x3F0, 3, pairs), 0x9000);
    uint8_t out[6] = {};
    ASSERT_EQ(ICC_read_bin_p(handle, 0x3F0, 3, out), 0x9000);
    EXPECT_EQ(Bytes(out, out + 6), Bytes(pairs, pairs + 6));

    const uint8_t over[3] = {0x44, 0x55, 0x66};
    EXPECT_EQ(ICC_write_bin(handle, 0x3F0, 3, over), 0x6581);
    const Bytes memory = Memory();
    EXPECT_EQ(Bytes(memory.begin() + 0x3F0, memory.begin() + 0x3F3), Hex("11 55 33"));
}

TEST_F(MemSle4428Test, FlagTwoWritesWithoutProtectionAndReportsTheMismatch) {
    Unlock();
    const uint8_t pair[2] = {0x9A, 0x02};
    EXPECT_EQ(ICC_write_bin_p(handle, 7, 1, pair), 0x6581);
    uint8_t out[2] = {};
    ASSERT_EQ(ICC_read_bin_p(handle, 7, 1, out), 0x9000);
    EXPECT_EQ(Bytes(out, out + 2), Hex("9A 01"));
}

TEST_F(MemSle4428Test, CodesAndTheirCounter) {
    struct Case {
        const char* counter;  // before
        uint8_t c0, c1;
        int32_t sw;
        uint8_t tries;  // in the code buffer: only on success
    };
    const Case cases[] = {
        {"FF", 0xFF, 0xFF, 0x9000, 8},    {"FF", 0x12, 0x34, 0x63C7, 0x12},
        {"F0", 0xFF, 0xFE, 0x63C3, 0xFF}, {"80", 0x00, 0xFF, 0x63C0, 0x00},
        {"00", 0xFF, 0xFF, 0x6983, 0xFF}, {"0F", 0xFF, 0xFF, 0x9000, 8},
    };
    for (const Case& c : cases) {
        SetCounter(c.counter);
        ClearCommands();
        uint8_t tries = 0;
        EXPECT_EQ(Verify(c.c0, c.c1, &tries), c.sw) << c.counter;
        EXPECT_EQ(tries, c.tries) << c.counter;
        if (c.sw == 0x6983) {
            EXPECT_EQ(Commands(), ReadCounter()) << "no compare is sent";
        }
    }
}

// ---- the verdict rests on the counter read after the compare

// The compare scripts answer nothing the driver could judge: only the error
// counter read after the erase tells a right code from a wrong one. Card
// faults that leave every other answer as it would be.
enum class CounterFault {
    kEraseNotTaken,       // the counter erase never reaches the card: the attempt stays spent
    kCounterUnexplained,  // the last counter read shows two attempts gone, not one
    kCounterReadEmpty,    // the last counter read comes back 0x9000 without its byte
    kCounterReadNoCard,   // the last counter read gets the reader's "no card"
};

struct CounterFaultCase {
    const char* name;
    CounterFault fault;
    int32_t sw;
    const char* counter_after;  // in the card's image
};

void PrintTo(const CounterFaultCase& c, std::ostream* os) {
    *os << c.name;
}

class MemSle4428CounterFaultTest : public MemSle4428Test,
                                   public ::testing::WithParamInterface<CounterFaultCase> {};

TEST_P(MemSle4428CounterFaultTest, RightCodeIsJudgedByTheCounterReadAfterTheCompare) {
    const CounterFaultCase& c = GetParam();
    auto erased = std::make_shared<std::atomic<bool>>(false);
    vr.SetHook(
        [erased, fault = c.fault](std::span<const uint8_t> cmd) -> std::optional<sim::Reply> {
            const Bytes command(cmd.begin(), cmd.end());
            if (command == kCounterErase) {
                erased->store(true);
                if (fault == CounterFault::kEraseNotTaken) return sim::Reply::Level(true);
                return std::nullopt;
            }
            if (command != kReadOne || !erased->load()) return std::nullopt;
            switch (fault) {
                case CounterFault::kEraseNotTaken:
                    return std::nullopt;
                case CounterFault::kCounterUnexplained:
                    return sim::Reply::Status(0x9000, {0xFC});
                case CounterFault::kCounterReadEmpty:
                    return sim::Reply::Status(0x9000);
                case CounterFault::kCounterReadNoCard:
                    return sim::Reply::Status(0x6401);
            }
            return std::nullopt;
        });
    uint8_t tries = 0;
    EXPECT_EQ(Verify(0xFF, 0xFF, &tries), c.sw);
    EXPECT_EQ(tries, 0xFF) << "the code buffer keeps its bytes without a verdict of success";
    EXPECT_TRUE(erased->load());
    vr.SetHook(nullptr);
    EXPECT_EQ(Bytes(1, Tail()[0]), Hex(c.counter_after));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MemSle4428CounterFaultTest,
    ::testing::Values(
        // The card shows the attempt spent: a wrong code, whatever was sent.
        CounterFaultCase{"erase_not_taken", CounterFault::kEraseNotTaken, 0x63C7, "FE"},
        // Neither restored nor the one attempt spent: no verdict.
        CounterFaultCase{"counter_unexplained", CounterFault::kCounterUnexplained, 0x6FF0, "FF"},
        CounterFaultCase{"counter_read_empty", CounterFault::kCounterReadEmpty, 0x6FF0, "FF"},
        CounterFaultCase{"counter_read_no_card", CounterFault::kCounterReadNoCard, 0x6FF0, "FF"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- recovery after a failed operation

// A write whose processing script is lost leaves the card holding I/O low
// in the middle of its update. Before anything else the next operation
// clocks the card to idle, which finishes the update the card began.
TEST_F(MemSle4428Test, UpdateCutByALostLinkIsRunOutBeforeTheNextCommand) {
    Unlock();
    const uint8_t data[1] = {0x5C};
    {
        FaultInjector faults(vr);
        faults.Arm(1, LinkFault::kLost);  // the processing after the command entry
        EXPECT_EQ(ICC_write_bin(handle, 0x123, 1, data), 0xFFFF);
    }
    ClearCommands();
    uint8_t back[1] = {};
    ASSERT_EQ(ICC_read_bin(handle, 0x123, 1, back), 0x9000);
    EXPECT_EQ(back[0], 0x5C);
    std::vector<Bytes> expected = ToIdle();
    expected.push_back(Entry(0x4E, 0x23, 0xFF));
    expected.push_back(kReadOne);
    EXPECT_EQ(Commands(), expected);

    ClearCommands();
    ASSERT_EQ(ICC_read_bin(handle, 0x123, 1, back), 0x9000);
    EXPECT_EQ(Commands(), (std::vector<Bytes>{Entry(0x4E, 0x23, 0xFF), kReadOne}))
        << "an operation that ended well owes no recovery";
}

// ---- secrets

void CollectEvents(const TraceEvent& e, void* context) {
    static_cast<std::vector<Bytes>*>(context)->emplace_back(e.bytes.begin(), e.bytes.end());
}

// The code travels in the commands that compare and write it, and an
// unlocked card shows it in clear to every read that reaches its addresses
// (the change's read-back, a plain or protected read, a write's read-back):
// no trace event, to the reader or from it, holds any of its bytes.
TEST_F(MemSle4428Test, ACodeNeverReachesTheTrace) {
    const uint8_t old_code[2] = {0xFF, 0xFF};
    const uint8_t new_code[2] = {0xA5, 0xC3};  // bytes no script template holds
    std::vector<Bytes> traced;
    SetTraceSink(CollectEvents, &traced);
    EXPECT_EQ(ICC_change_pin(handle, 2, old_code, new_code), 0x9000);
    uint8_t tail[8] = {};
    EXPECT_EQ(ICC_read_bin(handle, 1016, 8, tail), 0x9000);
    uint8_t pairs[2 * 3] = {};
    EXPECT_EQ(ICC_read_bin_p(handle, 1021, 3, pairs), 0x9000);
    EXPECT_EQ(ICC_write_bin(handle, 1022, 2, new_code), 0x9000);
    Relock();
    EXPECT_EQ(Verify(0xA5, 0xC3), 0x9000);
    SetTraceSink(nullptr, nullptr);

    // The caller gets the code as the card shows it.
    EXPECT_EQ(Bytes(tail + 5, tail + 8), Hex("FF A5 C3"));
    EXPECT_EQ(Bytes(pairs, pairs + 6), Hex("FF 01 A5 01 C3 01"));
    EXPECT_EQ(Tail(), Hex("FF A5 C3"));
    ASSERT_FALSE(traced.empty());
    for (size_t i = 0; i < traced.size(); ++i) {
        for (const uint8_t b : new_code) {
            EXPECT_EQ(std::count(traced[i].begin(), traced[i].end(), b), 0)
                << "trace event " << i << " holds a code byte";
        }
    }
}

TEST_F(MemSle4428Test, ChangePinNeedsTheOldCode) {
    const uint8_t old_code[2] = {0xFF, 0xFF};
    const uint8_t new_code[2] = {0x42, 0x24};
    const uint8_t wrong[2] = {0x00, 0x00};
    EXPECT_EQ(ICC_change_pin(handle, 2, wrong, new_code), 0x63C7);
    EXPECT_EQ(Tail(), Hex("FE FF FF"));

    EXPECT_EQ(ICC_change_pin(handle, 2, old_code, new_code), 0x9000);
    EXPECT_EQ(Tail(), Hex("FF 42 24"));
    Relock();
    EXPECT_EQ(Verify(0xFF, 0xFF), 0x63C7);
    EXPECT_EQ(Verify(0x42, 0x24), 0x9000);

    uint8_t code[2] = {0x42, 0x24};
    EXPECT_EQ(ICC_verify(handle, 3, code), 0x6A86);
    EXPECT_EQ(ICC_change_pin(handle, 3, code, code), 0x6A86);
}

}  // namespace
}  // namespace divor::test
