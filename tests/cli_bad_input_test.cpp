// Files that are not what the tool expects: a directory or a FIFO where a
// file or an image is read, an image that cannot be saved, temporaries that
// a killed run left beside an image. Each gets one line naming the file and
// its own exit code, never an abort, a hang or a card-status exit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef DIVOR_CLI_EXE

#  include "cli_support.h"

namespace divor::test {
namespace {

using BadInput = DivorTool;

TEST_F(BadInput, ADirectoryOrFifoWhereAFileIsReadIsAUsageErrorNamingIt) {
    std::filesystem::create_directory(Path("dir"));
    ASSERT_EQ(mkfifo(Path("f.img").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string named;
    };
    const std::vector<Case> cases = {
        {"run DIR", {"run", "dir"}, "dir"},
        {"--json run DIR", {"--json", "run", "dir"}, "dir"},
        {"sha1 --in DIR", {"sha1", "--in", "dir"}, "dir"},
        {"mem write --in DIR", {"mem", "write", "0", "--in", "dir"}, "dir"},
        {"image DIR", {"--sim", "sle4442:dir", "mem", "read", "0", "1"}, "dir"},
        {"image FIFO", {"--sim", "sle4442:f.img", "mem", "read", "0", "1"}, "f.img"},
    };
    for (const Case& c : cases) {
        const Outcome r = Divor(c.args);
        EXPECT_EQ(r.exit_code, 2) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.find("terminate"), std::string::npos) << c.name;
        if (c.args[0] == "--json") {
            EXPECT_NE(r.out.find("\"exit_code\":2"), std::string::npos) << c.name << ": " << r.out;
        }
    }
    // The FIFO was never opened for reading, nor replaced.
    struct stat st {};
    ASSERT_EQ(stat(Path("f.img").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// No file may grow past 1 KiB (its signal ignored): the card's work succeeds
// and its output is written, and writing back the image of a 1 KiB card
// fails, as it does for root too.
TEST_F(BadInput, AnImageThatCannotBeSavedIsTheToolsOwnFailure) {
    const std::string no_file_may_grow = "trap '' XFSZ; ulimit -f 1;";
    const Outcome r =
        Divor({"--sim", "sle4428:card.img", "mem", "read", "0", "1"}, "", no_file_may_grow);
    EXPECT_EQ(r.exit_code, 4) << r.err;
    EXPECT_NE(r.err.find("not saved"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(Path("card.img")));
}

TEST_F(BadInput, TemporariesAKilledRunLeftBesideTheImageAreRemoved) {
    ASSERT_EQ(Divor({"--sim", "sle4442:card.img", "mem", "read", "0", "1"}).exit_code, 0);
    const std::vector<std::string> stale = {".card.img.Ab12Cd", ".card.img.zzzzzz"};
    const std::vector<std::string> kept = {".card.img.toolong1", ".other.img.Ab12Cd",
                                           "card.img.Ab12Cd"};
    for (const std::string& name : stale) std::ofstream(Path(name)) << "partial";
    for (const std::string& name : kept) std::ofstream(Path(name)) << "not ours";
    ASSERT_EQ(Divor({"--sim", "sle4442:card.img", "mem", "read", "0", "1"}).exit_code, 0);
    for (const std::string& name : stale) EXPECT_FALSE(std::filesystem::exists(Path(name))) << name;
    for (const std::string& name : kept) EXPECT_TRUE(std::filesystem::exists(Path(name))) << name;
}

}  // namespace
}  // namespace divor::test

#endif  // DIVOR_CLI_EXE
