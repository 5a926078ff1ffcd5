// One handle shared by several threads. The exchanges of one memory-card
// operation must not be interleaved with another's, so the library runs the
// calls on one handle one at a time: every result is right, and CT_close
// returns within about one operation's time while the others keep calling.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "divor.h"
#include "memcard_fixture.h"

namespace divor::test {
namespace {

constexpr int kThreads = 8;

// Memory byte i of the card holds i * 7 + 3.
uint8_t Expected(size_t address) {
    return static_cast<uint8_t>(address * 7 + 3);
}

std::string PatternImage() {
    Bytes memory(256);
    for (size_t i = 0; i < memory.size(); ++i) memory[i] = Expected(i);
    return "kind sle4442\nsection memory 256\n" + ImageRows(0, memory);
}

class OneHandleThreads : public MemCardTest {
  protected:
    OneHandleThreads() : MemCardTest("sle4442") {}
    void SetUp() override {
        MemCardTest::SetUp();
        LoadImage(PatternImage());
        uint8_t type = 0;
        ASSERT_EQ(MEM_GetType(handle, &type), 0x9000);
        ASSERT_EQ(type, 10);
    }

    // One read by thread t of its own range; "right", "failed" (a status
    // other than 0x9000) or "wrong" (0x9000 with bytes the card does not hold).
    enum class Outcome { kRight, kFailed, kWrong };
    Outcome ReadOnce(int32_t h, int t, int round) {
        const auto addr = static_cast<int32_t>((t * 29 + round * 13) % 200);
        const int32_t len = 5 + t;
        std::vector<uint8_t> buf(static_cast<size_t>(len), 0);
        const int32_t sw = ICC_read_bin(h, addr, len, buf.data());
        if (sw != 0x9000) return Outcome::kFailed;
        for (int32_t i = 0; i < len; ++i) {
            if (buf[static_cast<size_t>(i)] != Expected(static_cast<size_t>(addr + i))) {
                return Outcome::kWrong;
            }
        }
        return Outcome::kRight;
    }
};

TEST_F(OneHandleThreads, EveryReadIsRightWhileEightThreadsShareTheHandle) {
    constexpr int kRounds = 6;
    std::atomic<int> right{0};
    std::atomic<int> failed{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                switch (ReadOnce(handle, t, round)) {
                    case Outcome::kRight:
                        ++right;
                        break;
                    case Outcome::kFailed:
                        ++failed;
                        break;
                    case Outcome::kWrong:
                        ++wrong;
                        break;
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(right.load(), kThreads * kRounds);
}

TEST_F(OneHandleThreads, CloseIsPromptWhileTheOthersKeepCalling) {
    std::atomic<bool> closed{false};
    std::atomic<int> wrong{0};
    std::atomic<int> right{0};
    std::atomic<int> after_close_not_failed{0};
    const int32_t h = handle;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0;; ++round) {
                const bool was_closed = closed.load();
                const Outcome o = ReadOnce(h, t, round);
                if (o == Outcome::kWrong) ++wrong;
                if (o == Outcome::kRight) ++right;
                if (was_closed) {
                    if (o != Outcome::kFailed) ++after_close_not_failed;
                    return;
                }
            }
        });
    }
    // Let every thread get going, and some reads complete.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (right.load() < kThreads && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CT_close(h), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    closed = true;
    handle = -1;
    for (std::thread& th : threads) th.join();

    EXPECT_GE(right.load(), kThreads);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(after_close_not_failed.load(), 0);
    // One read of a few bytes takes a few exchanges at 9600 baud; the closer
    // waits for the one that runs, not for the queue behind it.
    EXPECT_LT(took, std::chrono::seconds(2))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

}  // namespace
}  // namespace divor::test
