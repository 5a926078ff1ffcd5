// A presented code never reaches the library's trace: the scripts that carry
// it are traced as their header and a run of the redaction byte of the same
// length, every other exchange as it went.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "memcard_fixture.h"
#include "reader/trace.h"

namespace divor::test {
namespace {

void CollectCommands(const TraceEvent& e, void* context) {
    if (e.direction != TraceEvent::Direction::kToReader) return;
    static_cast<std::vector<Bytes>*>(context)->emplace_back(e.bytes.begin(), e.bytes.end());
}

bool IsRedactedFormOf(const Bytes& traced, const Bytes& sent) {
    if (traced.size() != sent.size() || sent.size() <= 5) return false;
    if (!std::equal(sent.begin(), sent.begin() + 5, traced.begin())) return false;
    return std::all_of(traced.begin() + 5, traced.end(),
                       [](uint8_t b) { return b == kRedactedByte; });
}

struct CodeCase {
    const char* card;
    uint8_t type;
    uint8_t selector;
    Bytes code;
    size_t scripts_redacted;  // the exchanges of the code's presentation
};

void PrintTo(const CodeCase& c, std::ostream* os) {
    *os << c.card;
}

class CodeTraceTest : public MemCardTest, public ::testing::WithParamInterface<CodeCase> {
  protected:
    CodeTraceTest() : MemCardTest(GetParam().card) {}
    void TearDown() override {
        SetTraceSink(nullptr, nullptr);
        MemCardTest::TearDown();
    }
};

TEST_P(CodeTraceTest, APresentedCodeIsTracedOnlyAsARedactedRun) {
    const CodeCase& c = GetParam();
    Detect(c.type);
    ClearCommands();
    std::vector<Bytes> traced;
    SetTraceSink(CollectCommands, &traced);
    Bytes code = c.code;
    code.resize(8, 0);
    const int32_t sw = ICC_verify(handle, c.selector, code.data());
    SetTraceSink(nullptr, nullptr);
    EXPECT_EQ(sw & 0xFFF0, 0x63C0) << std::hex << sw;  // a wrong code, judged

    const std::vector<Bytes> sent = Commands();
    ASSERT_EQ(traced.size(), sent.size());
    size_t redacted = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        if (traced[i] == sent[i]) continue;
        EXPECT_TRUE(IsRedactedFormOf(traced[i], sent[i])) << "exchange " << i;
        ++redacted;
    }
    EXPECT_EQ(redacted, c.scripts_redacted);
}

INSTANTIATE_TEST_SUITE_P(Cards, CodeTraceTest,
                         // The SLE classes take each code byte as a command and its processing;
                         // type 10 also reads the code bytes back in each of its three
                         // security reads (in clear once the card is unlocked).
                         ::testing::Values(CodeCase{"sle4442", 10, 3, Hex("A5 5A C3"), 6 + 9},
                                           CodeCase{"sle4428", 9, 2, Hex("A5 5A"), 4},
                                           CodeCase{"card416", 11, 2, Hex("A5 5A"), 1},
                                           CodeCase{"at88sc102", 15, 2, Hex("A5 5A"), 1}),
                         [](const ::testing::TestParamInfo<CodeCase>& info) {
                             return std::string(info.param.card);
                         });

}  // namespace
}  // namespace divor::test
