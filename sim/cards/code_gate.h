// The unlocking rules the SLE4442- and SLE4428-class cards share. A code
// presentation starts by clearing a bit of the error counter (always allowed
// while the counter has one); the card then compares the code bytes one by
// one, and only when all of them compared equal is it unlocked: updates are
// taken and counter bits may be set back. A reset locks it again.
#pragma once

#include <cstdint>

namespace divor::sim {

class CodeGate {
  public:
    // `all_bytes`: bit n set for every code byte n that must compare equal.
    explicit CodeGate(uint8_t all_bytes) : all_bytes_(all_bytes) {}

    void Relock() {
        unlocked_ = false;
        attempt_open_ = false;
        compared_ok_ = 0;
    }

    // The error counter went from `old` to `now`: clearing a bit of a counter
    // that still had attempts opens one.
    void CounterWritten(uint8_t old, uint8_t now) {
        if (old != 0 && (old & ~now) != 0) {
            attempt_open_ = true;
            compared_ok_ = 0;
        }
    }

    bool MayCompare() const { return attempt_open_; }

    void Compared(unsigned byte, bool equal) {
        const auto bit = static_cast<uint8_t>(1u << byte);
        compared_ok_ = equal ? static_cast<uint8_t>(compared_ok_ | bit)
                             : static_cast<uint8_t>(compared_ok_ & ~bit);
        if (compared_ok_ == all_bytes_) unlocked_ = true;
    }

    bool Unlocked() const { return unlocked_; }

  private:
    uint8_t all_bytes_;
    bool unlocked_ = false;
    bool attempt_open_ = false;  // a counter bit was cleared: the code may be compared
    uint8_t compared_ok_ = 0;    // bit n: code byte n compared equal
};

}  // namespace divor::sim
