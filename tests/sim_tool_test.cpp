// The divor-sim executable as a user runs it: it prints the port it serves,
// takes card commands on standard input and ends on "quit".
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "reader_fixture.h"
#include "sim/card_image.h"
#include "sim_process.h"

namespace divor::test {
namespace {

TEST(SimTool, ServesAPortAndTakesCardsInAndOut) {
    TempDir dir;
    SimProcess sim({"--card", "iso7816", "--usb", "4", "--dir", dir.path()});
    const std::string serial = sim.Line();
    ASSERT_EQ(serial.rfind("serial /dev/pts/", 0), 0u) << serial;
    EXPECT_EQ(sim.Line(), "usb " + dir.path() + "/rudur4");

    const int32_t h = CT_open(serial.substr(7).c_str(), 9600);
    ASSERT_NE(h, -1);
    EXPECT_EQ(ICC_present(h), 0x9000);
    sim.Say("remove\n");
    EXPECT_EQ(sim.Line(), "removed");
    EXPECT_EQ(ICC_present(h), sim::kSwNoCard);
    sim.Say("insert iso7816\n");
    EXPECT_EQ(sim.Line(), "inserted iso7816");
    uint8_t len = 0;
    uint8_t atr[255];
    EXPECT_EQ(ICC_reset(h, &len, atr), 0x9000);
    EXPECT_EQ(CT_close(h), 0);

    setenv("DIVOR_DEVICE_DIR", dir.path().c_str(), 1);
    const int32_t usb = CT_open("usb4", 1);
    unsetenv("DIVOR_DEVICE_DIR");
    ASSERT_NE(usb, -1);
    EXPECT_EQ(ICC_reset(usb, &len, atr), 0x9000);
    EXPECT_EQ(CT_close(usb), 0);

    sim.Say("quit\n");
    EXPECT_EQ(sim.Wait(), 0);
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Selects file EF 0002 of the card behind `h`, then sends `apdu` to it; its
// status, and the answer bytes in `answer`.
int32_t SendToEf0002(int32_t h, const Bytes& apdu, Bytes& answer) {
    ExchangeOn(h, Hex("00 A4 00 00 02 00 02"), answer);
    return ExchangeOn(h, apdu, answer);
}

TEST(SimTool, ImageIsSavedWhenTheReaderEnds) {
    TempDir dir;
    const std::string image = dir.path() + "/card.txt";
    {
        SimProcess sim({"--card", "iso7816", "--image", image});
        const std::string serial = sim.Line();
        const int32_t h = CT_open(serial.substr(7).c_str(), 9600);
        ASSERT_NE(h, -1);
        Bytes answer;
        EXPECT_EQ(SendToEf0002(h, Hex("00 D6 00 00 03 C0 FF EE"), answer), 0x9000);
        CT_close(h);
        sim.Say("quit\n");
        EXPECT_EQ(sim.Wait(), 0);
    }
    const std::string text = ReadAll(image);
    EXPECT_NE(text.find("section ef0002 32\n0000: C0 FF EE"), std::string::npos) << text;

    // The saved card comes back with what the application left on it.
    SimProcess sim({"--card", "iso7816", "--image", image});
    const int32_t h = CT_open(sim.Line().substr(7).c_str(), 9600);
    ASSERT_NE(h, -1);
    Bytes answer;
    EXPECT_EQ(SendToEf0002(h, Hex("00 B0 00 00 03"), answer), 0x9000);
    EXPECT_EQ(answer, Hex("C0FFEE"));
    CT_close(h);
}

TEST(SimTool, RefusesWhatItDoesNotKnow) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--card", "no-such-card"}, {"--usb", "12"}, {"--bogus"}}) {
        SimProcess sim(args);
        EXPECT_EQ(sim.Wait(), 2) << args[0];
    }
}

// SIGTERM, like quit, saves the card; the save replaces the file in one step
// and never writes through a name planted beside it.
TEST(SimTool, SigtermSavesTheImageAtomically) {
    TempDir dir;
    const std::string image = dir.path() + "/card.txt";
    std::ofstream(dir.path() + "/victim") << "precious";
    symlink((dir.path() + "/victim").c_str(), (image + ".tmp").c_str());
    SimProcess sim({"--card", "iso7816", "--image", image});
    const int32_t h = CT_open(sim.Line().substr(7).c_str(), 9600);
    ASSERT_NE(h, -1);
    Bytes answer;
    EXPECT_EQ(SendToEf0002(h, Hex("00 D6 00 00 02 BE EF"), answer), 0x9000);
    CT_close(h);
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_NE(ReadAll(image).find("section ef0002 32\n0000: BE EF"), std::string::npos);
    EXPECT_EQ(ReadAll(dir.path() + "/victim"), "precious");
}

TEST(SimTool, AnImageCutShortIsRefusedAndKept) {
    TempDir dir;
    const std::string image = dir.path() + "/card.txt";
    const std::string cut = "kind sle4442\nsection memory 256\n0000: A2 13 10 91\n";
    std::ofstream(image) << cut;
    SimProcess sim({"--card", "sle4442", "--image", image});
    EXPECT_EQ(sim.Wait(), 2);
    EXPECT_EQ(ReadAll(image), cut);
}

// The manual page is the help text: every option of --help is in it.
TEST(SimTool, ManualPageHoldsEveryOptionOfTheHelp) {
    auto output = [](const std::string& option) {
        std::string text;
        FILE* pipe = popen((std::string(DIVOR_SIM_EXE) + " " + option).c_str(), "r");
        char buf[4096];
        size_t n = 0;
        while (pipe != nullptr && (n = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
        if (pipe != nullptr) pclose(pipe);
        return text;
    };
    const std::string help = output("--help");
    const std::string man = output("--man");
    EXPECT_NE(man.find(".SH SYNOPSIS"), std::string::npos) << man;
    for (const char* option : {"card", "image", "usb", "dir", "usb-pty", "trace", "list"}) {
        EXPECT_NE(help.find(std::string("  --") + option), std::string::npos) << option;
        std::string roff = "  ";
        for (char c : std::string("--") + option)
            roff += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_NE(man.find(roff), std::string::npos) << option;
    }
}

// ---------------------------------------------------------------- images

TEST(CardImageFile, OnlyAWholeImageOfTheCardPasses) {
    std::unique_ptr<sim::Card> card = sim::MakeCard("sle4428");
    const std::string saved = card->SaveImage();
    EXPECT_EQ(sim::CheckImageFile(saved, saved), std::nullopt);
    const size_t protection = saved.find("section protection");
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {saved.substr(0, protection), "section protection is missing"},
        {saved.substr(0, saved.find("\n0100:") + 1),
         "section memory (line 3) lacks its bytes from offset 0100"},
        {saved + "0000: 00\n", "is given twice"},
        {"kind sle4442\n", "an image of a sle4442 card, not of a sle4428 card"},
        {"kind sle4428\nsection memory 1023\n",
         "line 2: section memory has 1024 bytes on this card, not 1023"},
        {"kind sle4428\nsection memory 1024\n0400: 00\n",
         "line 3: the row runs outside section memory"},
        {"# nothing\n\n", "no \"kind NAME\" line"},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> problem = sim::CheckImageFile(c.text, saved);
        ASSERT_TRUE(problem.has_value()) << c.text;
        EXPECT_NE(problem->find(c.error), std::string::npos) << *problem;
    }
}

TEST(CardImageFile, AnImageOfManySectionsSetsLittleAside) {
    // Without a card's shape the parser stops at what no card holds; with
    // it, at the first section the card does not have.
    std::string text = "kind demo\n";
    for (int i = 0; i < 1000; ++i) text += "section s" + std::to_string(i) + " 1048576\n";
    std::string error;
    EXPECT_FALSE(sim::CardImage::Parse(text, &error).has_value());
    EXPECT_NE(error.find("line 6: the sections hold more than any card"), std::string::npos)
        << error;
    const sim::CardImage::Shape shape[] = {{"memory", 16}};
    EXPECT_FALSE(sim::CardImage::Parse(text, &error, shape).has_value());
    EXPECT_EQ(error, "line 2: this card has no section s0");
}

TEST(CardImageFile, ReplacingKeepsTheOldFileUntilTheNewIsComplete) {
    TempDir dir;
    const std::string path = dir.path() + "/image";
    std::ofstream(path) << "old";
    chmod(path.c_str(), 0640);
    const std::string text = "new content";
    EXPECT_EQ(sim::ReplaceFileAtomically(
                  path, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}),
              "");
    EXPECT_EQ(ReadAll(path), text);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // A directory that does not exist: an error, and no file anywhere.
    EXPECT_NE(sim::ReplaceFileAtomically(dir.path() + "/none/image", {}), "");
}

// A second holder of an image (here divor-sim) waits until the first lets go.
TEST(CardImageFile, TheLockIsHeldUntilReleased) {
    TempDir dir;
    const std::string path = dir.path() + "/card.txt";
    sim::ImageFileLock first;
    ASSERT_EQ(first.Acquire(path, nullptr), "");
    const auto start = std::chrono::steady_clock::now();
    SimProcess sim({"--card", "sle4442", "--image", path});
    usleep(300000);
    first.Release();
    EXPECT_EQ(sim.Line().rfind("serial /dev/pts/", 0), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    sim.Say("quit\n");
    EXPECT_EQ(sim.Wait(), 0);
}

}  // namespace
}  // namespace divor::test
