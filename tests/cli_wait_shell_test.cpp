// divor wait and divor shell as users meet them: wait against divor-sim on a
// pseudo-terminal while cards go in and out on its standard input, and the
// shell fed by a pipe and typed at on a terminal.
#include <gtest/gtest.h>

#if defined(DIVOR_CLI_EXE) && defined(DIVOR_SIM_EXE)

#  include <pty.h>
#  include <signal.h>

#  include <chrono>
#  include <string>
#  include <vector>

#  include "cli_support.h"
#  include "sim_process.h"

namespace divor::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string Serial(SimProcess& sim) {
    const std::string line = sim.Line();
    return line.rfind("serial ", 0) == 0 ? line.substr(7) : "";
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What wait says without any card going in or out: the state found, and the
// exit code when that is not what was waited for.
TEST_F(DivorTool, WaitReportsTheStateFoundAndTimesOut) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::vector<std::string> events;  // "event" of each object, "" for an error object
        double min_seconds;
    };
    const Case cases[] = {
        {{"--sim", "sle4442", "wait", "--insert"}, 0, {"present"}, 0},
        {{"--sim", "iso7816", "wait", "--insert", "--timeout", "1"}, 0, {"present"}, 0},
        {{"--sim", "none", "wait", "--remove"}, 0, {"empty"}, 0},
        {{"--sim", "none", "wait", "--insert", "--timeout", "0.3"}, 5, {""}, 0.3},
        {{"--sim", "sle4442", "wait", "--remove", "--timeout=0.3"}, 5, {""}, 0.3},
        {{"--sim", "sle4442", "wait", "--count", "1", "--timeout", "0.3"}, 5, {"present", ""}, 0.3},
        // Watching without a count: the timeout ends the watch, not a failure.
        {{"--sim", "none", "wait", "--timeout", "0.3", "--interval", "50"},
         0,
         {"empty", "timeout"},
         0.3},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--json");
        const Clock::time_point start = Clock::now();
        const Outcome r = Divor(args);
        const double took = SecondsSince(start);
        const std::string what = c.args[1] + " " + c.args[3];
        EXPECT_EQ(r.exit_code, c.exit_code) << what << "\n" << r.err;
        EXPECT_GE(took, c.min_seconds) << what;
        EXPECT_LT(took, c.min_seconds + 5) << what;
        const std::vector<JsonObject> objects = ParseJsonLines(r.out);
        ASSERT_EQ(objects.size(), c.events.size()) << what << "\n" << r.out;
        for (size_t i = 0; i < objects.size(); ++i) {
            const JsonObject& o = objects[i];
            EXPECT_EQ(Field(o, "command"), "wait");
            EXPECT_EQ(Field(o, "reader"), "virtual");
            if (c.events[i].empty()) {
                EXPECT_EQ(Field(o, "ok"), "false") << what;
                EXPECT_EQ(Field(o, "exit_code"), "5") << what;
                EXPECT_NE(Field(o, "error").find("within 0.3 s"), std::string::npos) << what;
                continue;
            }
            EXPECT_EQ(Field(o, "event"), c.events[i]) << what;
            EXPECT_EQ(Field(o, "ok"), "true") << what;
        }
        if (c.args[1] == "sle4442" && c.exit_code == 0) {
            EXPECT_EQ(Field(objects[0], "card"), "memory");
            EXPECT_EQ(Field(objects[0], "type"), "10");
            EXPECT_EQ(Field(objects[0], "atr"), "A2131091");
        }
        if (c.args[1] == "iso7816") {
            EXPECT_EQ(Field(objects[0], "card"), "microprocessor");
            EXPECT_EQ(Field(objects[0], "atr").substr(0, 2), "3B");
        }
    }
}

