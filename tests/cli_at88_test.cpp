// The divor tool with the AT88SC102/1604-family cards of the virtual reader:
// the fuse command, the bit commands, the types detection never gives and
// the operations at the card's address counter.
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

// A wrong code after the right one is refused: the card compares what the
// tool drives, not its own output of the accepted code.
TEST_F(DivorTool, AWrongCodeAfterTheRightOneIsRefused) {
    const Outcome r =
        Divor({"--sim", "at88sc1604", "mem", "verify", "1230", "+", "mem", "verify", "1232",
               "--selector", "34", "+", "mem", "verify", "123F", "--selector", "34"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("63C7"), std::string::npos) << r.err;
}

// Types 14, 16 and 17 are reached by naming them: each serves the card with
// its own operations for the rest of the run.
TEST_F(DivorTool, TypesDetectionNeverGivesAreNamed) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        const char* shown;  // in stdout (exit 0) or stderr
    };
    const Case cases[] = {
        {{"mem", "set-type", "14", "+", "mem", "read", "0", "2"}, 0, "f0f0"},
        {{"mem", "set-type", "16", "+", "mem", "verify", "1234", "+", "mem", "write", "14", "00"},
         0,
         "wrote 1 byte"},
        {{"mem", "set-type", "17", "+", "mem", "read-bits", "0", "8"}, 0, "bit 0: 00001111"},
        {{"mem", "set-type", "17", "+", "mem", "read", "0", "2"}, 1, "not supported for type 17"},
        {{"mem", "set-type", "9"}, 2, "types 14 to 18, not 9"},
        {{"mem", "set-type", "14", "+", "mem", "set-type", "15", "+", "mem", "type"},
         0,
         "type 15 (AT88SC102-class)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--sim", "at88sc102"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = Divor(args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args[2] << r.err;
        const std::string& where = c.exit_code == 0 ? r.out : r.err;
        EXPECT_NE(where.find(c.shown), std::string::npos) << c.args[2] << ": " << where;
    }
    const Outcome other = Divor({"--sim", "sle4442", "mem", "set-type", "14"});
    EXPECT_EQ(other.exit_code, 2);
    EXPECT_NE(other.err.find("this card is type 10"), std::string::npos) << other.err;
}

// The forms at the card's address counter: the erase there goes without
// identification, so it keeps the key that the way back through bit 0
// would take back; the raised write goes on from the counter by N steps.
TEST_F(DivorTool, OperationsAtTheCounter) {
    const Outcome keyed =
        Divor({"--sim", "at88sc102", "mem", "verify", "1234", "+", "mem", "verify", "A1B2C3D4",
               "--selector", "36", "+", "mem", "erase-here", "+", "mem", "read-bits", "1280", "4"});
    EXPECT_EQ(keyed.exit_code, 0) << keyed.err;
    EXPECT_NE(keyed.out.find("erased at the card's address counter, bit 1280"), std::string::npos)
        << keyed.out;
    EXPECT_NE(keyed.out.find("bit 1280: 1111"), std::string::npos) << keyed.out;

    // Without the key the erase is refused and the bit stays 0.
    const Outcome refused = Divor({"--sim", "at88sc102:c.img", "mem", "verify", "1234", "+", "mem",
                                   "read-bits", "1279", "1", "+", "mem", "erase-here"});
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    EXPECT_NE(refused.err.find("6581"), std::string::npos) << refused.err;
    EXPECT_NE(Divor({"--sim", "at88sc102:c.img", "mem", "read-bits", "1280", "1"})
                  .out.find("bit 1280: 0"),
              std::string::npos);

    const Outcome raised =
        Divor({"--sim",        "at88sc102", "mem",  "verify",    "1234", "+",
               "mem",          "read-bits", "1408", "8",         "+",    "mem",
               "raised-write", "--forward", "2",    "+",         "mem",  "raised-write",
               "1420",         "+",         "mem",  "read-bits", "1416", "8"});
    EXPECT_EQ(raised.exit_code, 0) << raised.err;
    EXPECT_NE(raised.out.find("raised write at bit 1418"), std::string::npos) << raised.out;
    EXPECT_NE(raised.out.find("bit 1416: 11010111"), std::string::npos) << raised.out;

    const Outcome both =
        Divor({"--sim", "at88sc102", "mem", "raised-write", "3", "--forward", "1"});
    EXPECT_EQ(both.exit_code, 2);
}

}  // namespace
}  // namespace divor::test

#endif
