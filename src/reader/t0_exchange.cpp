// T=0 commands longer than one reader block and answers of up to 256 bytes,
// bridged through the reader's holding registers.
#include <cstring>
#include <optional>

#include "apdu/secret_apdu.h"
#include "common/secret_scope.h"
#include "divor.h"
#include "link/guard.h"
#include "reader/exchange.h"
#include "reader/reader_commands.h"

namespace divor {
namespace {

constexpr int32_t kMaxT0Command = 505;  // 255 in the block, 250 in the tail register
constexpr size_t kBlockCommand = 255;
constexpr size_t kMaxTail = kMaxT0Command - kBlockCommand;
constexpr uint8_t kFullAnswer = 253;  // a full serial block: the sign of a long answer
constexpr size_t kT0TextLimit = 1000;

// A command asks for a long answer by its P3 (0 meaning 256, FE, FF).
bool MayAnswerLong(size_t len, const uint8_t* cmd) {
    return len >= 5 && (cmd[4] == 0x00 || cmd[4] == 0xFE || cmd[4] == 0xFF);
}

// The number of answer bytes the reader still holds (register 48 00).
uint16_t HeldCount(ReaderHandle& reader, uint8_t& held) {
    uint8_t work[255];
    uint8_t work_len = 0;
    ReaderNad nad(reader);
    const uint16_t sw =
        FixedCommand(reader, kHeldCountCommand, work_len, work, CommandSource::kReader);
    if (sw != kSwOk) return sw;
    if (work_len < 1) return kSwLinkFailure;
    held = work[0];
    return kSwOk;
}

// A full block on a path that fetches nothing more: if the reader still
// holds answer bytes, the card's answer did not fit, and the block's last two
// bytes are data, not its status word. Such an answer is a failure (0x6FF0
// with no answer bytes) rather than a status made of data.
uint16_t UnfetchedAnswer(ReaderHandle& reader, uint16_t sw, uint8_t answer_len, int32_t& resp_len) {
    resp_len = answer_len;
    if (answer_len != kFullAnswer || sw == kSwLinkFailure) return sw;
    uint8_t held = 0;
    if (const uint16_t held_sw = HeldCount(reader, held); held_sw != kSwOk) return held_sw;
    if (held == 0) return sw;
    resp_len = 0;
    return kSwFailed;
}

uint16_t LongAnswer(ReaderHandle& reader, uint8_t p3, uint16_t first_sw, int32_t& resp_len,
                    uint8_t* resp) {
    uint8_t held = 0;
    if (const uint16_t sw = HeldCount(reader, held); sw != kSwOk) return sw;
    uint8_t work[255];
    uint8_t work_len = 0;
    uint16_t sw;
    if (held == 0) {
        resp_len = kFullAnswer;
        return first_sw;
    }
    {
        ReaderNad nad(reader);
        uint8_t fetch[sizeof kFetchHeldHead + 1];
        std::memcpy(fetch, kFetchHeldHead, sizeof kFetchHeldHead);
        fetch[sizeof kFetchHeldHead] = held;
        work_len = 0;
        sw = Exchange(reader, sizeof fetch, fetch, work_len, work, CommandSource::kReader);
    }
    if (sw != kSwOk) return sw;

    const auto sw1 = static_cast<uint8_t>(first_sw >> 8);
    const auto sw2 = static_cast<uint8_t>(first_sw & 0xFF);
    // The held bytes must be there: a shorter fetch is a damaged answer.
    switch (p3) {
        case 0x00:
            if (work_len < 3) return kSwLinkFailure;
            resp[253] = sw1;
            resp[254] = sw2;
            resp[255] = work[0];
            resp_len = 256;
            return static_cast<uint16_t>(work[1] << 8 | work[2]);
        case 0xFE:
            if (work_len < 1) return kSwLinkFailure;
            resp[253] = sw1;
            resp_len = 254;
            return static_cast<uint16_t>(sw2 << 8 | work[0]);
        default:  // 0xFF
            if (work_len < 2) return kSwLinkFailure;
            resp[253] = sw1;
            resp[254] = sw2;
            resp_len = 255;
            return static_cast<uint16_t>(work[0] << 8 | work[1]);
    }
}

uint16_t ShortCommand(ReaderHandle& reader, size_t len, const uint8_t* cmd, int32_t& resp_len,
                      uint8_t* resp) {
    // P3 is noted before the exchange: the answer may be written over the command.
    const bool may_be_long = MayAnswerLong(len, cmd);
    const uint8_t p3 = may_be_long ? cmd[4] : 0;
    uint8_t answer_len = 0;
    // The card's command goes as card traffic: bytes that look like one of
    // the reader's own commands are still the card's.
    const uint16_t sw =
        Exchange(reader, static_cast<int32_t>(len), cmd, answer_len, resp, CommandSource::kCard);
    // A command without P3 may be answered with any length; one with P3
    // gets at most what P3 asks for.
    if (len < 5) return UnfetchedAnswer(reader, sw, answer_len, resp_len);
    if (answer_len != kFullAnswer || !may_be_long) {
        resp_len = answer_len;
        return sw;
    }
    return LongAnswer(reader, p3, sw, resp_len, resp);
}

uint16_t LongCommand(ReaderHandle& reader, size_t len, const uint8_t* cmd, int32_t& resp_len,
                     uint8_t* resp) {
    // Both parts are taken from the command before anything is answered.
    const size_t tail = len - kBlockCommand;
    uint8_t stash[sizeof kCommandTailHead + 1 + kMaxTail];
    std::memcpy(stash, kCommandTailHead, sizeof kCommandTailHead);
    stash[sizeof kCommandTailHead] = static_cast<uint8_t>(tail);
    std::memcpy(stash + sizeof kCommandTailHead + 1, cmd + kBlockCommand, tail);
    uint8_t head[kBlockCommand];
    std::memcpy(head, cmd, kBlockCommand);

    uint8_t answer_len = 0;
    uint16_t sw;
    {
        ReaderNad nad(reader);
        uint8_t work[255];
        sw = Exchange(reader, static_cast<int32_t>(sizeof kCommandTailHead + 1 + tail), stash,
                      answer_len, work, CommandSource::kReader);
    }
    if (sw != kSwOk) return sw;
    answer_len = 0;
    sw = Exchange(reader, static_cast<int32_t>(kBlockCommand), head, answer_len, resp,
                  CommandSource::kCard);
    return UnfetchedAnswer(reader, sw, answer_len, resp_len);
}

}  // namespace

uint16_t T0Exchange(ReaderHandle& reader, size_t len, const uint8_t* cmd, int32_t& resp_len,
                    uint8_t* resp) {
    // A code, a key or an authentication value goes to the card under a
    // secret scope, with every exchange that carries its parts or answer.
    std::optional<SecretScope> secret;
    if (apdu::CarriesSecret({cmd, len})) secret.emplace();
    return len <= kBlockCommand ? ShortCommand(reader, len, cmd, resp_len, resp)
                                : LongCommand(reader, len, cmd, resp_len, resp);
}

}  // namespace divor

