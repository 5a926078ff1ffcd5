// The virtual reader's contact scripts, as an application meets them: sent
// with ICC_tsi_api over a real pseudo-terminal to a probe card that records
// what it sees on its contacts and shifts out bits of its own.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "reader_fixture.h"
#include "sim/card.h"

namespace divor::test {
namespace {

using sim::kLineClk;
using sim::kLineIo;
using sim::LineLevel;

// A card that puts `bits` on I/O, the first at once and the next after each
// falling CLK edge, then releases it; it records the I/O level at every
// rising CLK edge and every level change it sees.
class ProbeCard final : public sim::Card {
  public:
    explicit ProbeCard(std::vector<bool> bits = {}) : bits_(std::move(bits)) {}

    std::string_view Kind() const override { return "probe"; }
    void OnLines(uint8_t previous, uint8_t levels) override {
        changes.push_back(levels);
        const bool clk_was = LineLevel(previous, kLineClk);
        const bool clk_is = LineLevel(levels, kLineClk);
        if (!clk_was && clk_is) io_at_rise.push_back(LineLevel(levels, kLineIo));
        if (clk_was && !clk_is && next_ < bits_.size()) ++next_;
    }
    uint8_t PullsLow() const override {
        const bool low = hold_io_low || (next_ < bits_.size() && !bits_[next_]);
        return low ? static_cast<uint8_t>(1u << kLineIo) : uint8_t{0};
    }
    void Elapse(uint32_t us) override { elapsed_us += us; }
    std::string SaveImage() const override { return "kind probe\n"; }
    bool LoadImage(std::string_view) override { return false; }

    bool hold_io_low = false;
    std::vector<uint8_t> changes;
    std::vector<bool> io_at_rise;
    uint64_t elapsed_us = 0;

  private:
    std::vector<bool> bits_;
    size_t next_ = 0;
};

std::vector<bool> BitsOf(std::initializer_list<int> bits) {
    std::vector<bool> out;
    for (int b : bits) out.push_back(b != 0);
    return out;
}

class ContactScriptTest : public SerialReaderTest {
  protected:
    void SetUp() override {}
    void Open(std::vector<bool> bits = {}) {
        OpenWith(std::make_unique<ProbeCard>(std::move(bits)));
    }

