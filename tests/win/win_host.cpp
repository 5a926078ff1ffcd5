// Linux side of the Windows tests: virtual readers for a Windows program
// running under Wine. Each reader is served on its own pseudo-terminal, and
// every line of standard output names one:
//
//   COM1 /dev/pts/N    iso7816 card, a sound reader
//   COM2 /dev/pts/N    a reader that answers every command with NAD PCB LEN
//                      and then nothing (command F0 53 ..: no answer at all)
//   COM3 /dev/pts/N    sle4442 card (only when that card model exists)
//   USB0 /dev/pts/N    iso7816 card, USB packets on a pseudo-terminal (command
//                      F0 53 ..: no answer at all)
//   READY
//
// The line-settings command F0 4C 00 00 00, on any serial reader, answers
// with what the Windows side set on the line (see LineReport). The program
// runs until SIGTERM, SIGINT or --seconds have passed.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/card.h"
#include "sim/virtual_reader.h"

namespace {

using divor::sim::Reply;
using divor::sim::VirtualReader;

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) {
    g_stop = 1;
}

uint32_t BaudOf(speed_t code) {
    struct Rate {
        speed_t code;
        uint32_t value;
    };
    static constexpr Rate kRates[] = {
        {B1200, 1200},   {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},
        {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400},
    };
    for (const Rate& r : kRates) {
        if (r.code == code) return r.value;
    }
    return 0;
}

// Answer to F0 4C: baud rate (4 bytes, big-endian), data bits, odd parity,
// two stop bits, input parity checking, XON/XOFF out, XON/XOFF in; then
// 90 00. Read from the terminal itself, so it shows what the application's
// serial layer really set. A pseudo-terminal does not keep the parity-enable
// bit, so even parity shows as parity checking without odd parity.
Reply LineReport(const std::string& tty) {
    const int fd = open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio{};
    const bool ok = fd >= 0 && tcgetattr(fd, &tio) == 0;
    if (fd >= 0) close(fd);
    if (!ok) return Reply::Status(0x6F00);
    const uint32_t baud = BaudOf(cfgetospeed(&tio));
    int bits = 5;
    switch (tio.c_cflag & CSIZE) {
        case CS6:
            bits = 6;
            break;
        case CS7:
            bits = 7;
            break;
        case CS8:
            bits = 8;
            break;
        default:
            break;
    }
    auto flag = [](tcflag_t v, tcflag_t mask) { return static_cast<uint8_t>((v & mask) != 0); };
    return Reply::Status(
        0x9000, {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                 static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud),
                 static_cast<uint8_t>(bits), flag(tio.c_cflag, PARODD), flag(tio.c_cflag, CSTOPB),
                 flag(tio.c_iflag, INPCK), flag(tio.c_iflag, IXON), flag(tio.c_iflag, IXOFF)});
}

bool IsLineReport(std::span<const uint8_t> cmd) {
    return cmd.size() >= 2 && cmd[0] == 0xF0 && cmd[1] == 0x4C;
}

struct Served {
    std::unique_ptr<VirtualReader> reader;
    std::shared_ptr<std::string> tty = std::make_shared<std::string>();
};

Served SerialReader(const char* card, bool truncating) {
    Served s;
    s.reader = std::make_unique<VirtualReader>();
    if (card != nullptr) s.reader->Insert(divor::sim::MakeCard(card));
    std::shared_ptr<std::string> tty = s.tty;
    s.reader->SetHook([tty, truncating](std::span<const uint8_t> cmd) -> std::optional<Reply> {
        if (IsLineReport(cmd)) return LineReport(*tty);
        if (!truncating) return std::nullopt;
        Reply r = Reply::Status(0x9000);
        r.wire = cmd.size() >= 2 && cmd[0] == 0xF0 && cmd[1] == 0x53 ? Reply::Wire::kSilent
                                                                     : Reply::Wire::kStopAfterLen;
        return r;
    });
    *s.tty = s.reader->ServeSerial();
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    long seconds = 900;
    FILE* trace = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::strtol(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--trace") == 0 && i + 1 < argc) {
            trace = std::fopen(argv[++i], "w");
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--trace FILE]\n", argv[0]);
            return 2;
        }
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    std::vector<Served> readers;
    try {
        readers.push_back(SerialReader("iso7816", false));
        std::printf("COM1 %s\n", readers.back().tty->c_str());
        readers.push_back(SerialReader(nullptr, true));
        std::printf("COM2 %s\n", readers.back().tty->c_str());
        if (divor::sim::MakeCard("sle4442") != nullptr) {
            readers.push_back(SerialReader("sle4442", false));
            std::printf("COM3 %s\n", readers.back().tty->c_str());
        }
        // Readers behind a serial device server: the virtual reader's own
        // TCP server on the loopback address, in both forms.
        for (const divor::sim::TcpMode mode :
             {divor::sim::TcpMode::kRfc2217, divor::sim::TcpMode::kRaw}) {
            Served net;
            net.reader = std::make_unique<VirtualReader>();
            net.reader->Insert(divor::sim::MakeCard("iso7816"));
            *net.tty = net.reader->ServeTcp(mode);
            std::printf("NET %s\n", net.tty->c_str());
            readers.push_back(std::move(net));
        }
        Served usb;
        usb.reader = std::make_unique<VirtualReader>();
        usb.reader->Insert(divor::sim::MakeCard("iso7816"));
        usb.reader->SetHook([](std::span<const uint8_t> cmd) -> std::optional<Reply> {
            if (cmd.size() < 2 || cmd[0] != 0xF0 || cmd[1] != 0x53) return std::nullopt;
            Reply r;
            r.wire = Reply::Wire::kSilent;
            return r;
        });
        *usb.tty = usb.reader->ServeUsbPty();
        std::printf("USB0 %s\n", usb.tty->c_str());
        readers.push_back(std::move(usb));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "divor-win-host: %s\n", e.what());
        return 1;
    }
    if (trace != nullptr) {
        for (Served& s : readers) s.reader->TraceTo(trace);
    }
    std::printf("READY\n");
    std::fflush(stdout);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (g_stop == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (Served& s : readers) s.reader->Stop();
    if (trace != nullptr) std::fclose(trace);
    return 0;
}
