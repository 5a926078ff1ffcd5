// Hostile answers through the reader-command exports, on the serial and the
// USB link, with a T=0 card in the slot: the command exchange, the T=0
// exchange that assembles long commands and answers, the reset, the version
// and presence commands, and the text form of each.
//
// Properties, besides staying within the caller's buffers (each is exactly
// as large as the export documents):
// - answers stay within their documented room (255 bytes, 256 for T=0, 52
//   for the text reset);
// - the text form equals the byte form: with the same answers, the text
//   entry point returns the same status word and the answer bytes as capital
//   hexadecimal text of twice their length; on 0xFFFF the text is empty and
//   its length 0.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "hostile_reader.h"
#include "oracle_hex.h"

namespace {

using divor::fuzz::Hex;

using divor::fuzz::Exact;
using divor::fuzz::HostileReader;
using divor::fuzz::Require;

HostileReader& Reader() {
    static HostileReader reader;
    return reader;
}

struct Outcome {
    int32_t sw = 0;
    std::vector<uint8_t> answer;
};

// What a text entry point gave, checked against the byte form's outcome.
void RequireSameAsText(const Outcome& bytes, int32_t sw, int32_t text_len, const char* text,
                       size_t most_bytes) {
    Require(sw == bytes.sw, "the text form returned another status word than the byte form");
    const size_t chars = std::strlen(text);
    Require(text_len >= 0 && static_cast<size_t>(text_len) == chars,
            "a text length differs from the text");
    if (sw == 0xFFFF) {
        Require(chars == 0, "a text answer is not empty on 0xFFFF");
        return;
    }
    const size_t n = bytes.answer.size() < most_bytes ? bytes.answer.size() : most_bytes;
    Require(text == Hex(bytes.answer.data(), n), "the text answer differs from the byte answer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    HostileReader& reader = Reader();
    const auto link = in.ConsumeBool() ? HostileReader::Link::kUsb : HostileReader::Link::kSerial;
    const int32_t h = reader.Handle(link);
    const int op = in.ConsumeIntegralInRange<int>(0, 4);
    // T=0 commands up to 500 bytes: the text form takes at most 1000 characters.
    const size_t longest = op == 1 ? 500 : 255;
    std::vector<uint8_t> cmd =
        in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, longest));
    if (cmd.empty()) cmd.push_back(0x00);
    // The wait time a caller sets (80 17 56 00 01 XX, seconds) bounds how
    // long a waited command on the serial link reads empty blocks; it stays
    // with the handle. Each run starts from a wait time of its own input, so
    // that a run does the same whatever ran before it, kept to two seconds
    // (as is a wait time the command sets) so that a run with a silent
    // reader ends well within the fuzzer's time limit.
    constexpr uint8_t kWaitTimeHead[] = {0x80, 0x17, 0x56, 0x00, 0x01};
    constexpr uint8_t kLongestWait = 2;
    const bool sets_wait =
        cmd.size() > sizeof kWaitTimeHead &&
        std::equal(std::begin(kWaitTimeHead), std::end(kWaitTimeHead), cmd.begin());
    if (sets_wait) {
        cmd[sizeof kWaitTimeHead] = std::min(cmd[sizeof kWaitTimeHead], kLongestWait);
    }
    const uint8_t wait = in.ConsumeIntegralInRange<uint8_t>(0, kLongestWait);
    // What the serial handle holds now (the USB link has no wait time).
    static uint8_t held_wait = 0;
    auto start_wait = [&] {
        if (link != HostileReader::Link::kSerial) return;
        if (held_wait != wait) {
            reader.Disarm();
            uint8_t set[] = {0x80, 0x17, 0x56, 0x00, 0x01, wait};
            uint8_t len = 0;
            auto resp = Exact(255);
            (void)ICC_tsi_api(h, static_cast<int32_t>(sizeof set), set, &len, resp.get());
            held_wait = wait;
        }
        // The library applies the wait time only to the reader commands a
        // caller sends through ICC_tsi_api; T=0 and reset traffic goes to
        // the card, one command and one answer, whatever its bytes.
        reader.SetWaitTime(op == 0 ? wait : 0);
    };
    auto after_run = [&] {
        if (link == HostileReader::Link::kSerial && sets_wait) {
            held_wait = cmd[sizeof kWaitTimeHead];
        }
    };
    // The answers of both runs, replayed from the same input bytes.
    const std::vector<uint8_t> answers = in.ConsumeRemainingBytes<uint8_t>();
    auto arm = [&] {
        start_wait();
        FuzzedDataProvider plan(answers.data(), answers.size());
        reader.Insert("iso7816");
        reader.Arm(plan, link, 4, 12);
    };
    const std::string cmd_text = Hex(cmd.data(), cmd.size());
    const auto cmd_len = static_cast<int32_t>(cmd.size());

