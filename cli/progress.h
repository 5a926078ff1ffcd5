// A progress bar with rate and time left, drawn on stderr when it is a
// terminal and the work is long enough to be worth one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace divor::cli {

class Progress {
  public:
    Progress(std::string label, uint64_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void Update(uint64_t done);
    void Finish();  // clears the bar

    // The bar text for a moment of the work; exposed for its own sake.
    static std::string Render(const std::string& label, uint64_t done, uint64_t total,
                              double seconds);

  private:
    using Clock = std::chrono::steady_clock;
    std::string label_;
    uint64_t total_;
    bool shown_;
    bool drawn_ = false;
    Clock::time_point start_ = Clock::now();
    Clock::time_point last_draw_{};
};

}  // namespace divor::cli
