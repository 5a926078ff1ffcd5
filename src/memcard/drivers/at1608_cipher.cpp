#include "memcard/drivers/at1608_cipher.h"

#include <cstddef>

#include "common/status_words.h"
#include "common/wipe.h"

namespace divor {
namespace {

constexpr uint8_t kCell5 = 0x1F;
constexpr uint8_t kCell7 = 0x7F;
constexpr uint8_t kNibble = 0x0F;
constexpr size_t kBlock = 8;  // bytes of each input and result

}  // namespace

namespace at1608 {
namespace {

uint8_t AddWrapped(uint8_t x, uint8_t y, unsigned top) {
    unsigned sum = unsigned{x} + y;
    if (sum > top) {
        sum %= top;
        if (sum == 0) sum = top;
    }
    return static_cast<uint8_t>(sum);
}

// The cell's value rotated left by one within its width.
uint8_t Rotate5(uint8_t x) {
    return static_cast<uint8_t>(((x << 1) & kCell5) | (x >> 4));
}
uint8_t Rotate7(uint8_t x) {
    return static_cast<uint8_t>(((x << 1) & kCell7) | (x >> 6));
}

}  // namespace

uint8_t Add31(uint8_t x, uint8_t y) {
    return AddWrapped(x, y, kCell5);
}

uint8_t Add127(uint8_t x, uint8_t y) {
    return AddWrapped(x, y, kCell7);
}

// Every register shifts up by one cell; the new first cell is the feedback
// sum, and the input is mixed into one cell on its way through.
void CipherState::Clock(uint8_t a, uint8_t b, uint8_t c) {
    const uint8_t r_in = Add31(r[3], Rotate5(r[6]));
    const auto r_mixed = static_cast<uint8_t>(r[2] ^ a);
    r = {r_in, r[0], r[1], r_mixed, r[3], r[4], r[5]};

    const uint8_t s_in = Add127(s[5], Rotate7(s[6]));
    const auto s_mixed = static_cast<uint8_t>(s[4] ^ c);
    s = {s_in, s[0], s[1], s[2], s[3], s_mixed, s[5]};

    const uint8_t t_in = Add31(t[2], t[4]);
    const auto t_mixed = static_cast<uint8_t>(t[1] ^ b);
    t = {t_in, t[0], t_mixed, t[2], t[3]};
}

// a: the low five bits of x; b: its high five bits; c: x rotated left by
// three within eight bits, cut to seven.
void CipherState::Absorb(uint8_t x) {
    const auto a = static_cast<uint8_t>(x & kCell5);
    const auto b = static_cast<uint8_t>(x >> 3);
    const auto c = static_cast<uint8_t>(((x & 0x0F) << 3) | (x >> 5));
    Clock(a, b, c);
}

// S0 chooses, bit by bit, between R0 ^ R4 (bit clear) and T0 ^ T3 (bit set).
uint8_t CipherState::Nibble() {
    Clock(0, 0, 0);
    const unsigned from_r = unsigned{r[0]} ^ r[4];
    const unsigned from_t = unsigned{t[0]} ^ t[3];
    return static_cast<uint8_t>(((from_r & ~unsigned{s[0]}) | (from_t & s[0])) & kNibble);
}

uint8_t CipherState::Step() {
    Nibble();
    return Nibble();
}

}  // namespace at1608

uint16_t AT1608_Cipher(const uint8_t* card_value, const uint8_t* random, const uint8_t* seed,
                       uint8_t* host_answer, uint8_t* expected_card_value) {
    at1608::CipherState state;
    for (size_t i = 0; i < kBlock / 2; ++i) {
        state.Absorb(card_value[2 * i]);
        state.Absorb(card_value[2 * i + 1]);
        state.Absorb(random[i]);
    }
    for (size_t i = 0; i < kBlock / 2; ++i) {
        state.Absorb(seed[2 * i]);
        state.Absorb(seed[2 * i + 1]);
        state.Absorb(random[kBlock / 2 + i]);
    }
    // The two results come out interleaved, a byte of each in turn, high
    // nibble first.
    for (size_t i = 0; i < kBlock; ++i) {
        const uint8_t high = state.Step();
        expected_card_value[i] = static_cast<uint8_t>(high << 4 | state.Step());
        const uint8_t answer_high = state.Step();
        host_answer[i] = static_cast<uint8_t>(answer_high << 4 | state.Step());
    }
    WipeObject(state);
    return kSwOk;
}

}  // namespace divor
