#include "memcard/script.h"

namespace divor {

uint8_t ReverseBits(uint8_t value) {
    uint8_t out = 0;
    for (int i = 0; i < 8; ++i) {
        out = static_cast<uint8_t>((static_cast<unsigned>(out) << 1) | (value & 1u));
        value = static_cast<uint8_t>(value >> 1);
    }
    return out;
}

Script& Script::Add(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) Add(b);
    return *this;
}

Script& Script::Add(std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) Add(b);
    return *this;
}

Script& Script::Add(uint8_t byte) {
    if (len_ == bytes_.size()) {
        overflow_ = true;  // a template error; Command() then sends nothing sensible
        return *this;
    }
    bytes_[len_++] = byte;
    return *this;
}

std::span<const uint8_t> Script::Command() const {
    auto& self = const_cast<Script&>(*this);
    self.bytes_[4] = static_cast<uint8_t>(len_ - kHeader);
    return {bytes_.data(), overflow_ ? size_t{0} : len_};
}

std::array<uint8_t, 5> RegisterReadCommand(uint16_t reg) {
    return {kReaderClass, kInsRegister, RegisterHigh(reg), RegisterLow(reg), 0x01};
}

std::array<uint8_t, 6> RegisterWriteCommand(uint16_t reg, uint8_t value) {
    return {kReaderClass, kInsRegister, RegisterHigh(reg), RegisterLow(reg), 0x01, value};
}

Script& AddSampleGroups(Script& script, size_t n, std::span<const uint8_t> unit) {
    for (size_t g = 0; g < n / 8; ++g) {
        script.Add({0xFD, static_cast<uint8_t>(unit.size())});
        script.Add(unit);
    }
    if (const size_t m = n % 8; m != 0) {
        script.Add({static_cast<uint8_t>((m - 1) * 32 + 0x1D), static_cast<uint8_t>(unit.size())});
        script.Add(unit);
    }
    return script;
}

namespace {

constexpr uint8_t kPulse[] = {0x50, 0x40};  // CLK high, CLK low
constexpr size_t kPulsesPerGroupPass = 4;   // operation bytes hold four pairs
constexpr size_t kMaxRepeats = 32;

// One group of `repeats` passes over `pairs` pulses.
void AddPulseGroup(Script& script, size_t repeats, size_t pairs) {
    script.Add({static_cast<uint8_t>((repeats - 1) << 3 | (2 * pairs - 1)),
                static_cast<uint8_t>(2 * pairs)});
    for (size_t i = 0; i < pairs; ++i) script.Add(kPulse);
}

}  // namespace

Script& AddClockPulses(Script& script, size_t n) {
    constexpr size_t kFullGroup = kMaxRepeats * kPulsesPerGroupPass;  // 128 pulses
    for (; n >= kFullGroup; n -= kFullGroup)
        AddPulseGroup(script, kMaxRepeats, kPulsesPerGroupPass);
    if (const size_t fours = n / kPulsesPerGroupPass; fours != 0) {
        AddPulseGroup(script, fours, kPulsesPerGroupPass);
    }
    if (const size_t ones = n % kPulsesPerGroupPass; ones != 0) AddPulseGroup(script, ones, 1);
    return script;
}

}  // namespace divor
