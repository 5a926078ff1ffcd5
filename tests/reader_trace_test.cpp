// The library's own trace of every exchange, and the command-line tool's
// --trace on a real port, which shows it.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "reader/trace.h"
#include "reader_fixture.h"

namespace divor::test {
namespace {

using sim::Reply;

struct Seen {
    TraceEvent::Direction direction;
    int32_t handle;
    Bytes bytes;
    uint16_t sw;
    uint64_t elapsed_us;
};

void Collect(const TraceEvent& e, void* context) {
    auto* seen = static_cast<std::vector<Seen>*>(context);
    seen->push_back({e.direction, e.handle, {e.bytes.begin(), e.bytes.end()}, e.sw, e.elapsed_us});
}

class LibraryTrace : public SerialReaderTest {
  protected:
    void TearDown() override {
        SetTraceSink(nullptr, nullptr);
        SerialReaderTest::TearDown();
    }
};

// The trace file that DIVOR_TRACE names: a card command that carries a
// code or an authentication value shows its header only on the T=0 path as
// everywhere, other commands show in full, and a new file is the user's
// alone.
TEST_F(LibraryTrace, TheTraceFileHidesWhatCardCommandsCarryOfSecrets) {
    const std::string file = testing::TempDir() + "divor_t0_trace_" + std::to_string(getpid());
    std::remove(file.c_str());
    CT_close(handle);
    ASSERT_EQ(setenv("DIVOR_TRACE", file.c_str(), 1), 0);
    handle = CT_open(path.c_str(), 9600);
    unsetenv("DIVOR_TRACE");
    ASSERT_NE(handle, -1);
    const Bytes commands[] = {
        Hex("00 20 00 01 04 31 32 33 34"),              // VERIFY
        Hex("80 24 00 01 08 31 32 33 34 35 36 37 38"),  // CHANGE REFERENCE DATA
        Hex("00 82 00 00 04 41 42 43 44"),              // EXTERNAL AUTHENTICATE
        Hex("00 A4 00 00 02 3F 00"),                    // SELECT
    };
    for (const Bytes& apdu : commands) {
        uint8_t resp[258];
        int32_t resp_len = 0;
        ICC_tsi_apiT0(handle, static_cast<int32_t>(apdu.size()), apdu.data(), &resp_len, resp);
    }
    CT_close(handle);
    handle = -1;

    std::ifstream in(file);
    ASSERT_TRUE(in) << file;
    std::stringstream text;
    text << in.rdbuf();
    const std::string t = text.str();
    EXPECT_EQ(t.find("31 32 33 34"), std::string::npos) << t;
    EXPECT_EQ(t.find("41 42 43 44"), std::string::npos) << t;
    EXPECT_NE(t.find("> 00 20 00 01 04 2A 2A 2A 2A\n"), std::string::npos) << t;
    EXPECT_NE(t.find("> 80 24 00 01 08 2A 2A 2A 2A 2A 2A 2A 2A\n"), std::string::npos) << t;
    EXPECT_NE(t.find("> 00 A4 00 00 02 3F 00\n"), std::string::npos) << t;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::remove(file.c_str());
}

TEST_F(LibraryTrace, EveryExchangeWithDirectionHandleBytesStatusAndTime) {
    std::vector<Seen> seen;
    SetTraceSink(Collect, &seen);
    uint8_t len = 0;
    uint8_t atr[255];
    ASSERT_EQ(ICC_reset(handle, &len, atr), 0x9000);
    vr.SetHook([](std::span<const uint8_t>) {
        Reply r = Reply::Status(0x9000);
        r.wire = Reply::Wire::kBadLrc;
        return std::optional<Reply>(r);
    });
    ASSERT_EQ(ICC_present(handle), 0xFFFF);
    SetTraceSink(nullptr, nullptr);
    ASSERT_EQ(ICC_present(handle), 0xFFFF);

    ASSERT_EQ(seen.size(), 4u) << "nothing is traced once the sink is unset";
    const struct {
        TraceEvent::Direction direction;
        const char* bytes;
        uint16_t sw;
    } want[] = {
        {TraceEvent::Direction::kToReader, "00 12 00 00 00", 0},
        {TraceEvent::Direction::kFromReader, "3B 02 14 50", 0x9000},
        {TraceEvent::Direction::kToReader, "80 17 01 01 00", 0},
        {TraceEvent::Direction::kFromReader, "", 0xFFFF},  // a link failure has no answer
    };
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].direction, want[i].direction) << i;
        EXPECT_EQ(seen[i].handle, handle) << i;
        EXPECT_EQ(seen[i].bytes, Hex(want[i].bytes)) << i;
        EXPECT_EQ(seen[i].sw, want[i].sw) << i;
        if (i > 0) {
            EXPECT_GE(seen[i].elapsed_us, seen[i - 1].elapsed_us) << i;
        }
    }
    // The clock counts microseconds: an exchange over a pseudo-terminal takes several.
    EXPECT_GT(seen[3].elapsed_us - seen[2].elapsed_us, 0u);
}

#ifdef DIVOR_CLI_EXE
// On a real port (here a virtual reader the tool does not know about) the
// tool's --trace shows the exchanges themselves, not only the calls.
TEST(ToolTrace, RealPortShowsTheExchanges) {
    sim::VirtualReader vr;
    vr.Insert(sim::MakeCard("sle4442"));
    const std::string path = vr.ServeSerial();
    const std::string cmd =
        std::string(DIVOR_CLI_EXE) + " --port " + path + " --trace info 2>&1 >/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string err;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) err += buf;
    EXPECT_EQ(pclose(p), 0) << err;
    EXPECT_NE(err.find("> 80 19 00 00 00"), std::string::npos) << err;
    EXPECT_NE(err.find(" ms < "), std::string::npos) << err;
    vr.Stop();
}
#endif

}  // namespace
}  // namespace divor::test