TEST_F(DivorTool, WaitRefusesOptionsThatDoNotGoTogether) {
    const std::vector<std::string> cases[] = {
        {"wait", "--insert", "--remove"},   {"wait", "--insert", "--count", "2"},
        {"wait", "--timeout", "soon"},      {"wait", "--timeout", "1.2.3"},
        {"wait", "--count", "0"},           {"wait", "--interval", "1"},
        {"wait", "--interval", "70000"},    {"wait", "now"},
        {"wait", "--insert", "+", "bogus"},
    };
    for (const std::vector<std::string>& args : cases) {
        std::vector<std::string> with_sim = args;
        with_sim.insert(with_sim.begin(), {"--sim", "none"});
        const Outcome r = Divor(with_sim);
        EXPECT_EQ(r.exit_code, 2) << args[1] << " " << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// A real reader's slot, as divor-sim serves it: every insertion and removal
// is one JSON object as it comes, an insertion with the card's answer to
// reset and type, and --count ends the watch.
TEST_F(DivorTool, WaitFollowsCardsGoingInAndOutOfAReader) {
    SimProcess sim({"--card", "none"});
    const std::string port = Serial(sim);
    ASSERT_FALSE(port.empty());
    const pid_t divor = Start(
        {"--port", port, "--json", "wait", "--count", "3", "--interval", "50", "--timeout", "30"});
    ASSERT_TRUE(AwaitLines(1)) << Slurp(Path("err"));
    sim.Say("insert sle4442\n");
    ASSERT_EQ(sim.Line(), "inserted sle4442");
    ASSERT_TRUE(AwaitLines(2)) << Slurp(Path("err"));
    sim.Say("remove\n");
    ASSERT_EQ(sim.Line(), "removed");
    ASSERT_TRUE(AwaitLines(3)) << Slurp(Path("err"));
    sim.Say("insert iso7816\n");
    ASSERT_EQ(sim.Line(), "inserted iso7816");
    const Outcome r = Finish(divor);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::vector<JsonObject> events = ParseJsonLines(r.out);
    ASSERT_EQ(events.size(), 4u) << r.out;
    const char* names[] = {"empty", "inserted", "removed", "inserted"};
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(Field(events[i], "event"), names[i]);
        EXPECT_EQ(Field(events[i], "reader"), port);
        EXPECT_EQ(Field(events[i], "card_present"), i % 2 == 1 ? "true" : "false");
    }
    EXPECT_EQ(Field(events[1], "card"), "memory");
    EXPECT_EQ(Field(events[1], "type"), "10");
    EXPECT_EQ(Field(events[1], "type_name"), "SLE4442-class");
    EXPECT_EQ(Field(events[1], "atr"), "A2131091");
    EXPECT_EQ(Field(events[2], "atr"), "<missing>");
    EXPECT_EQ(Field(events[3], "card"), "microprocessor");
    EXPECT_EQ(Field(events[3], "atr").substr(0, 2), "3B");
}

// The commands after a wait meet the card that came: the run's checks do
// not detect the empty slot before the wait, and a range is still checked
// against the card that came before its first exchange.
TEST_F(DivorTool, WaitInAChainHandsTheCardThatCameToTheNextCommands) {
    SimProcess sim({"--card", "none"});
    const std::string port = Serial(sim);
    ASSERT_FALSE(port.empty());
    pid_t divor = Start({"--port", port, "wait", "--insert", "--interval", "50", "+", "mem", "read",
                         "0", "4", "+", "wait", "--remove", "--interval", "50"});
    usleep(300000);
    sim.Say("insert sle4442\n");
    ASSERT_EQ(sim.Line(), "inserted sle4442");
    ASSERT_TRUE(AwaitLines(4)) << Slurp(Path("err"));
    sim.Say("remove\n");
    ASSERT_EQ(sim.Line(), "removed");
    Outcome r = Finish(divor);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(
        Lines(r.out),
        (std::vector<std::string>{
            "card inserted", "card:   memory card, type 10 (SLE4442-class)", "atr:    A2 13 10 91",
            "00000000: a213 1091                                ....", "card removed"}));

    // Once the card is in, the rest of the chain is checked against it
    // before any of it runs: the read before the refused write does not run.
    divor = Start({"--port", port, "wait", "--insert", "+", "mem", "read", "0", "4", "+", "mem",
                   "write", "0x300", "00"});
    usleep(300000);
    sim.Say("insert sle4442\n");
    ASSERT_EQ(sim.Line(), "inserted sle4442");
    r = Finish(divor);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("0x0300: address out of range"), std::string::npos) << r.err;
    EXPECT_EQ(Lines(r.out).size(), 3u) << r.out;
}

