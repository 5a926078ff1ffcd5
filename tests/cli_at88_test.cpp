// The divor tool with the AT88SC102/1604-family cards of the virtual reader:
// the fuse command and the bit commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef DIVOR_CLI_EXE

#  include "cli_support.h"

namespace divor::test {
namespace {

// The fuse level holds for the commands after it in the same run, and only
// for them: the check of the whole run before it starts sets nothing.
TEST_F(DivorTool, FuseHoldsForTheRestOfTheRun) {
    const Outcome low = Divor({"--sim", "at88sc102", "mem", "verify", "1234", "+", "fuse", "off",
                               "+", "mem", "write", "2", "00"});
    EXPECT_EQ(low.exit_code, 1) << low.err;
    EXPECT_NE(low.err.find("6581"), std::string::npos) << low.err;

    const Outcome back =
        Divor({"--sim", "at88sc102", "mem", "verify", "1234", "+", "mem", "write", "2", "00", "+",
               "fuse",  "off",       "+",   "fuse",   "on",   "+", "mem", "write", "3", "00"});
    EXPECT_EQ(back.exit_code, 0) << back.err;

    const Outcome bad = Divor({"--sim", "at88sc102", "fuse", "maybe"});
    EXPECT_EQ(bad.exit_code, 2);
}

TEST_F(DivorTool, BitCommandsAndKeysReachTheCard) {
    const Outcome r = Divor({"--sim", "at88sc102", "mem",       "read-bits",    "0",
                             "16",    "+",         "mem",       "verify",       "1234",
                             "+",     "mem",       "verify",    "112233445566", "--selector",
                             "22",    "+",         "mem",       "write-bits",   "1408",
                             "0101",  "+",         "mem",       "read-bits",    "1408",
                             "4",     "+",         "mem",       "erase-bit",    "1408",
                             "+",     "mem",       "read-bits", "1408",         "4"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("00001111 00001111"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("bit 1408: 0101"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("bit 1408: 1111"), std::string::npos) << r.out;
}

// A zone whose erase an erase key guards is rewritten in one card session
// after the code and the key; without the key, or with a wrong one after
// the right one, the card keeps its old data and the tool says how much of
// a write holds the new data.
TEST_F(DivorTool, AKeyGuardedZoneIsRewrittenInOneSession) {
    const std::vector<std::string> card = {"--sim", "at88sc102:a.img"};
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), card.begin(), card.end());
        return Divor(args);
    };
    ASSERT_EQ(run({"mem", "verify", "1234", "+", "mem", "write", "42", "1234"}).exit_code, 0);

    // Without the key: the first word takes its zeros, the second needs an
    // erase the card refuses.
    const Outcome refused = run({"mem", "verify", "1234", "+", "mem", "write", "40", "ABCDABCD"});
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    EXPECT_NE(refused.err.find("2 of 4 bytes"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("6581"), std::string::npos) << refused.err;
    EXPECT_NE(run({"mem", "read", "40", "4"}).out.find("abcd 1234"), std::string::npos);

    const Outcome keyed = run({"mem", "verify", "1234", "+", "mem", "verify", "112233445566",
                               "--selector", "22", "+", "mem", "write", "42", "5678"});
    EXPECT_EQ(keyed.exit_code, 0) << keyed.err;
    EXPECT_NE(keyed.out.find("key accepted\n"), std::string::npos) << keyed.out;
    EXPECT_EQ(keyed.out.find("attempts left", keyed.out.find("key accepted")), std::string::npos)
        << keyed.out;
    EXPECT_NE(run({"mem", "read", "40", "4"}).out.find("abcd 5678"), std::string::npos);

    const Outcome wrong =
        run({"mem", "verify", "1234", "+", "mem", "verify", "112233445566", "--selector", "22", "+",
             "mem", "verify", "112233445567", "--selector", "22"});
    EXPECT_EQ(wrong.exit_code, 1) << wrong.out;
    EXPECT_NE(wrong.err.find("key not accepted"), std::string::npos) << wrong.err;
}

TEST_F(DivorTool, AnAt88sc1604ZoneIsRewrittenAfterItsCodes) {
    const std::vector<std::string> card = {"--sim", "at88sc1604:b.img"};
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), card.begin(), card.end());
        return Divor(args);
    };
    const std::vector<std::string> write_code = {"mem",    "verify", "1230",       "+",  "mem",
                                                 "verify", "1231",   "--selector", "18", "+"};
    std::vector<std::string> first = write_code;
    first.insert(first.end(), {"mem", "write", "30", "1234"});
    ASSERT_EQ(run(first).exit_code, 0);

    std::vector<std::string> no_erase_code = write_code;
    no_erase_code.insert(no_erase_code.end(), {"mem", "write", "30", "ABCD"});
    EXPECT_EQ(run(no_erase_code).exit_code, 1);
    EXPECT_NE(run({"mem", "read", "30", "2"}).out.find("1234"), std::string::npos);

    std::vector<std::string> both = write_code;
    both.insert(both.end(),
                {"mem", "verify", "1232", "--selector", "34", "+", "mem", "write", "30", "ABCD"});
    const Outcome rewritten = run(both);
    EXPECT_EQ(rewritten.exit_code, 0) << rewritten.err;
    EXPECT_NE(run({"mem", "read", "30", "2"}).out.find("abcd"), std::string::npos);
}

}  // namespace
}  // namespace divor::test

#endif
