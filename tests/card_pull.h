// A card pulled out of the virtual reader in the middle of an operation: the
// card loses power just before one reader command, and the reader answers
// "no card" to that command and every one after it. The card is kept, so a
// test can look at what it holds and put it back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "sim/card.h"
#include "sim/virtual_reader.h"

namespace divor::test {

class CardPull {
  public:
    static constexpr size_t kNever = SIZE_MAX;

    explicit CardPull(sim::VirtualReader& vr) : vr_(vr) {
        vr_.SetHook([this](std::span<const uint8_t>) -> std::optional<sim::Reply> {
            std::lock_guard<std::mutex> guard(mu_);
            if (seen_++ == at_) pulled_ = vr_.Remove();
            return std::nullopt;  // the reader answers, with or without the card
        });
    }
    ~CardPull() { vr_.SetHook(nullptr); }
    CardPull(const CardPull&) = delete;
    CardPull& operator=(const CardPull&) = delete;

    // Counts reader commands from now on and pulls the card before the one
    // at position `at` (0: the next one); kNever only counts.
    void Arm(size_t at) {
        std::lock_guard<std::mutex> guard(mu_);
        at_ = at;
        seen_ = 0;
    }
    size_t Seen() const {
        std::lock_guard<std::mutex> guard(mu_);
        return seen_;
    }
    bool Pulled() const {
        std::lock_guard<std::mutex> guard(mu_);
        return pulled_ != nullptr;
    }
    // What the pulled card holds.
    std::string Image() const {
        std::lock_guard<std::mutex> guard(mu_);
        return pulled_ != nullptr ? pulled_->SaveImage() : std::string{};
    }
    // The pulled card goes back in and is powered afresh.
    void PutBack() {
        std::unique_ptr<sim::Card> card;
        {
            std::lock_guard<std::mutex> guard(mu_);
            card = std::move(pulled_);
            at_ = kNever;
        }
        if (card) vr_.Insert(std::move(card));
    }

  private:
    sim::VirtualReader& vr_;
    mutable std::mutex mu_;
    size_t at_ = kNever;
    size_t seen_ = 0;
    std::unique_ptr<sim::Card> pulled_;
};

}  // namespace divor::test
