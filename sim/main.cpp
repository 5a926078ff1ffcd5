// divor-sim: runs the virtual reader until it is ended.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "sim/card.h"
#include "sim/card_image.h"
#include "sim/virtual_reader.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) {
    g_stop = 1;
}

// The help text; the manual page is made from it too.
constexpr const char* kUsage =
    "usage: divor-sim [--card NAME] [--image FILE] [--usb N --dir DIR [--shared]] [--usb-pty]\n"
    "                 [--tcp PORT] [--rfc2217 PORT] [--trace FILE] [--list] [--help]\n"
    "\n"
    "Runs a virtual contact card reader. It serves the reader's serial block\n"
    "protocol on a pseudo-terminal and prints \"serial PATH\"; open PATH with\n"
    "CT_open(PATH, baud). It runs until it gets SIGINT or SIGTERM, or reads\n"
    "\"quit\" on standard input.\n"
    "\n"
    "  --card NAME    card in the slot (default sle4442, as in divor's own virtual\n"
    "                 reader; \"none\" for an empty slot)\n"
    "  --image FILE   load the card's state from FILE if it exists, and save it\n"
    "                 back there when the reader ends (format: sim/README.md in\n"
    "                 the sources, installed as share/doc/divor/sim/README.md under\n"
    "                 the install prefix, e.g. /usr/share/doc/divor/sim/README.md)\n"
    "  --usb N        also serve the USB link as the packet socket DIR/rudurN and\n"
    "                 print \"usb PATH\"; applications open it as \"usbN\" with\n"
    "                 DIVOR_DEVICE_DIR=DIR\n"
    "  --dir DIR      directory of the USB socket (default: the current one)\n"
    "  --shared       let several applications open the USB socket at once (each\n"
    "                 one opening it shared); without it, one at a time\n"
    "  --usb-pty      also serve USB packets on a pseudo-terminal, one packet per\n"
    "                 write, and print \"usb-pty PATH\"\n"
    "  --tcp PORT     also serve the serial block protocol on TCP port PORT of the\n"
    "                 loopback address, raw (open socket://127.0.0.1:PORT)\n"
    "  --rfc2217 PORT the same with Telnet and the COM port option of RFC 2217\n"
    "                 (open rfc2217://127.0.0.1:PORT)\n"
    "  --trace FILE   write every exchange in hex to FILE (\"-\" for stderr)\n"
    "  --list         list the cards the reader can emulate and exit\n"
    "  --help         show this text (--man: as a manual page)\n"
    "\n"
    "Commands on standard input while it runs:\n"
    "  insert NAME [IMAGE]   put a card into the slot\n"
    "  remove                take the card out\n"
    "  save FILE             save the card's state\n"
    "  quit                  end the reader\n";

void Usage(FILE* out) {
    std::fputs(kUsage, out);
}

// divor-sim(1): the help text's paragraphs as a manual page.
void ManPage() {
    std::string text = kUsage;
    std::string roff;
    for (char c : text) {
        if (c == '\\') {
            roff += "\\e";
        } else if (c == '-') {
            roff += "\\-";
        } else {
            roff += c;
        }
    }
    const size_t usage_end = roff.find("\n\n");
    std::printf(
        ".TH DIVOR\\-SIM 1 \"\" \"divor\" \"User Commands\"\n"
        ".SH NAME\ndivor\\-sim \\- a virtual contact smart-card reader\n"
        ".SH SYNOPSIS\n.nf\n%s\n.fi\n.SH DESCRIPTION\n.nf\n%s\n.fi\n"
        ".SH SEE ALSO\n.BR divor (1);\n"
        "share/doc/divor/README.md and share/doc/divor/sim/README.md under the install\n"
        "prefix (/usr/share/doc/divor/ for the Debian package, /usr/local/share/doc/divor/\n"
        "for a build installed by hand).\n",
        roff.substr(7, usage_end - 7).c_str(), roff.substr(usage_end + 2).c_str());
}

