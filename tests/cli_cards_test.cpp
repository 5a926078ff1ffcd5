// What the divor tool says about cards and readers: counts a read-back
// proves, the code guard before the last attempt, 6FF0 told apart, a reader
// that does not answer, and one detection per session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#ifdef DIVOR_CLI_EXE

#  include "cli_support.h"

namespace divor::test {
namespace {

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(DivorTool, APartlyFailedWriteReportsWhatTheReadBackProves) {
    // Byte 2 of the SLE4428-class card is protected: three of the four bytes
    // go in, and the count says so.
    const Outcome r =
        Divor({"--json", "--sim", "sle4428", "mem", "verify", "FFFF", "+", "mem", "protect",
               "write", "2", "AA", "--protect", "+", "mem", "write", "0", "01020304"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const std::vector<JsonObject> objects = ParseJsonLines(r.out);
    ASSERT_EQ(objects.size(), 3u) << r.out;
    EXPECT_EQ(Field(objects[2], "status"), "6581");
    EXPECT_EQ(Field(objects[2], "written"), "3");
    EXPECT_EQ(Field(objects[2], "first_unwritten"), "2");
    EXPECT_NE(r.err.find("3 of 4 bytes from 0x0000 hold the new data, 0x0002 does not"),
              std::string::npos)
        << r.err;
}

TEST_F(DivorTool, TheLastAttemptNeedsForce) {
    // The error counter is read from the card before the code goes out: with
    // one attempt left the code is presented only with --force.
    struct Case {
        std::string card;
        int wrong_before_last;
        std::string wrong, right, other;
    };
    const Case cases[] = {
        {"sle4428", 7, "1234", "FFFF", "1234"},
        {"sle4442", 2, "123456", "FFFFFF", "123456"},
    };
    for (const Case& c : cases) {
        const std::string card = c.card + ":" + Path(c.card + ".img");
        for (int i = 0; i < c.wrong_before_last; ++i)
            ASSERT_EQ(Divor({"--sim", card, "mem", "verify", c.wrong}).exit_code, 1) << c.card;
        Outcome r = Divor({"--sim", card, "mem", "verify", c.right});
        EXPECT_EQ(r.exit_code, 2) << c.card << r.err;
        EXPECT_NE(r.err.find("1 attempt left"), std::string::npos) << r.err;
        r = Divor({"--sim", card, "mem", "change-pin", c.right, c.other});
        EXPECT_EQ(r.exit_code, 2) << c.card << r.err;
        r = Divor({"--sim", card, "mem", "verify", c.right, "--force"});
        EXPECT_EQ(r.exit_code, 0) << c.card << r.err;
    }
}

TEST_F(DivorTool, NoAnswerIsToldApartFromNotSupported) {
    struct Case {
        std::vector<std::string> args;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"--sim", "sle4442", "mem", "read-bits", "0", "8"},
         "bit read: 6FF0 not supported for type 10 (SLE4442-class)"},
        {{"--sim", "eeprom24c16", "mem", "protect", "read", "0", "4"},
         "protected read: 6FF0 not supported for type 8 (two-wire EEPROM 2 KiB)"},
        // An empty slot answers no contact script, and says it has no card.
        {{"--sim", "none", "mem", "type"}, "no memory card detected: 6FF0 no card in the reader"},
        {{"--sim", "none", "mem", "read", "0", "1"}, "6FF0 no card in the reader"},
    };
    for (const Case& c : cases) {
        const Outcome r = Divor(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.args[2];
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    }
}

// Messages that name the cause, not a status word's general meaning.
TEST_F(DivorTool, RefusalsSayWhatTheUserCanDo) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"--sim", "sle4442", "mem", "write", "0x40", "00"},
         1,
         "6581 write not accepted by the card: no code was presented in this run"},
        // After a right code the card stays unlocked and cannot judge another.
        {{"--sim", "sle4442", "mem", "verify", "FFFFFF", "+", "mem", "verify", "123456"},
         1,
         "6FF0 no verdict: the card is still unlocked by the code accepted earlier"},
        {{"--sim", "at88sc102", "mem", "verify", "--selector", "9", "1234"},
         2,
         "type 15 (AT88SC102-class) has no code with selector 9; its selectors: 2, 22, 36, 52"},
        // A card without codes says so, with or without a selector; one whose
        // codes share a pattern shows the pattern.
        {{"--sim", "eeprom24c16", "mem", "verify", "FFFFFF", "--selector", "3"},
         2,
         "type 8 (two-wire EEPROM 2 KiB) has no code"},
        {{"--sim", "eeprom24c16", "mem", "verify", "FFFFFF"},
         2,
         "type 8 (two-wire EEPROM 2 KiB) has no code"},
        {{"--sim", "counter128", "mem", "change-pin", "1234", "5678"},
         2,
         "type 12 (counter-addressed 128-bit card) has no code"},
        {{"--sim", "at88sc1608", "mem", "verify", "--selector", "5", "123456"},
         2,
         "type 21 (AT88SC1608-class) has no code with selector 5; its selectors: 0xN3"},
        {{"--sim", "at88sc1604", "mem", "verify", "--selector", "0", "1230"},
         2,
         "type 18 (AT88SC1604-class) has no code with selector 0; its selectors: 2, 18, 34, 50, "
         "66, 82, 98, 114, 130"},
        // A code of another length than the selector's would be presented
        // padded, and cost an attempt.
        {{"--sim", "at88sc102", "mem", "verify", "--selector", "22", "1234"},
         2,
         "CODE must be 6 bytes (12 hex digits) for selector 22 on this card"},
        {{"--port", "usb10", "info"}, 2, "no reader is named usb10: USB readers are usb0 to usb9"},
    };
    for (const Case& c : cases) {
        const Outcome r = Divor(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args[2] << ": " << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    }
    // A code presented first makes the same write go through.
    EXPECT_EQ(
        Divor({"--sim", "sle4442", "mem", "verify", "FFFFFF", "+", "mem", "write", "0x40", "00"})
            .exit_code,
        0);
}

