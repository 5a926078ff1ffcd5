// End-to-end checks of the divor tool: the built executable against the
// virtual reader it starts in-process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#ifdef DIVOR_CLI_EXE

#  include "cli_support.h"

namespace divor::test {
namespace {

TEST_F(DivorTool, FirstCommandOfTheReadmeWorksWithNoSetup) {
    const Outcome r = Divor({"info"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("reader: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("type 10 (SLE4442-class)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("atr:    A2 13"), std::string::npos) << r.out;
}

TEST_F(DivorTool, MemoryReadIsAnAddressedHexDump) {
    const Outcome r = Divor({"--sim", "sle4442", "mem", "read", "0x10", "20"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    const std::regex row("[0-9a-f]{8}:( [0-9a-f ]{4}){8}  [ -~]{1,16}");
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, row)) << line;
    EXPECT_EQ(lines[0].substr(0, 10), "00000010: ");
    EXPECT_EQ(lines[1].substr(0, 10), "00000020: ");
    EXPECT_EQ(lines[1].size(), 10u + 39 + 2 + 4) << "a short row keeps the text column";
}

TEST_F(DivorTool, WrittenBytesPersistInTheCardImage) {
    const std::string card = "sle4442:" + Path("card.img");
    Outcome r = Divor(
        {"--sim", card, "mem", "verify", "FFFFFF", "+", "mem", "write", "0x40", "48656C6C6F"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("wrote 5 bytes at 0x0040"), std::string::npos) << r.out;

    r = Divor({"--sim", card, "mem", "read", "0x40", "5"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("00000040: 4865 6c6c 6f"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Hello"), std::string::npos) << r.out;

    r = Divor({"--sim", card, "mem", "dump", "--out", Path("dump.bin")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string dump = Slurp(Path("dump.bin"));
    ASSERT_EQ(dump.size(), 256u);
    EXPECT_EQ(dump.substr(0x40, 5), "Hello");
}

TEST_F(DivorTool, CommandFileRunsInOneSessionAndStopsAtTheFirstFailure) {
    std::ofstream(Path("perso.txt")) << "# personalise\n"
                                        "mem verify FFFFFF\n"
                                        "mem write 0x80 CAFE   # issuer bytes\n"
                                        "mem read 0x80 2\n"
                                        "mem read-bits 0 8\n"
                                        "mem read 0x80 1\n";
    const Outcome r = Divor({"--sim", "sle4442", "run", Path("perso.txt")});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.out.find("00000080: cafe"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("perso.txt:5: mem read-bits: bit read: 6FF0 not supported"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Lines(r.out).size(), 3u) << "the line after the failure ran:\n" << r.out;
}

TEST_F(DivorTool, WriteWithoutTheCodeIsRefusedByTheCard) {
    const Outcome r = Divor({"--sim", "sle4442", "mem", "write", "0x40", "00"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("6581 write not accepted by the card"), std::string::npos) << r.err;
}

TEST_F(DivorTool, CodesAreJudgedWithAttemptsLeft) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string text;
    };
    const std::string card = "sle4442:" + Path("codes.img");
    const std::vector<Case> cases = {
        {{"mem", "verify", "123456"}, 1, "63C2 wrong code, 2 attempts left"},
        {{"mem", "verify", "123456"}, 1, "63C1 wrong code, 1 attempt left"},
        {{"mem", "verify", "FFFFFF"}, 2, "1 attempt left"},  // the last one needs --force
        {{"mem", "verify", "FFFFFF", "--force"}, 0, "code accepted, 3 attempts left"},
        {{"mem", "change-pin", "FFFFFF", "A1B2C3"}, 0, "code changed"},
        {{"mem", "verify", "FFFFFF"}, 1, "63C2 wrong code"},
        {{"mem", "verify", "A1B2C3"}, 0, "code accepted"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--sim", card};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = Divor(args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args[2] << ": " << r.err;
        EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
    }
}

TEST_F(DivorTool, ApdusShareOneCardSessionAndLongCommandsPass) {
    // SUM answers the length and 16-bit sum of what arrived: 300 bytes of 01.
    std::string body;
    for (int i = 0; i < 300; ++i) body += "01";
    const Outcome r =
        Divor({"--sim", "iso7816", "apdu", "00A40000020001", "00B0000004", "80EA00002C" + body});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("< 00 01 02 03  9000 success"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("< 01 2C 01 2C  9000 success"), std::string::npos) << r.out;
}

TEST_F(DivorTool, ApduStopsAtTheFirstFailingStatusWord) {
    const Outcome r = Divor({"--sim", "iso7816", "apdu", "00A40000029999", "00B0000004"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("6A82 file not found"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("00 B0"), std::string::npos) << "the second APDU was sent";
}

TEST_F(DivorTool, JsonGivesOneObjectPerCommand) {
    Outcome r = Divor({"--json", "--sim", "sle4442", "mem", "type", "+", "mem", "read", "0", "4"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<JsonObject> objects = ParseJsonLines(r.out);
    ASSERT_EQ(objects.size(), 2u) << r.out;
    EXPECT_EQ(Field(objects[0], "command"), "mem type");
    EXPECT_EQ(Field(objects[0], "type"), "10");
    EXPECT_EQ(Field(objects[0], "size"), "256");
    EXPECT_EQ(Field(objects[1], "ok"), "true");
    EXPECT_EQ(Field(objects[1], "data"), "A2131091");

    r = Divor({"--sim", "sle4442", "mem", "verify", "000000", "--json"});
    EXPECT_EQ(r.exit_code, 1);
    objects = ParseJsonLines(r.out);
    ASSERT_EQ(objects.size(), 1u) << r.out;
    EXPECT_EQ(Field(objects[0], "ok"), "false");
    EXPECT_EQ(Field(objects[0], "status"), "63C2");
    EXPECT_EQ(Field(objects[0], "exit_code"), "1");
}

// Text that is not UTF-8 (a card's banner, a file name) still makes valid
// JSON, and so does a command line refused before any command ran.
TEST_F(DivorTool, EveryJsonLineParses) {
    const std::string odd_name = std::string("bad\xff\xc3(name\x01\"q\\.bin");
    const std::vector<std::vector<std::string>> cases = {
        {"--json", "--sim", "sle4442", "mem", "read", "0", "1", "--out", Path("none/") + odd_name},
        {"--json", "--sim", "sle4442", "mem", "write", "0", "\xe9\xff"},
        {"--json", "--sim", "sle4442", "info", "+", "mem", "dump"},
        {"--json", "--bogus-option"},
        {"--json", "--baud"},
        {"--json", "frobnicate\x80"},
        {"--json", "--sim", "iso7816", "apdu", "00A40000020001", "00B0000004"},
        {"--json", "--port", "/nonexistent/\xfe", "info"},
        {"--json", "cards", "+", "ports", "+", "sha1", "00"},
    };
    for (const std::vector<std::string>& args : cases) {
        const Outcome r = Divor(args);
        ASSERT_FALSE(r.out.empty()) << args[1] << " " << r.err;
        const std::vector<JsonObject> objects = ParseJsonLines(r.out);
        ASSERT_FALSE(objects.empty()) << r.out;
        EXPECT_EQ(Field(objects.back(), "exit_code"), std::to_string(r.exit_code)) << r.out;
    }
}

TEST_F(DivorTool, CardErrorsReportTheStatusWord) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string text;
    };
    const std::vector<Case> cases = {
        // A range outside the card's memory is refused by the tool before the
        // card is asked (a usage error), once the card's type is known.
        {{"--sim", "sle4442", "mem", "read", "300", "1"}, 2, "0x012C: address out of range"},
        {{"--sim", "sle4442", "mem", "read", "200", "100"}, 2, "range past the end"},
        {{"--sim", "sle4442", "mem", "read", "0", "0"}, 1, "6A86 bad length"},
        {{"--sim", "none", "info"}, 1, "no card in the reader"},
        {{"--port", "/nonexistent/ttyX", "info"},
         3,
         "cannot open reader /nonexistent/ttyX: no such device"},
    };
    for (const Case& c : cases) {
        const Outcome r = Divor(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args[2] << " " << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    }
}

TEST_F(DivorTool, RefusedArgumentsExitWithTwoAndOneLine) {
    const std::vector<std::vector<std::string>> cases = {
        {"frobnicate"},
        {"--sim", "sle4442", "mem", "read", "0x10"},
        {"--sim", "sle4442", "mem", "read", "0x10", "ten"},
        {"--sim", "sle4442", "mem", "write", "0", "ABC"},
        {"--sim", "sle4442", "mem", "verify", "FFFF"},
        {"--sim", "nosuchcard", "info"},
        {"--baud", "fast", "info"},
        {"--port", "/dev/null", "--sim", "sle4442", "info"},
        {"des", "0011", "00"},
        {"apdu", "00A4"},
        {"mem", "wobble"},
        {"info", "extra"},
    };
    for (const std::vector<std::string>& args : cases) {
        const Outcome r = Divor(args);
        EXPECT_EQ(r.exit_code, 2) << args.back() << ": " << r.err;
        ASSERT_FALSE(r.err.empty()) << args.back();
        EXPECT_EQ(r.err.rfind("divor: ", 0), 0u) << r.err;
    }
}

TEST_F(DivorTool, CryptoMatchesPublishedAndReferenceValues) {
    // DES: the classic "Now is t" block; SHA-1: FIPS 180-1 "abc"; the MACs were
    // computed with an independent DES implementation over the padded data.
    const std::string k1 = "0123456789ABCDEF";
    const std::string k12 = k1 + "FEDCBA9876543210";
    const std::string now = "4E6F77206973207468652074696D6520";  // "Now is the time "
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{"des", k1, "4E6F772069732074"}, "3FA40E8A984D4815"},
        {{"des", "--decrypt", k1, "3FA40E8A984D4815"}, "4E6F772069732074"},
        {{"3des", k12, now}, "D80A0D8B2BAE5E4E6A0094171ABCFC27"},
        {{"mac", k1, now}, "791C65F2A7390BFA"},
        {{"mac", "--iv", "1122334455667788", k12, now}, "1D28637EAC653AEF"},
        {{"sha1", "616263"}, "A9993E364706816ABA3E25717850C26C9CD0D89D"},
    };
    for (const Case& c : cases) {
        const Outcome r = Divor(c.args);
        EXPECT_EQ(r.exit_code, 0) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.out, c.out + "\n") << c.args[0];
    }
    std::ofstream(Path("abc.txt")) << "abc";
    EXPECT_EQ(Divor({"sha1", "--in", Path("abc.txt")}).out,
              "A9993E364706816ABA3E25717850C26C9CD0D89D\n");
}

TEST_F(DivorTool, LongDumpDrawsNoBarWhenNotATerminal) {
    const Outcome r = Divor({"--sim", "eeprom24c64", "mem", "dump"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Lines(r.out).size(), 8192u / 16);
    EXPECT_EQ(r.err.find("bytes/s"), std::string::npos);
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << "a progress bar went to a pipe";
}

TEST_F(DivorTool, TraceShowsTheExchangesInHex) {
    const Outcome r = Divor({"--trace", "info"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("80 19 00 00 00"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("< "), std::string::npos);
}

// The tool's own call lines show a code or a seed as a run of '*', two a
// byte of the buffer the library is given, and every other argument as it is.
TEST_F(DivorTool, TraceCallLinesHideCodesAndSeeds) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"mem", "verify", "FFFFFF"}, "> ICC_verify 3 ****************"},
        {{"mem", "change-pin", "FFFFFF", "A5C396", "--force"},
         "> ICC_change_pin 3 **************** ****************"},
        {{"--sim", "at88sc1608", "mem", "auth", "0123456789ABCDEF", "0011223344556677"},
         "> AT1608_Auth 0123456789ABCDEF ****************"},
        {{"mem", "verify", "FFFFFF", "+", "mem", "write", "0x40", "A5C3"},
         "> ICC_write_bin 0x0040 A5C3"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--trace"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = Divor(args);
        const std::vector<std::string> lines = Lines(r.err);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end())
            << c.line << " not in\n"
            << r.err;
    }
}

// A mistyped code, key or seed is nearly the secret: the error names the
// argument without quoting it (other hex arguments are quoted).
TEST_F(DivorTool, MistypedSecretsAreRefusedWithoutBeingQuoted) {
    const std::vector<std::string> cases[] = {
        {"mem", "verify", "A5C3Z9"},
        {"mem", "change-pin", "A5C3Z9", "FFFFFF"},
        {"mem", "change-pin", "FFFFFF", "A5C3Z9"},
        {"--sim", "at88sc1608", "mem", "auth", "0011223344556677", "A5C3Z9"},
        {"des", "A5C3Z9", "00"},
        {"--json", "mem", "verify", "A5C3Z9"},
    };
    for (const std::vector<std::string>& args : cases) {
        const Outcome r = Divor(args);
        EXPECT_EQ(r.exit_code, 2) << args[1];
        EXPECT_NE((r.out + r.err).find("is not hex"), std::string::npos) << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find("A5C3"), std::string::npos) << r.out << r.err;
    }
    EXPECT_NE(Divor({"mem", "write", "0", "A5C3Z9"}).err.find("'A5C3Z9'"), std::string::npos);
}

TEST_F(DivorTool, HelpListsCommandsAndExitCodes) {
    Outcome r = Divor({"--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("mem protect write"), std::string::npos);
    EXPECT_NE(r.out.find("Exit codes"), std::string::npos);
    r = Divor({"mem", "read", "--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("usage: divor [OPTIONS] mem read ADDR LEN"), std::string::npos) << r.out;
}

// The manual page and the completion are made from the tables --help shows:
// every command of the help is in both, and the completion completes.
TEST_F(DivorTool, ManPageAndCompletionFollowTheHelp) {
    const std::string help = Divor({"--help"}).out;
    const std::string man = Divor({"help", "--man"}).out;
    const Outcome completion = Divor({"help", "--bash-completion"});
    ASSERT_EQ(completion.exit_code, 0);
    std::ofstream(Path("divor.bash")) << completion.out;
    const std::vector<std::string> lines = Lines(help);
    const auto commands = std::find(lines.begin(), lines.end(), "Commands:");
    ASSERT_NE(commands, lines.end()) << help;
    size_t seen = 0;
    for (auto it = commands + 1; it != lines.end() && !it->empty(); ++it) {
        if (it->rfind("  ", 0) != 0 || (*it)[2] == ' ') continue;
        // The command's name: its leading lower-case words, before its usage.
        std::string name;
        std::istringstream words(it->substr(2, it->find("  ", 2) - 2));
        for (std::string w;
             words >> w &&
             std::all_of(w.begin(), w.end(),
                         [](char c) { return std::islower(c) || std::isdigit(c) || c == '-'; }) &&
             w[0] != '-';) {
            name += (name.empty() ? "" : " ") + w;
        }
        std::string roff;
        for (char c : name) roff += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_NE(man.find(".B " + roff), std::string::npos) << name;
        EXPECT_NE(completion.out.find(name.substr(name.rfind(' ') + 1)), std::string::npos) << name;
        ++seen;
    }
    EXPECT_GT(seen, 15u);
    const std::string complete =
        "cd " + Quote(dir_) +
        " && bash -c 'source divor.bash; COMP_WORDS=(divor --sim sle4442 mem "
        "re); COMP_CWORD=4; _divor; echo ${COMPREPLY[*]}; COMP_WORDS=(divor mem read 0 1 --o); "
        "COMP_CWORD=5; _divor; echo ${COMPREPLY[*]}; COMP_WORDS=(divor --sim sl); COMP_CWORD=2; "
        "_divor; echo ${COMPREPLY[*]}; "
        // Choices of a usage ("on|off"), and --name=VALUE as bash splits it.
        "COMP_WORDS=(divor fuse \"\"); COMP_CWORD=2; _divor; echo ${COMPREPLY[*]}; "
        "COMP_WORDS=(divor --sim = sl); COMP_CWORD=3; _divor; echo ${COMPREPLY[*]}; "
        "COMP_WORDS=(divor --sim = sle4442 mem re); COMP_CWORD=5; _divor; echo ${COMPREPLY[*]}; "
        "COMP_WORDS=(divor ru); COMP_CWORD=1; _divor; echo ${COMPREPLY[*]}' >" +
        Quote(Path("completed"));
    ASSERT_EQ(std::system(complete.c_str()), 0);
    EXPECT_EQ(
        Lines(Slurp(Path("completed"))),
        (std::vector<std::string>{"read read-bits", "--out", "sle4428 sle4442", "--help off on",
                                  "sle4428 sle4442", "read read-bits", "run"}));
}

}  // namespace
}  // namespace divor::test

#endif  // DIVOR_CLI_EXE
