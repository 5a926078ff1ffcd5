// APDUs as applications write them, through the tool against a strict T=0
// card on a virtual reader that this test serves on a pseudo-terminal: the
// tool opens it with --port as it opens a real reader.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#ifdef DIVOR_CLI_EXE

#  include "cli_support.h"
#  include "sim/card.h"
#  include "sim/virtual_reader.h"

namespace divor::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Sw(uint16_t sw, Bytes data = {}) {
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw & 0xFF));
    return data;
}

Bytes Pattern(size_t n, uint8_t first) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
    return out;
}

// A card as strict as a T=0 chip: a trailing Le byte after data is refused
// (6700), an answer of a case 4 command waits behind 61xx for GET RESPONSE,
// a read with a P3 other than the file's length gets 6Cxx.
class StrictT0Card final : public sim::Card {
  public:
    explicit StrictT0Card(Bytes atr) : atr_(std::move(atr)) {}
    std::string_view Kind() const override { return "strict-t0"; }
    bool IsMicroprocessor() const override { return true; }
    std::vector<uint8_t> AnswerToReset() override { return atr_; }
    std::string SaveImage() const override { return {}; }
    bool LoadImage(std::string_view) override { return false; }

    std::vector<uint8_t> Transmit(std::span<const uint8_t> apdu) override {
        if (apdu.size() < 5) return Sw(0x6700);
        const size_t p3 = apdu[4];
        const size_t body = apdu.size() - 5;
        switch (apdu[1]) {
            case 0xA4:  // SELECT: 12 bytes of file control information wait
                if (body != p3) return Sw(0x6700);
                waiting_ = Pattern(12, 0x60);
                return Sw(static_cast<uint16_t>(0x6100 | waiting_.size()));
            case 0xB0:  // READ BINARY of a 6-byte file: P3 must be 6
                if (body != 0) return Sw(0x6700);
                if (p3 != 6) return Sw(0x6C06);
                return Sw(0x9000, Pattern(6, 0xA0));
            case 0xC0: {  // GET RESPONSE
                if (body != 0 || waiting_.empty()) return Sw(0x6985);
                const size_t want = p3 == 0 ? 256 : p3;
                if (want > waiting_.size()) {
                    return Sw(static_cast<uint16_t>(0x6C00 | waiting_.size()));
                }
                Bytes out(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(want));
                waiting_.clear();
                return Sw(0x9000, out);
            }
            default:
                return Sw(0x6D00);
        }
    }

  private:
    Bytes atr_;
    Bytes waiting_;
};

// T=0 and T=1 offered, with TA1, TD1, TD2, TA3, TB3, three historical bytes
// and the check byte T=1 requires.
const Bytes kAtr = {0x3B, 0x93, 0x95, 0x81, 0x31, 0xFE, 0x45, 0x01, 0x02, 0x03, 0x0D};

class DivorApdu : public DivorTool {
  protected:
    void SetUp() override {
        DivorTool::SetUp();
        reader_.Insert(std::make_unique<StrictT0Card>(kAtr));
        port_ = reader_.ServeSerial();
    }
    void TearDown() override {
        reader_.Stop();
        DivorTool::TearDown();
    }
    Outcome Apdu(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--port", port_, "apdu"});
        return Divor(args);
    }

    sim::VirtualReader reader_;
    std::string port_;
};

TEST_F(DivorApdu, CasesAreSentTheWayT0TakesThemAndAnswersAreCompleted) {
    struct Case {
        std::string what;
        std::vector<std::string> args;
        int exit_code;
        std::string answer;  // the tool's answer line
    };
    const std::vector<Case> cases = {
        {"case 4 with Le: sent without Le, the answer fetched behind 61xx",
         {"00A4040002A0A100"},
         0,
         "< 60 61 62 63 64 65 66 67 68 69 6A 6B  9000 success"},
        {"case 4 with a small Le: only Le bytes asked for",
         {"00A4040002A0A104"},
         0,
         "< 60 61 62 63  9000 success"},
        {"case 3: the 61xx goes to the user as it is", {"00A4040002A0A1"}, 0, "< 610C"},
        {"case 2 with the wrong Le: asked again with the length the card names",
         {"00B0000000"},
         0,
         "< A0 A1 A2 A3 A4 A5  9000 success"},
        {"--raw: the case 4 bytes as they stand, which the card refuses",
         {"--raw", "00A4040002A0A100"},
         1,
         "< 6700 wrong length"},
        {"--raw: 6Cxx not followed up", {"--raw", "00B0000000"}, 1, "< 6C06"},
    };
    for (const Case& c : cases) {
        const Outcome r = Apdu(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.what << ": " << r.err;
        EXPECT_NE(r.out.find(c.answer), std::string::npos) << c.what << ":\n" << r.out;
    }
    // The trace shows each T=0 command the case handling made.
    const Outcome r = Apdu({"00A4040002A0A100", "--trace"});
    EXPECT_NE(r.err.find("> ICC_tsi_apiT0 00A4040002A0A1\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("> ICC_tsi_apiT0 00C000000C\n"), std::string::npos) << r.err;
}

TEST_F(DivorApdu, AtrExplainsTheAnswerToResetByteByByte) {
    const Outcome r = Divor({"--port", port_, "atr"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* line : {
             "atr:    3B 93 95 81 31 FE 45 01 02 03 0D",
             "TS  3B  direct convention",
             "T0  93  3 historical bytes",
             "TA1 95  clock rate factor Fi index 9, baud rate factor Di index 5",
             "TD1 81  protocol T=1",
             "TD2 31  protocol T=1",
             "TA3 FE",
             "TB3 45",
             "protocols: T=1",
             "historical bytes: 01 02 03",
             "TCK 0D  correct",
         }) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
}

TEST_F(DivorApdu, AMalformedShortApduIsRefusedBeforeTheCard) {
    Outcome r = Apdu({"00A4040003A0A1"});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("no APDU of case 1 to 4: its length byte 03 announces 3 bytes of data "
                         "and 2 follow (--raw sends the bytes as they are)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    r = Apdu({"--raw", "00A4040003A0A1"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.out.find("< 6700"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace divor::test

#endif  // DIVOR_CLI_EXE
