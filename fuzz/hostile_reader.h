// A virtual reader, served on a pseudo-terminal (serial link) and a packet
// socket (USB link) with a handle open on each, whose answers a fuzz input
// may replace: the input names reader commands by their number within the
// run and gives the answer each of them gets instead of the reader's own.
// The reader still carries out each such command on the card, as when an
// answer is damaged on its way back.
//
// Only answers that arrive whole are given (a sound block, a block with a
// wrong check byte, or one USB packet of any length): a cut answer would
// only wait out the link's timeouts, which the link tests cover. For the
// same reason an empty block (sound or not) given to a waited command on a
// serial link with a wait time set, which says that the answer is still to
// come, is followed by the reader's own answer.
#pragma once

#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "divor.h"
#include "properties.h"
#include "sim/card.h"
#include "sim/virtual_reader.h"

namespace divor::fuzz {

class HostileReader {
  public:
    enum class Link { kSerial, kUsb };

    // What an opener made of the served reader: a number for each link (a
    // library handle, or whatever the target drives the link by) and how to
    // close them.
    struct Links {
        int32_t serial = -1;
        int32_t usb = -1;
        std::function<void()> close;
    };
    // Opens the served reader on both links, given the serial port's path
    // (the USB reader is "usb0" in DIVOR_DEVICE_DIR). By default with the
    // library's CT_open; the PC/SC target opens it through the driver.
    using Opener = std::function<Links(const std::string& serial_path)>;

    // The reader command whose answer the reader works on (80 CE): on a
    // serial link with a wait time, empty blocks until the answer comes.
    static bool IsWaitedCommand(std::span<const uint8_t> cmd) {
        return cmd.size() >= 2 && cmd[0] == 0x80 && cmd[1] == 0xCE;
    }

    explicit HostileReader(const Opener& open = OpenWithLibrary) {
        PinToOneCpu();
        char dir[] = "/tmp/divor-fuzz-XXXXXX";
        if (mkdtemp(dir) == nullptr) Violated("no temporary directory");
        dir_ = dir;
        vr_.SetHook([this](std::span<const uint8_t> cmd) { return Answer(cmd); });
        // No run reads the reader's trace back: keeping it would only cost
        // two copies of every exchange.
        vr_.SetTraceLimit(0);
        // To see what a failing input does: every exchange on standard error.
        if (std::getenv("DIVOR_FUZZ_TRACE") != nullptr) vr_.TraceTo(stderr);
        const std::string serial_path = vr_.ServeSerial();
        vr_.ServeUsb(dir_, 0);
        setenv("DIVOR_DEVICE_DIR", dir_.c_str(), 1);
        links_ = open(serial_path);
        Require(links_.serial != -1 && links_.usb != -1, "the virtual reader cannot be opened");
        // The open connection is all the runs need; the socket's name goes
        // now, as a fuzzer's exit may not run destructors.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    ~HostileReader() {
        if (links_.close) links_.close();
        vr_.Stop();
    }

    static Links OpenWithLibrary(const std::string& serial_path) {
        Links l;
        l.serial = CT_open(serial_path.c_str(), 115200);
        l.usb = CT_open("usb0", 0);
        l.close = [s = l.serial, u = l.usb] {
            CT_close(s);
            CT_close(u);
        };
        return l;
    }

    int32_t Handle(Link link) const { return link == Link::kSerial ? links_.serial : links_.usb; }
    sim::VirtualReader& reader() { return vr_; }

    // Puts a fresh card of `kind` into the slot (none for an empty name).
    void Insert(const std::string& kind) {
        vr_.Remove();
        if (!kind.empty()) vr_.Insert(sim::MakeCard(kind));
    }

    // Takes the replaced answers of the next run from the input: up to
    // `most` of them, each for one of the first `span` commands.
    void Arm(FuzzedDataProvider& in, Link link, unsigned most, unsigned span) {
        std::lock_guard<std::mutex> lock(mu_);
        planned_.clear();
        count_ = 0;
        replaced_.clear();
        link_ = link;
        const unsigned n = in.ConsumeIntegralInRange<unsigned>(0, most);
        for (unsigned k = 0; k < n && in.remaining_bytes() > 0; ++k) {
            const unsigned at = in.ConsumeIntegralInRange<unsigned>(0, span - 1);
            planned_[at] = TakeReply(in, link);
        }
    }

    // The wait time (seconds) the library holds for the link of the next
    // runs, as the target last set it; 0 by default.
    void SetWaitTime(uint8_t seconds) {
        std::lock_guard<std::mutex> lock(mu_);
        wait_time_ = seconds;
    }

    // Lets the reader answer every command from now on.
    void Disarm() {
        std::lock_guard<std::mutex> lock(mu_);
        planned_.clear();
    }

    // Whether an answer was replaced since the last Arm.
    bool AnyReplaced() {
        std::lock_guard<std::mutex> lock(mu_);
        return !replaced_.empty();
    }