    // A waited command on the serial link reads empty blocks until its
    // answer or until the wait time is over, by the clock: a run that took
    // the whole wait time (a loaded machine can stall the process that
    // long) may have ended at the clock, so its outcome is no measure of the
    // other form's.
    const bool clocked = op == 0 && link == HostileReader::Link::kSerial && wait != 0 &&
                         HostileReader::IsWaitedCommand(cmd);
    using Clock = std::chrono::steady_clock;
    const auto wait_time = std::chrono::seconds(wait);
    bool at_the_clock = false;

    arm();
    auto began = Clock::now();
    Outcome bytes;
    switch (op) {
        case 0: {
            auto resp = Exact(255);
            uint8_t len = 0;
            bytes.sw = ICC_tsi_api(h, cmd_len, cmd.data(), &len, resp.get());
            bytes.answer.assign(resp.get(), resp.get() + len);
            break;
        }
        case 1: {
            auto resp = Exact(256);
            int32_t len = 0;
            bytes.sw = ICC_tsi_apiT0(h, cmd_len, cmd.data(), &len, resp.get());
            Require(len >= 0 && len <= 256, "a T=0 answer length outside 0 to 256");
            bytes.answer.assign(resp.get(), resp.get() + len);
            break;
        }
        case 2: {
            auto resp = Exact(255);
            uint8_t len = 0;
            bytes.sw = ICC_reset(h, &len, resp.get());
            bytes.answer.assign(resp.get(), resp.get() + len);
            break;
        }
        case 3: {
            auto resp = Exact(255);
            uint8_t len = 0;
            bytes.sw = CT_version(h, &len, resp.get());
            reader.Disarm();
            Require(bytes.sw >= 0 && bytes.sw <= 0xFFFF, "CT_version returned no status word");
            return 0;
        }
        default:
            bytes.sw = ICC_present(h);
            reader.Disarm();
            Require(bytes.sw >= 0 && bytes.sw <= 0xFFFF, "ICC_present returned no status word");
            return 0;
    }
    Require(bytes.sw >= 0 && bytes.sw <= 0xFFFF, "an exchange returned no status word");
    at_the_clock = clocked && Clock::now() - began >= wait_time;
    after_run();

    arm();
    began = Clock::now();
    int32_t text_len = -1;
    int32_t sw = 0;
    std::vector<char> text(op == 0 ? 511 : op == 1 ? 513 : 105, 'x');
    switch (op) {
        case 0:
            sw = ICC_tsi_apiVB(h, 0, cmd_text.c_str(), &text_len, text.data());
            break;
        case 1:
            sw = ICC_tsi_apiT0VB(h, 0, cmd_text.c_str(), &text_len, text.data());
            break;
        default:
            sw = ICC_resetVB(h, &text_len, text.data());
            break;
    }
    at_the_clock = at_the_clock || (clocked && Clock::now() - began >= wait_time);
    if (!at_the_clock)
        RequireSameAsText(bytes, sw, text_len, text.data(), op == 0 ? 255 : op == 1 ? 256 : 52);
    reader.Disarm();
    after_run();
    return 0;
}