// Loads a card image file into `card`; an image that is cut short or damaged
// is refused with the line and what is wrong, and the card stays as it was.
bool LoadImageFile(divor::sim::Card& card, const std::string& path, bool must_exist) {
    // A directory, a FIFO or a device is no image: reading a FIFO would wait
    // for a writer, and saving would replace it.
    std::error_code ec;
    if (std::filesystem::exists(path, ec) && !std::filesystem::is_regular_file(path, ec)) {
        std::fprintf(stderr, "divor-sim: %s is not a regular file\n", path.c_str());
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (must_exist) std::fprintf(stderr, "divor-sim: cannot read %s\n", path.c_str());
        return !must_exist;
    }
    std::stringstream text;
    text << in.rdbuf();
    const std::optional<std::string> problem =
        divor::sim::CheckImageFile(text.str(), card.SaveImage());
    if (problem || !card.LoadImage(text.str())) {
        std::fprintf(stderr, "divor-sim: %s: %s\n", path.c_str(),
                     problem ? problem->c_str() : "not an image of this card");
        return false;
    }
    return true;
}

// Saves the card's state so that the file holds either its old or its new
// content, whenever the reader is stopped.
bool SaveImageFile(divor::sim::VirtualReader& vr, const std::string& path) {
    std::string text;
    bool have_card = false;
    vr.WithCard([&](divor::sim::Card* card) {
        if (card == nullptr) return;
        text = card->SaveImage();
        have_card = true;
    });
    if (!have_card) return false;
    const std::string problem = divor::sim::ReplaceFileAtomically(
        path, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    if (!problem.empty()) std::fprintf(stderr, "divor-sim: %s\n", problem.c_str());
    return problem.empty();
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
    std::string card_name(divor::sim::kDefaultCard);
    std::string image;
    std::string trace_path;
    std::string dir = ".";
    int usb = -1;
    bool usb_pty = false;
    bool usb_shared = false;
    int tcp_port = -1;
    int rfc2217_port = -1;
    auto port_number = [](const std::string& text) {
        char* end = nullptr;
        const long n = std::strtol(text.c_str(), &end, 10);
        return end != nullptr && *end == '\0' && n >= 1 && n <= 65535 ? static_cast<int>(n) : -1;
    };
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
        } else if (a == "--man") {
            ManPage();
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
        } else if (a == "--shared") {
            usb_shared = true;
        } else if (a == "--tcp" || a == "--rfc2217") {
            const int port = port_number(value("a TCP port"));
            if (port < 0) {
                std::fprintf(stderr, "divor-sim: %s takes a port 1 to 65535\n", a.c_str());
                return 2;
            }
            (a == "--tcp" ? tcp_port : rfc2217_port) = port;
        } else {
            std::fprintf(stderr, "divor-sim: unknown option %s\n", a.c_str());
            Usage(stderr);
            return 2;
        }
    }

    // The image stays ours until the reader ends, so that no other program
    // saves over what this one saves.
    divor::sim::ImageFileLock image_lock;
    if (!image.empty()) {
        const std::string problem =
            image_lock.Acquire(image, [](const std::string& path, long pid) {
                std::fprintf(stderr, "divor-sim: waiting for %s, held by process %ld\n",
                             path.c_str(), pid);
            });
        if (!problem.empty()) {
            std::fprintf(stderr, "divor-sim: %s\n", problem.c_str());
            return 2;
        }
    }
    divor::sim::VirtualReader vr;
    vr.SetTraceLimit(0);  // nothing kept in memory; --trace writes every exchange out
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
        if (usb >= 0) std::printf("usb %s\n", vr.ServeUsb(dir, usb, usb_shared).c_str());
        if (usb_pty) std::printf("usb-pty %s\n", vr.ServeUsbPty().c_str());
        if (tcp_port > 0) {
            std::printf("tcp %s\n", vr.ServeTcp(divor::sim::TcpMode::kRaw, false,
                                                static_cast<uint16_t>(tcp_port))
                                        .c_str());
        }
        if (rfc2217_port > 0) {
            std::printf("rfc2217 %s\n", vr.ServeTcp(divor::sim::TcpMode::kRfc2217, false,
                                                    static_cast<uint16_t>(rfc2217_port))
                                            .c_str());
        }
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