    // The commands whose answers were replaced since the last Arm, each with
    // the answer it got instead.
    struct Replacement {
        std::vector<uint8_t> command;
        sim::Reply reply;
    };
    std::vector<Replacement> Replaced() {
        std::lock_guard<std::mutex> lock(mu_);
        return replaced_;
    }

  private:
    // Every exchange hands the work from the library's thread to the
    // reader's and back. On one processor that is a context switch; across
    // two it is a wake-up of another processor, which costs several times
    // as much (on a virtual machine 60 against 13 microseconds an exchange
    // over USB). So the process, and the reader threads it starts, stay on
    // one processor of those allowed. The workers of a parallel run each
    // take a processor of their own where there are enough: a worker holds
    // a lock file for its processor while it lives (the system drops it
    // when the process ends), and the search starts at a place chosen by
    // the process id. DIVOR_FUZZ_PIN=0 leaves the choice to the system.
    static void PinToOneCpu() {
        const char* pin = std::getenv("DIVOR_FUZZ_PIN");
        if (pin != nullptr && std::string(pin) == "0") return;
        cpu_set_t allowed;
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
        std::vector<int> cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
        }
        if (cpus.size() <= 1) return;
        const size_t first = static_cast<size_t>(getpid()) % cpus.size();
        int chosen = cpus[first];
        for (size_t k = 0; k < cpus.size(); ++k) {
            const int cpu = cpus[(first + k) % cpus.size()];
            const std::string lock = "/tmp/divor-fuzz-cpu-" + std::to_string(cpu) + ".lock";
            const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0) continue;
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                chosen = cpu;  // the descriptor stays open: the lock lasts
                break;
            }
            close(fd);
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(chosen, &one);
        (void)sched_setaffinity(0, sizeof one, &one);
    }

    static sim::Reply TakeReply(FuzzedDataProvider& in, Link link) {
        sim::Reply r;
        const uint8_t kind = in.ConsumeIntegral<uint8_t>();
        const size_t room = link == Link::kUsb ? 300 : 257;
        if (link == Link::kUsb && (kind & 3) == 3) {
            // One packet exactly as the input gives it: any bytes, any length
            // but 0 (an empty packet says the answer is still to come, and the
            // link would wait for it).
            r.wire = sim::Reply::Wire::kRaw;
            r.raw = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, room));
            if (r.raw.empty()) r.raw.push_back(0x00);
            return r;
        }
        // Mostly the two answer kinds memory cards give (a level, or status
        // words), sometimes any block control byte.
        r.pcb =
            (kind & 0x30) == 0x30 ? in.ConsumeIntegral<uint8_t>() : static_cast<uint8_t>(kind & 1);
        r.data = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 257));
        if (link == Link::kSerial && (kind & 6) == 6) r.wire = sim::Reply::Wire::kBadLrc;
        return r;
    }

    // The reader carries out every command; a planned answer then takes the
    // place of the one it would send, as an answer damaged on its way back
    // does. (A command the reader never carried out gets no answer at all.)
    std::optional<sim::Reply> Answer(std::span<const uint8_t> cmd) {
        std::optional<sim::Reply> planned;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (carrying_out_) return std::nullopt;
            const auto it = planned_.find(count_++);
            if (it == planned_.end()) return std::nullopt;
            planned = it->second;
            replaced_.push_back({{cmd.begin(), cmd.end()}, *planned});
            carrying_out_ = true;
        }
        sim::Reply own = vr_.Handle(cmd);
        std::lock_guard<std::mutex> lock(mu_);
        carrying_out_ = false;
        if (StillToCome(cmd, *planned)) {
            // One empty block or none, then the answer.
            own.empty_blocks_ms = (planned->pcb & 1) != 0 ? 1 : 0;
            replaced_.back().reply = own;
            return own;
        }
        return planned;
    }

    // An empty block for a waited command on a link that waits: the link
    // reads on for the answer (mu_ held).
    bool StillToCome(std::span<const uint8_t> cmd, const sim::Reply& r) const {
        return link_ == Link::kSerial && wait_time_ != 0 && IsWaitedCommand(cmd) &&
               r.data.empty() &&
               (r.wire == sim::Reply::Wire::kNormal || r.wire == sim::Reply::Wire::kBadLrc);
    }

    sim::VirtualReader vr_;
    std::string dir_;
    Links links_;
    std::mutex mu_;
    std::map<unsigned, sim::Reply> planned_;
    unsigned count_ = 0;
    std::vector<Replacement> replaced_;
    bool carrying_out_ = false;  // the reader's own answer is being made
    Link link_ = Link::kSerial;  // the link of the armed run
    uint8_t wait_time_ = 0;      // seconds, as SetWaitTime last gave it
};

// A buffer of exactly `size` bytes on the heap, so that the address
// sanitizer reports any write or read past it.
inline std::unique_ptr<uint8_t[]> Exact(size_t size, uint8_t fill = 0xA5) {
    auto p = std::make_unique<uint8_t[]>(size == 0 ? 1 : size);
    for (size_t k = 0; k < size; ++k) p[k] = fill;
    return p;
}

}  // namespace divor::fuzz
