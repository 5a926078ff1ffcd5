// divor-sim: runs the virtual reader until it is ended.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "sim/virtual_reader.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

void Usage(FILE* out) {
    std::fprintf(out,
                 "usage: divor-sim [--card NAME] [--image FILE] [--usb N --dir DIR] [--usb-pty]\n"
                 "                 [--trace FILE] [--list] [--help]\n"
                 "\n"
                 "Runs a virtual contact card reader. It serves the reader's serial block\n"
                 "protocol on a pseudo-terminal and prints \"serial PATH\"; open PATH with\n"
                 "CT_open(PATH, baud). It runs until it gets SIGINT or SIGTERM, or reads\n"
                 "\"quit\" on standard input.\n"
                 "\n"
                 "  --card NAME    card in the slot (default iso7816; \"none\" for an empty slot)\n"
                 "  --image FILE   load the card's state from FILE if it exists, and save it\n"
                 "                 back there when the reader ends (format: sim/README.md)\n"
                 "  --usb N        also serve the USB link as the packet socket DIR/rudurN and\n"
                 "                 print \"usb PATH\"; applications open it as \"usbN\" with\n"
                 "                 DIVOR_DEVICE_DIR=DIR\n"
                 "  --dir DIR      directory of the USB socket (default: the current one)\n"
                 "  --usb-pty      also serve USB packets on a pseudo-terminal, one packet per\n"
                 "                 write, and print \"usb-pty PATH\"\n"
                 "  --trace FILE   write every exchange in hex to FILE (\"-\" for stderr)\n"
                 "  --list         list the cards the reader can emulate and exit\n"
                 "  --help         show this text\n"
                 "\n"
                 "Commands on standard input while it runs:\n"
                 "  insert NAME [IMAGE]   put a card into the slot\n"
                 "  remove                take the card out\n"
                 "  save FILE             save the card's state\n"
                 "  quit                  end the reader\n");
}

bool LoadImageFile(divor::sim::Card& card, const std::string& path, bool must_exist) {
    std::ifstream in(path);
    if (!in) return !must_exist;
    std::stringstream text;
    text << in.rdbuf();
    return card.LoadImage(text.str());
}

bool SaveImageFile(divor::sim::VirtualReader& vr, const std::string& path) {
    bool ok = false;
    vr.WithCard([&](divor::sim::Card* card) {
        if (card == nullptr) return;
        std::ofstream out(path, std::ios::trunc);
        out << card->SaveImage();
        ok = static_cast<bool>(out);
    });
    return ok;
}

std::unique_ptr<divor::sim::Card> MakeLoadedCard(const std::string& name, const std::string& image,
                                                 bool must_exist) {
    auto card = divor::sim::MakeCard(name);
    if (!card) {
        std::fprintf(stderr, "divor-sim: unknown card \"%s\" (see --list)\n", name.c_str());
        return nullptr;
    }
    if (!image.empty() && !LoadImageFile(*card, image, must_exist)) {
        std::fprintf(stderr, "divor-sim: %s is not an image of a %s card\n", image.c_str(),
                     name.c_str());
        return nullptr;
    }
    return card;
}

// Handles one line of standard input; false ends the reader.
bool Command(divor::sim::VirtualReader& vr, const std::string& line) {
    std::istringstream words(line);
    std::string verb, arg, arg2;
    words >> verb >> arg >> arg2;
    if (verb.empty()) return true;
    if (verb == "quit") return false;
    if (verb == "remove") {
        vr.Remove();
        std::printf("removed\n");
    } else if (verb == "insert" && !arg.empty()) {
        if (auto card = MakeLoadedCard(arg, arg2, true)) {
            vr.Insert(std::move(card));
            std::printf("inserted %s\n", arg.c_str());
        }
    } else if (verb == "save" && !arg.empty()) {
        std::printf(SaveImageFile(vr, arg) ? "saved %s\n" : "not saved %s\n", arg.c_str());
    } else {
        std::printf("unknown command: %s\n", line.c_str());
    }
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string card_name = "iso7816";
    std::string image;
    std::string trace_path;
    std::string dir = ".";
    int usb = -1;
    bool usb_pty = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* what) -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "divor-sim: %s needs %s\n", a.c_str(), what);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        } else if (a == "--list") {
            for (const auto& kind : divor::sim::CardKinds()) {
                std::printf("%-14s %s\n", kind.name.c_str(), kind.description.c_str());
            }
            return 0;
        } else if (a == "--card") {
            card_name = value("a card name");
        } else if (a == "--image") {
            image = value("a file");
        } else if (a == "--trace") {
            trace_path = value("a file");
        } else if (a == "--dir") {
            dir = value("a directory");
        } else if (a == "--usb") {
            const std::string n = value("a device number");
            if (n.size() != 1 || n[0] < '0' || n[0] > '9') {
                std::fprintf(stderr, "divor-sim: --usb takes a digit 0 to 9\n");
                return 2;
            }
            usb = n[0] - '0';
        } else if (a == "--usb-pty") {
            usb_pty = true;
        } else {
            std::fprintf(stderr, "divor-sim: unknown option %s\n", a.c_str());
            Usage(stderr);
            return 2;
        }
    }

    divor::sim::VirtualReader vr;
    if (card_name != "none") {
        auto card = MakeLoadedCard(card_name, image, false);
        if (!card) return 2;
        vr.Insert(std::move(card));
    }
    FILE* trace = nullptr;
    if (!trace_path.empty()) {
        trace = trace_path == "-" ? stderr : std::fopen(trace_path.c_str(), "w");
        if (trace == nullptr) {
            std::fprintf(stderr, "divor-sim: cannot write %s\n", trace_path.c_str());
            return 2;
        }
        vr.TraceTo(trace);
    }

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    try {
        std::printf("serial %s\n", vr.ServeSerial().c_str());
        if (usb >= 0) std::printf("usb %s\n", vr.ServeUsb(dir, usb).c_str());
        if (usb_pty) std::printf("usb-pty %s\n", vr.ServeUsbPty().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "divor-sim: %s\n", e.what());
        return 1;
    }
    std::fflush(stdout);

    std::string line;
    bool input_open = true;
    while (g_stop == 0) {
        if (!input_open) {
            poll(nullptr, 0, 200);
            continue;
        }
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[512];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            input_open = false;  // no more commands; run until a signal
            continue;
        }
        line.append(buf, static_cast<size_t>(n));
        size_t nl;
        bool quit = false;
        while ((nl = line.find('\n')) != std::string::npos) {
            if (!Command(vr, line.substr(0, nl))) quit = true;
            line.erase(0, nl + 1);
        }
        if (quit) break;
    }
    vr.Stop();
    if (!image.empty() && !SaveImageFile(vr, image)) {
        std::fprintf(stderr, "divor-sim: could not save the card to %s\n", image.c_str());
    }
    if (trace != nullptr && trace != stderr) std::fclose(trace);
    return 0;
}