TEST_F(DivorTool, WaitEndsOnAnInterruptWithItsExitCode) {
    const pid_t divor = Start({"--sim", "none", "--json", "wait", "--insert"});
    usleep(300000);
    kill(divor, SIGINT);
    const Outcome r = Finish(divor);
    EXPECT_EQ(r.exit_code, 130) << r.err;
    const std::vector<JsonObject> objects = ParseJsonLines(r.out);
    ASSERT_EQ(objects.size(), 1u) << r.out;
    EXPECT_EQ(Field(objects[0], "ok"), "false");
}

// One card session for every line: a code presented on one line stays
// presented for the next, a failed line does not end the shell, and the
// exit code is the first failure's.
TEST_F(DivorTool, ShellRunsPipedLinesInOneCardSession) {
    const Outcome r = Divor({"--sim", "sle4442", "shell"},
                            "mem verify FFFFFF\n"
                            "mem write 0x40 48656C6C6F   # after the code\n"
                            "\n"
                            "bogus\n"
                            "mem read 0x40 5 + sha1 616263\n"
                            "quit\n"
                            "sha1 00\n");
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(Lines(r.out),
              (std::vector<std::string>{"code accepted, 3 attempts left",
                                        "wrote 5 bytes at 0x0040, read back and compared",
                                        "00000040: 4865 6c6c 6f                             Hello",
                                        "A9993E364706816ABA3E25717850C26C9CD0D89D"}));
    EXPECT_NE(r.err.find("divor: <stdin>:4: unknown command 'bogus'"), std::string::npos) << r.err;
    // No prompt and no banner when the lines do not come from a terminal.
    EXPECT_EQ(r.err.find("divor>"), std::string::npos) << r.err;
}

TEST_F(DivorTool, ShellChecksEachLineBeforeItRuns) {
    const Outcome r = Divor({"--sim", "sle4442", "--json", "shell"},
                            "mem verify FFFFFF + mem write 0x40 AA + mem write 0x300 00\n"
                            "mem read 0x40 1\n");
    EXPECT_EQ(r.exit_code, 2) << r.err;
    const std::vector<JsonObject> objects = ParseJsonLines(r.out);
    ASSERT_EQ(objects.size(), 2u) << r.out;
    EXPECT_EQ(Field(objects[0], "at"), "<stdin>:1");
    EXPECT_EQ(Field(objects[0], "ok"), "false");
    EXPECT_EQ(Field(objects[1], "command"), "mem read");
    EXPECT_EQ(Field(objects[1], "ok"), "true");
    EXPECT_NE(Field(objects[1], "data").find("FF"), std::string::npos) << r.out;
}

