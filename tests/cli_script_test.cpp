// Runs of several commands: + chains and command files share one card
// session, are checked as a whole before the first exchange, and say where
// an error was written.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#ifdef DIVOR_CLI_EXE

#  include "cli_support.h"

namespace divor::test {
namespace {

TEST_F(DivorTool, ApdusOfAChainAndOfAFileShareOneCardSession) {
    // The file selected by the first APDU stays selected: the card is reset
    // once per session, and again only where a `reset` line says so.
    Outcome r = Divor({"--sim", "iso7816", "apdu", "00A40000020001", "+", "apdu", "00B0000004"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("< 00 01 02 03  9000 success"), std::string::npos) << r.out;

    const std::string script =
        "# bare hex lines are APDUs\n"
        "00A40000020001\n"
        "00 B0 00 00 02   # two bytes\n"
        "reset\n"
        "00B0000002\n";
    r = Divor({"--sim", "iso7816", "run", "-"}, script);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("< 00 01  9000 success"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("atr:    3B 02 14 50"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("<stdin>:5: apdu: APDU 1 of 1: 6986 command not allowed"),
              std::string::npos)
        << r.err;
}

TEST_F(DivorTool, ATypoInALateLineStopsTheRunBeforeAnyExchange) {
    struct Case {
        std::string script;
        std::string error;  // on stderr, with FILE:LINE
    };
    const std::vector<Case> cases = {
        {"mem verify FFFFFF\nmem write 0x80 CAFE\nmem write 0x90 XYZ\n",
         "perso.txt:3: mem write: data 'XYZ' is not hex"},
        {"mem verify FFFFFF\n\n# comment\nmem wirte 0x80 CAFE\n",
         "perso.txt:4: mem: unknown command 'wirte'"},
        {"mem verify FFFFFF\nmem write 0x80 CAFE + mem read 0x80\n",
         "perso.txt:2: mem read: missing LEN"},
        {"mem verify FFFFFF\nmem write 0x80 CAFE --bogus\n",
         "perso.txt:2: mem write: unknown option --bogus"},
        {"mem verify FFFFFF\n00A4\n", "perso.txt:2: apdu: '00A4' is 2 bytes"},
        {"mem verify FFFFFF\nrun other.txt\n",
         "perso.txt:2: run: a command file cannot run another"},
        // Addresses and lengths against the detected card's areas.
        {"mem verify FFFFFF\nmem write 0x80 CAFE\nmem write 0x300 00\n",
         "perso.txt:3: mem write: 0x0300: address out of range; type 10 (SLE4442-class) has "
         "256 bytes"},
        {"mem verify FFFFFF\nmem read 0xF0 17\n",
         "perso.txt:2: mem read: 0x00F0 + 17 bytes: range past the end"},
        {"mem verify FFFFFF\nmem protect write 0x1F 0000\n",
         "perso.txt:2: mem protect write: 0x001F + 2 bytes: range past the end; type 10 "
         "(SLE4442-class) has 32 bytes under protection flags"},
    };
    for (const Case& c : cases) {
        std::ofstream(Path("perso.txt")) << c.script;
        const std::string image = Path("card.img");
        std::filesystem::remove(image);
        const Outcome r = Divor({"--sim", "sle4442:" + image, "run", "perso.txt"});
        EXPECT_EQ(r.exit_code, 2) << c.script;
        EXPECT_NE(r.err.find("divor: " + c.error), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << "a command ran before the whole file was checked";
        EXPECT_FALSE(std::filesystem::exists(image)) << "the card was touched: " << c.script;
    }
    // The same holds for a chain on the command line.
    const Outcome r = Divor({"--json", "--sim", "sle4442", "mem", "verify", "FFFFFF", "+", "mem",
                             "write", "0x80", "CAFE", "+", "mem", "write", "1", "ZZ"});
    EXPECT_EQ(r.exit_code, 2);
    const std::vector<JsonObject> objects = ParseJsonLines(r.out);
    ASSERT_EQ(objects.size(), 1u) << r.out;
    EXPECT_EQ(Field(objects[0], "command"), "mem write");
    EXPECT_EQ(Field(objects[0], "ok"), "false");
}

TEST_F(DivorTool, ApduWarningsGoOnUnlessStrictAndCarryIsoMeanings) {
    // READ BINARY past the end of the 32-byte file answers 6282 with the bytes
    // there are: a warning, so the chain goes on to the second command.
    Outcome r = Divor(
        {"--sim", "iso7816", "apdu", "00A40000020002", "00B0001C08", "+", "apdu", "00B0000001"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("6282 warning: end of file reached before Le bytes"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("range past the end of memory"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("> 00 B0 00 00 01"), std::string::npos) << r.out;

    r = Divor(
        {"--sim", "iso7816", "apdu", "--strict", "00A40000020002", "00B0001C08", "00B0000001"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.find("> 00 B0 00 00 01"), std::string::npos) << "--strict went on";
}

TEST_F(DivorTool, OptionsStandAnywhereAndTakeTheirValueEitherWay) {
    const std::vector<std::vector<std::string>> same = {
        {"--sim", "sle4442", "mem", "read", "0", "4"},
        {"--sim=sle4442", "mem", "read", "0", "4"},
        {"mem", "read", "0", "4", "--sim", "SLE4442"},
        {"mem", "read", "--sim=Sle4442", "0", "4"},
    };
    for (const std::vector<std::string>& args : same) {
        const Outcome r = Divor(args);
        EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
        EXPECT_EQ(r.out, "00000000: a213 1091                                ....\n") << args[0];
    }
    EXPECT_EQ(Divor({"-V"}).out, "divor 1.0.0\n");
    EXPECT_EQ(Divor({"mem", "read", "0", "1", "--out=" + Path("one.bin")}).out,
              "wrote 1 byte from 0x0000 to " + Path("one.bin") + "\n");
    const Outcome help = Divor({"--help"});
    EXPECT_NE(help.out.find("-V"), std::string::npos);
    EXPECT_NE(help.out.find("DIVOR_PORT"), std::string::npos);
}

TEST_F(DivorTool, DivorPortIsTheDefaultReaderAndSimStillWins) {
    const std::string env = "DIVOR_PORT=/nonexistent/ttyQ";
    Outcome r = Divor({"info"}, "", env);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.err.find("cannot open reader /nonexistent/ttyQ: no such device"), std::string::npos)
        << r.err;
    r = Divor({"--sim", "sle4442", "info"}, "", env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// --keep-going: every line runs, each failure is reported with its line,
// and the exit code is the first failure's; the check before the run stays.
TEST_F(DivorTool, KeepGoingRunsEveryLineAndReportsEachFailure) {
    std::ofstream(Path("perso.txt")) << "mem verify FFFFFF\n"
                                        "mem read-bits 0 8\n"
                                        "mem write 0x40 CAFE\n"
                                        "mem verify 000000\n"
                                        "mem read 0x40 2\n";
    Outcome r = Divor({"--json", "--sim", "sle4442", "run", "perso.txt", "--keep-going"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const std::vector<JsonObject> objects = ParseJsonLines(r.out);
    ASSERT_EQ(objects.size(), 5u) << r.out;
    const std::vector<std::string> ok = {"true", "false", "true", "false", "true"};
    for (size_t i = 0; i < ok.size(); ++i) EXPECT_EQ(Field(objects[i], "ok"), ok[i]) << i;
    EXPECT_EQ(Field(objects[1], "at"), "perso.txt:2");
    EXPECT_EQ(Field(objects[4], "data"), "CAFE");
    EXPECT_NE(r.err.find("perso.txt:2: mem read-bits"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("perso.txt:4: mem verify"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("divor: 2 of 5 commands failed"), std::string::npos) << r.err;
    // Without it the run ends at line 2.
    r = Divor({"--json", "--sim", "sle4442", "run", "perso.txt"});
    EXPECT_EQ(ParseJsonLines(r.out).size(), 2u) << r.out;
    // A typo still stops everything before the first exchange.
    std::ofstream(Path("perso.txt"), std::ios::app) << "mem write 0x300 00\n";
    r = Divor({"--sim", "sle4442", "run", "--keep-going", "perso.txt"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
}

TEST_F(DivorTool, RunHasItsHelpAndJsonKeepsStandardOutputToItself) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"run", "--help"}, {"help", "run"}, {"run", "-h"}}) {
        const Outcome r = Divor(args);
        EXPECT_EQ(r.exit_code, 0) << args[0] << " " << args[1] << ": " << r.err;
        EXPECT_NE(r.out.find("run FILE [--keep-going]"), std::string::npos) << r.out;
    }
    const Outcome r = Divor({"--json", "--sim", "sle4442", "mem", "read", "0", "2", "--out", "-"});
    EXPECT_EQ(r.exit_code, 2);
    ASSERT_EQ(ParseJsonLines(r.out).size(), 1u) << "raw bytes beside the JSON: " << r.out;
    EXPECT_NE(r.err.find("--out - and --json would both write standard output"), std::string::npos)
        << r.err;
}

// The virtual reader stays the default for a first try, but never passes
// for a real one: stderr says so, and so does every JSON object.
TEST_F(DivorTool, TheVirtualDefaultIsNeverSilent) {
    Outcome r = Divor({"--json", "mem", "read", "0", "1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("no --port or DIVOR_PORT given: using the virtual reader with a "
                         "throwaway sle4442 card"),
              std::string::npos)
        << r.err;
    std::vector<JsonObject> objects = ParseJsonLines(r.out);
    ASSERT_EQ(objects.size(), 1u) << r.out;
    EXPECT_EQ(Field(objects[0], "reader"), "virtual");
    // Asked for by name: no warning, still marked in the JSON.
    r = Divor({"--json", "--sim", "sle4442", "mem", "read", "0", "1"});
    EXPECT_EQ(r.err, "");
    objects = ParseJsonLines(r.out);
    ASSERT_EQ(objects.size(), 1u) << r.out;
    EXPECT_EQ(Field(objects[0], "reader"), "virtual");
    // A variable that came out empty is an error, not the virtual card.
    for (const std::string& env : {std::string("DIVOR_PORT="), std::string("DIVOR_PORT=''")}) {
        r = Divor({"--json", "mem", "write", "0x40", "00"}, "", env);
        EXPECT_EQ(r.exit_code, 2) << env;
        EXPECT_NE(r.err.find("DIVOR_PORT is set but empty"), std::string::npos) << r.err;
        objects = ParseJsonLines(r.out);
        ASSERT_EQ(objects.size(), 1u) << r.out;
        EXPECT_EQ(Field(objects[0], "reader"), "<missing>") << "no reader was opened";
    }
    // Commands that need no reader open none, whatever the variable says.
    r = Divor({"sha1", "616263"}, "", "DIVOR_PORT=");
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(DivorTool, OpenFailuresNameThePathAndTheReason) {
    std::ofstream(Path("plain")) << "x";
    std::filesystem::create_directory(Path("devices"));
    const std::string devices = "DIVOR_DEVICE_DIR=" + Path("devices");
    struct Case {
        std::vector<std::string> args;
        std::string env;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"--port", "usb3", "info"},
         devices,
         "cannot open reader usb3 (" + Path("devices") + "/rudur3): no such device"},
        {{"--port", Path("plain"), "info"}, "", "not a serial port"},
        {{"--port", "COM9", "info"}, "", "cannot open reader COM9 (/dev/ttyS8): "},
    };
    for (const Case& c : cases) {
        const Outcome r = Divor(c.args, "", c.env);
        EXPECT_EQ(r.exit_code, 3) << c.args[1];
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    }
}

TEST_F(DivorTool, PortsListsTheUsbReaderNodesPresent) {
    std::filesystem::create_directory(Path("devices"));
    std::ofstream(Path("devices/rudur2")) << "";
    const Outcome r = Divor({"--json", "ports"}, "", "DIVOR_DEVICE_DIR=" + Path("devices"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<JsonObject> objects = ParseJsonLines(r.out);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_NE(Field(objects[0], "ports")
                  .find("{\"name\": \"usb2\", \"path\": \"" + Path("devices") +
                        "/rudur2\", \"kind\": \"usb\"}"),
              std::string::npos)
        << Field(objects[0], "ports");
}

}  // namespace
}  // namespace divor::test

#endif  // DIVOR_CLI_EXE