using namespace divor;

extern "C" DIVOR_API int32_t DIVOR_CALL ICC_tsi_apiT0(int32_t handle, int32_t len,
                                                      const uint8_t* cmd, int32_t* resp_len,
                                                      uint8_t* resp) {
    return GuardedCall(handle, int32_t{kSwLinkFailure}, [&](ReaderHandle& reader) -> int32_t {
        if (cmd == nullptr || resp_len == nullptr || resp == nullptr) return kSwLinkFailure;
        // Every path that fails before an answer leaves the length at 0,
        // never at whatever the caller's variable held.
        *resp_len = 0;
        if (len < 1 || len > kMaxT0Command) return kSwLinkFailure;
        return T0Exchange(reader, static_cast<size_t>(len), cmd, *resp_len, resp);
    });
}

extern "C" DIVOR_API int32_t DIVOR_CALL ICC_tsi_apiT0VB(int32_t handle, int32_t /*unused*/,
                                                        const char* cmd, int32_t* resp_len,
                                                        char* resp) {
    if (resp_len != nullptr) *resp_len = 0;
    if (resp != nullptr) resp[0] = '\0';
    return GuardedCall(handle, int32_t{kSwLinkFailure}, [&](ReaderHandle& reader) -> int32_t {
        if (cmd == nullptr || resp_len == nullptr || resp == nullptr) return kSwLinkFailure;
        const size_t text_len = BoundedTextLength(cmd, kT0TextLimit);
        if (text_len > kT0TextLimit || text_len / 2 < 1) return kSwLinkFailure;
        uint8_t command[kT0TextLimit / 2];
        HexToBytes(command, cmd, text_len);
        uint8_t answer[256];
        int32_t answer_len = 0;
        const uint16_t sw = T0Exchange(reader, text_len / 2, command, answer_len, answer);
        // A link failure has no answer, whatever an earlier step left.
        const size_t shown =
            sw == kSwLinkFailure || answer_len < 0 ? 0 : static_cast<size_t>(answer_len);
        BytesToHex(resp, answer, shown);
        *resp_len = static_cast<int32_t>(2 * shown);
        return sw;
    });
}