// A card image is saved at the end of a shell in which a command ran, even
// when an earlier line was refused before it ran.
TEST_F(DivorTool, ShellSavesTheCardImageAfterARefusedLine) {
    const std::string image = "sle4442:" + Path("card.img");
    Outcome r = Divor({"--sim", image, "shell"},
                      "mem verify FFFFFF + mem write 0x300 00\n"
                      "mem verify FFFFFF + mem write 0x40 AA\n");
    EXPECT_EQ(r.exit_code, 2) << r.err;
    r = Divor({"--sim", image, "mem", "read", "0x40", "1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 14), "00000040: aa  ") << r.out;
}

TEST_F(DivorTool, ShellHelpAndWhatItRefuses) {
    Outcome r = Divor({"--sim", "sle4442", "shell"}, "help\nhelp mem read\nmem read --help\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("  mem protect write"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  quit, exit"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  wait [--insert"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("  shell "), std::string::npos) << r.out;
    size_t usages = 0;
    for (const std::string& line : Lines(r.out)) usages += line.rfind("usage: divor", 0) == 0;
    EXPECT_EQ(usages, 2u) << r.out;

    r = Divor({"--sim", "sle4442", "shell"}, "shell\nrun -\nsha1 00\n");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("a shell starts on its own"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("<stdin>:2: run: the shell reads its lines"), std::string::npos) << r.err;
    EXPECT_EQ(Lines(r.out).size(), 1u) << r.out;  // the line after still ran
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"shell", "now"}, {"shell", "+", "info"}, {"info", "+", "shell"}}) {
        r = Divor(args, "sha1 00\n");
        EXPECT_EQ(r.exit_code, 2) << args[1];
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    r = Divor({"shell", "--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("usage: divor [OPTIONS] shell"), std::string::npos) << r.out;
}

// SIGINT stops the command that runs, and the shell reads the next line.
TEST_F(DivorTool, ShellGoesOnAfterAnInterruptedCommand) {
    std::ofstream(Path("lines")) << "wait --insert\nsha1 616263\n";
    const pid_t divor = Start({"--sim", "none", "shell"}, Path("lines"));
    usleep(400000);
    kill(divor, SIGINT);
    const Outcome r = Finish(divor);
    EXPECT_EQ(r.exit_code, 130) << r.err;
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
    EXPECT_EQ(Lines(r.out).back(), "A9993E364706816ABA3E25717850C26C9CD0D89D") << r.out;
}

// Typed on a terminal: the cursor keys, the control keys and the history
// edit the line before it runs.
TEST_F(DivorTool, ShellEditsLinesOnATerminal) {
    int terminal = -1;
    const pid_t divor = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(divor, 0);
    if (divor == 0) {
        if (chdir(dir_.c_str()) != 0) _exit(127);
        execl(DIVOR_CLI_EXE, DIVOR_CLI_EXE, "--sim", "sle4442", "shell", nullptr);
        _exit(127);
    }
    std::string screen;
    const auto read_until = [&](const std::string& text, size_t count) {
        for (int i = 0; i < 250; ++i) {
            size_t seen = 0;
            for (size_t at = screen.find(text); at != std::string::npos;
                 at = screen.find(text, at + 1)) {
                ++seen;
            }
            if (seen >= count) return true;
            pollfd p{terminal, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char buf[4096];
                const ssize_t n = read(terminal, buf, sizeof buf);
                if (n > 0) screen.append(buf, static_cast<size_t>(n));
            }
        }
        return false;
    };
    const auto type = [&](const std::string& keys) {
        ASSERT_EQ(write(terminal, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    };
    const std::string digest = "A9993E364706816ABA3E25717850C26C9CD0D89D";
    ASSERT_TRUE(read_until("divor> ", 1)) << screen;
    type(
        "sha1 61626x\x7f"
        "3\r");  // a typo taken back with Backspace
    ASSERT_TRUE(read_until(digest, 1)) << screen;
    type("\x1b[A\r");  // Up: the last line again
    ASSERT_TRUE(read_until(digest, 2)) << screen;
    type("ha1 616263\x01s\r");  // Ctrl-A, then the missing first letter
    ASSERT_TRUE(read_until(digest, 3)) << screen;
    type(
        "sha1 61623\x1b[D"
        "6\r");  // Left, then a digit before the last
    ASSERT_TRUE(read_until(digest, 4)) << screen;
    type("mem write 0 00\x03");                    // Ctrl-C drops the line
    type("rubbish\x15sha1 616263\x1b[H\x1b[F\r");  // Ctrl-U, Home, End
    ASSERT_TRUE(read_until(digest, 5)) << screen;
    type("\x04");  // Ctrl-D on an empty line ends the shell
    int status = 0;
    waitpid(divor, &status, 0);
    close(terminal);
    EXPECT_EQ(ExitCode(status), 0) << screen;
    EXPECT_EQ(screen.find("wrote"), std::string::npos) << screen;
    EXPECT_NE(screen.find("^C"), std::string::npos) << screen;
}

}  // namespace
}  // namespace divor::test

#endif
