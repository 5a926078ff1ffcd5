// One reader command at a time faulted between the library and the virtual
// reader: the answer damaged after the card ran the command, the command lost
// before it reached the card, an answer cut short, the command run but its
// answer never sent, the card reset or taken out, the reader's port closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "reader_fixture.h"
#include "sim/card.h"
#include "sim/virtual_reader.h"

namespace divor::test {

enum class LinkFault {
    kDamaged,     // the card runs the command; its answer is damaged (a wrong check
                  // byte on the serial link, a packet cut short on USB)
    kLost,        // the command never reaches the card; the answer is damaged
    kCutShort,    // the card runs the command; its answer has one byte fewer
    kTwice,       // damaged, and the command after it lost as well
    kCardReset,   // the card loses power just before the command (it forgets a presented code)
    kUnanswered,  // the card runs the command; the reader sends nothing back
    kPowerLost,   // the card loses power just before the command: the reader answers
                  // "no card" to it and to everything after, until Reinsert()
    kReaderGone,  // the card runs the command, then the reader's port closes without an
                  // answer; the card keeps its state (AwaitReaderGone, then reopen)
};

inline const char* NameOf(LinkFault f) {
    switch (f) {
        case LinkFault::kDamaged:
            return "damaged";
        case LinkFault::kLost:
            return "lost";
        case LinkFault::kCutShort:
            return "cut_short";
        case LinkFault::kTwice:
            return "twice";
        case LinkFault::kCardReset:
            return "card_reset";
        case LinkFault::kUnanswered:
            return "unanswered";
        case LinkFault::kPowerLost:
            return "power_lost";
        case LinkFault::kReaderGone:
            return "reader_gone";
    }
    return "?";
}

// Keeps the commands the reader receives from Arm() on and faults the one at
// position `at`. `usb`: the reader is on a packet socket, where a damaged
// answer is a packet too short to hold a status word.
class FaultInjector {
  public:
    static constexpr size_t kNowhere = SIZE_MAX;

    explicit FaultInjector(sim::VirtualReader& vr, bool usb = false) : vr_(vr), usb_(usb) {
        vr_.SetHook([this](std::span<const uint8_t> cmd) { return OnCommand(cmd); });
    }
    ~FaultInjector() {
        AwaitReaderGone();
        vr_.SetHook(nullptr);
        Reinsert();
    }
    FaultInjector(const FaultInjector&) = delete;
    FaultInjector& operator=(const FaultInjector&) = delete;

    void Arm(size_t at, LinkFault fault) {
        std::lock_guard<std::mutex> guard(mu_);
        at_ = at;
        fault_ = fault;
        commands_.clear();
        armed_ = true;
    }
    // Keeps the commands without faulting any.
    void Count() { Arm(kNowhere, LinkFault::kDamaged); }
    void Disarm() { armed_ = false; }

    // kPowerLost: the card has power again (its lasting memory kept, the
    // rest fresh) and the reader sees it; false when it had not lost it.
    bool Reinsert() {
        if (!power_lost_.exchange(false)) return false;
        vr_.Insert(vr_.Remove());
        return true;
    }
    // kReaderGone: waits until the reader has closed its port; true when it
    // did. The reader is served again with ServeSerial or ServeUsb.
    bool AwaitReaderGone() {
        if (!closer_.joinable()) return false;
        closer_.join();
        return true;
    }

    // The commands received from Arm() on, and how many.
    std::vector<Bytes> Commands() const {
        std::lock_guard<std::mutex> guard(mu_);
        return commands_;
    }
    size_t Seen() const {
        std::lock_guard<std::mutex> guard(mu_);
        return commands_.size();
    }

  private:
    std::optional<sim::Reply> OnCommand(std::span<const uint8_t> cmd) {
        if (inside_) return std::nullopt;
        if (power_lost_) return WithoutCard(cmd);
        if (!armed_) return std::nullopt;
        size_t n = 0;
        size_t at = kNowhere;
        LinkFault fault = LinkFault::kDamaged;
        {
            std::lock_guard<std::mutex> guard(mu_);
            n = commands_.size();
            commands_.emplace_back(cmd.begin(), cmd.end());
            at = at_;
            fault = fault_;
        }
        if (at == kNowhere) return std::nullopt;
        const bool second = fault == LinkFault::kTwice && n == at + 1;
        if (n != at && !second) return std::nullopt;
        if (fault == LinkFault::kCardReset) {
            vr_.WithCard([](sim::Card* card) {
                if (card != nullptr) card->PowerOn();
            });
            return std::nullopt;
        }
        if (fault == LinkFault::kPowerLost) {
            power_lost_ = true;
            return WithoutCard(cmd);
        }
        sim::Reply reply;
        if (fault != LinkFault::kLost && !second) {
            inside_ = true;  // the reader answers as it would, the hook stays out of it
            reply = vr_.Handle(cmd);
            inside_ = false;
        }
        if (fault == LinkFault::kUnanswered) {
            reply.wire = sim::Reply::Wire::kSilent;
        } else if (fault == LinkFault::kReaderGone) {
            // The reader cannot stop itself from inside its own serving; it
            // is stopped beside it, which closes the port under the library.
            if (!closer_.joinable()) closer_ = std::thread([this] { vr_.Stop(); });
            reply.wire = sim::Reply::Wire::kSilent;
        } else if (fault == LinkFault::kCutShort) {
            // One answer byte fewer before the status word; a level answer
            // has none to lose.
            if (reply.data.size() > 2) reply.data.erase(reply.data.end() - 3);
        } else if (usb_) {
            reply.wire = sim::Reply::Wire::kRaw;
            reply.raw = {0x12, 0x00, 0x00};
        } else {
            reply.wire = sim::Reply::Wire::kBadLrc;
        }
        return reply;
    }

    // The reader's answer as it gives it with the slot empty. The card stays
    // in the slot between commands, unpowered, so that its image can be read.
    sim::Reply WithoutCard(std::span<const uint8_t> cmd) {
        std::unique_ptr<sim::Card> card = vr_.Remove();
        inside_ = true;
        sim::Reply reply = vr_.Handle(cmd);
        inside_ = false;
        vr_.Insert(std::move(card));
        return reply;
    }

    sim::VirtualReader& vr_;
    const bool usb_;
    mutable std::mutex mu_;
    std::vector<Bytes> commands_;
    size_t at_ = kNowhere;
    LinkFault fault_ = LinkFault::kDamaged;
    std::atomic<bool> armed_{false};
    std::atomic<bool> inside_{false};
    std::atomic<bool> power_lost_{false};  // kPowerLost: until Reinsert()
    std::thread closer_;                   // kReaderGone: stops the reader
};

}  // namespace divor::test