// A serial port with nothing behind it: every command is a link error (3),
// never a card's verdict.
TEST_F(DivorTool, AReaderThatDoesNotAnswerIsALinkErrorOnEveryCommand) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string port = ptsname(master);
    const std::vector<std::vector<std::string>> commands = {
        {"info"},
        {"mem", "read", "0", "1"},
        {"apdu", "00A4000000"},
    };
    for (const std::vector<std::string>& command : commands) {
        std::vector<std::string> args = {"--json", "--port", port};
        args.insert(args.end(), command.begin(), command.end());
        const Outcome r = Divor(args);
        EXPECT_EQ(r.exit_code, 3) << command[0] << ": " << r.err;
        const std::vector<JsonObject> objects = ParseJsonLines(r.out);
        ASSERT_EQ(objects.size(), 1u) << r.out;
        EXPECT_EQ(Field(objects[0], "exit_code"), "3");
    }
    close(master);
}

TEST_F(DivorTool, InfoDetectsTheMemoryCardOnce) {
    // The answer to reset comes once from info's detection and once from its
    // reset; the read detects nothing more. Before them the run's check
    // detects the card once, to check the read's range before info runs.
    Outcome r = Divor({"--trace", "info", "+", "mem", "read", "0", "1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Occurrences(r.err, "< A2 13 10 91 90 00"), 3u) << r.err;
    // A range-checked command that is the first to touch the card needs no
    // detection of the check's own.
    r = Divor({"--trace", "mem", "read", "0", "1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Occurrences(r.err, "< A2 13 10 91 90 00"), 1u) << r.err;
}

}  // namespace
}  // namespace divor::test

#endif  // DIVOR_CLI_EXE