    // Sends 80 FF 00 00 Lc and the script.
    int32_t Run(const Bytes& script, Bytes& answer) {
        Bytes cmd = {0x80, 0xFF, 0x00, 0x00, static_cast<uint8_t>(script.size())};
        cmd.insert(cmd.end(), script.begin(), script.end());
        return Exchange(cmd, answer);
    }
    template <typename Fn>
    void WithProbe(Fn fn) {
        vr.WithCard([&](sim::Card* card) { fn(*static_cast<ProbeCard*>(card)); });
    }
};

TEST_F(ContactScriptTest, AnswerHasOneByteForEveryEightSamples) {
    Open();
    struct Case {
        const char* script;
        size_t bytes;
    } const cases[] = {
        {"3A 03 02 50 40 38 01 02 78 01 02", 2},  // 8 samples, then the group 38 01 02
        {"07 08 72 42 50 52 62 40 73 43 07 08 53 81 50 81 40 81 43 81 FA 03 02 50 40 78 01 02", 4},
        {"FD 06 02 50 40 02 50 40 78 01 02", 8},  // 32 repetitions of two samples
        {"1D 06 02 50 40 02 50 40 78 01 02", 1},
        {"5D 06 50 40 02 50 40 02 78 01 02", 3},
        {"FA 03 02 50 40 F1 02 50 40 78 01 02", 4},  // a group without samples adds nothing
        {"B8 01 02", 1},
        {"B8 01 07", 1},
        {"38 01 02 01 02 50 40 38 01 02 01 02 50 40 78 01 02", 2},
        {"00 01 02", 1},                       // a single sample still makes a byte
        {"02 03 50 40 02 02 03 50 40 02", 1},  // samples of several groups share bytes
        {"52 03 02 50 40", 2},                 // 11 samples
    };
    for (const Case& c : cases) {
        Bytes answer;
        EXPECT_EQ(Run(Hex(c.script), answer), 0x9000) << c.script;
        EXPECT_EQ(answer.size(), c.bytes) << c.script;
    }
}

TEST_F(ContactScriptTest, SamplesFillBytesFromBitZeroAndALastPartialByteFromTheTop) {
    // 1 1 0 1 0 0 1 0 is 0x4B least significant bit first; then 1 0 1.
    Open(BitsOf({1, 1, 0, 1, 0, 0, 1, 0, 1, 0, 1}));
    Bytes answer;
    ASSERT_EQ(Run(Hex("00 01 62 52 03 02 50 40 78 01 02"), answer), 0x9000);
    EXPECT_EQ(answer, Hex("4B A0"));  // 1 0 1 in bits 5, 6, 7
}

TEST_F(ContactScriptTest, SingleSampleGroupsRepeatOneLevel) {
    Open();
    WithProbe([](ProbeCard& p) { p.hold_io_low = true; });
    Bytes answer;
    ASSERT_EQ(Run(Hex("00 01 62 38 01 02 B8 01 02 78 01 02"), answer), 0x9000);
    EXPECT_EQ(answer, Hex("00 00"));
    WithProbe([](ProbeCard& p) { p.hold_io_low = false; });
    ASSERT_EQ(Run(Hex("00 01 62 38 01 02 B8 01 02"), answer), 0x9000);
    EXPECT_EQ(answer, Hex("FF FF"));
}

TEST_F(ContactScriptTest, DataBitsGoOutLeastSignificantFirst) {
    Open();
    Bytes answer;
    // 16 executions of 12 take two data bytes, A5 then 01.
    Run(Hex("00 01 72 7A 05 12 50 40 A5 01 78 01 02"), answer);
    WithProbe([](ProbeCard& p) {
        EXPECT_EQ(p.io_at_rise, BitsOf({1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
    });
}

TEST_F(ContactScriptTest, IoIsAWiredAndOfReaderAndCard) {
    Open();
    Bytes answer;
    // Drive low, release (pull-up), enable again at the latched low, drive high.
    ASSERT_EQ(
        Run(Hex("00 01 42 00 01 02 00 01 62 00 01 02 00 01 72 00 01 02 00 01 52 00 01 02"), answer),
        0x9000);
    EXPECT_EQ(answer, Hex("A0"));  // samples 0 1 0 1 in the top four bits
    WithProbe([](ProbeCard& p) { p.hold_io_low = true; });
    ASSERT_EQ(Run(Hex("00 01 52 00 01 02 00 01 62 00 01 02"), answer), 0x9000);
    EXPECT_EQ(answer, Hex("00"));  // the card wins over the reader's high
}

TEST_F(ContactScriptTest, ClockAndResetFollowTheirOperations) {
    Open();
    Bytes answer;
    ASSERT_EQ(Run(Hex("07 08 40 00 50 00 43 03 53 03 78 01 02"), answer), 0x9000);
    EXPECT_EQ(answer, Hex("A0"));  // CLK 0 1, RST 0 1
    // Actions 2 and 3, waits and lines above 7 never touch the contacts.
    WithProbe([](ProbeCard& p) { p.changes.clear(); });
    Run(Hex("03 04 22 32 89 0A 78 01 02"), answer);
    WithProbe([](ProbeCard& p) { EXPECT_TRUE(p.changes.empty()); });
}

TEST_F(ContactScriptTest, WaitsPassTimeForTheCard) {
    Open();
    Bytes answer;
    // 81 = 10 us, 88 = 80 us, A3 = 300 us, C5 = 5 ms, E3 = 30 ms; B8 settles 100 us.
    Run(Hex("04 05 81 88 A3 C5 E3 B8 01 02 78 01 02"), answer);
    WithProbe([](ProbeCard& p) { EXPECT_EQ(p.elapsed_us, 10u + 80 + 300 + 5000 + 30000 + 100); });
}

TEST_F(ContactScriptTest, AScriptWithoutSamplesAnswersTheIoLevel) {
    Open();
    Bytes answer;
    EXPECT_EQ(Run(Hex("00 01 62 78 01 02"), answer), 0x0001);
    EXPECT_TRUE(answer.empty());
    WithProbe([](ProbeCard& p) { p.hold_io_low = true; });
    EXPECT_EQ(Run(Hex("00 01 62 78 01 02"), answer), 0x0000);
    EXPECT_TRUE(answer.empty());
    // Without a closing group, the level at the end of the script.
    EXPECT_EQ(Run(Hex("00 01 62"), answer), 0x0000);
}

TEST_F(ContactScriptTest, MalformedScriptsGetTheReadersErrorAndTouchNothing) {
    Open();
    const char* const scripts[] = {
        "3A",                    // OP without LEN
        "3A 03 02 50",           // LEN past the end
        "3A 02 02 50",           // LEN shorter than the operations
        "3A 03 12 50 40",        // the data byte of 12 missing
        "3A 05 12 50 40 AA BB",  // one data byte too many
        "00 01 62 07 08 50 40",  // a good group, then a truncated one
    };
    for (const char* s : scripts) {
        WithProbe([](ProbeCard& p) { p.changes.clear(); });
        Bytes answer;
        EXPECT_EQ(Run(Hex(s), answer), 0x6700) << s;
        EXPECT_TRUE(answer.empty()) << s;
        WithProbe([&](ProbeCard& p) { EXPECT_TRUE(p.changes.empty()) << s; });
    }
    // Lc that does not match the script's length.
    Bytes answer;
    EXPECT_EQ(Exchange(Hex("80 FF 00 00 05 00 01 62"), answer), 0x6700);
}

}  // namespace
}  // namespace divor::test
