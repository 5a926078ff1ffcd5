// Hexadecimal text forms of the command exchange and the card reset.
#include "divor.h"
#include "link/guard.h"
#include "reader/exchange.h"
#include "reader/reader_commands.h"

using namespace divor;

namespace {

// A command text of more than 255 bytes' worth does not fit one exchange.
constexpr size_t kCommandTextLimit = 2 * 255 + 1;  // the odd last character is not sent
constexpr size_t kResetAreaBytes = 52;

void EmptyAnswer(int32_t* resp_len, char* resp) {
    if (resp_len != nullptr) *resp_len = 0;
    if (resp != nullptr) resp[0] = '\0';
}

// The answer as text; a link failure has none, whatever the link left.
void AnswerText(uint16_t sw, const uint8_t* answer, size_t len, int32_t* resp_len, char* resp) {
    const size_t shown = sw == kSwLinkFailure ? 0 : len;
    BytesToHex(resp, answer, shown);
    *resp_len = static_cast<int32_t>(2 * shown);
}

}  // namespace

extern "C" DIVOR_API int32_t DIVOR_CALL ICC_tsi_apiVB(int32_t handle, int32_t /*unused*/,
                                                      const char* cmd, int32_t* resp_len,
                                                      char* resp) {
    EmptyAnswer(resp_len, resp);
    return GuardedCall(handle, int32_t{kSwLinkFailure}, [&](ReaderHandle& reader) -> int32_t {
        if (cmd == nullptr || resp_len == nullptr || resp == nullptr) return kSwLinkFailure;
        const size_t text_len = BoundedTextLength(cmd, kCommandTextLimit);
        if (text_len > kCommandTextLimit) return kSwLinkFailure;
        uint8_t command[255];
        HexToBytes(command, cmd, text_len / 2 * 2);
        uint8_t answer[255];
        uint8_t answer_len = 0;
        const uint16_t sw =
            Exchange(reader, static_cast<int32_t>(text_len / 2), command, answer_len, answer);
        AnswerText(sw, answer, answer_len, resp_len, resp);
        return sw;
    });
}

extern "C" DIVOR_API int32_t DIVOR_CALL ICC_resetVB(int32_t handle, int32_t* resp_len, char* resp) {
    EmptyAnswer(resp_len, resp);
    return GuardedCall(handle, int32_t{kSwLinkFailure}, [&](ReaderHandle& reader) -> int32_t {
        if (resp_len == nullptr || resp == nullptr) return kSwLinkFailure;
        uint8_t atr[255];
        uint8_t atr_len = 0;
        const uint16_t sw = FixedCommand(reader, kResetCommand, atr_len, atr, CommandSource::kCard);
        // The text area holds an answer to reset of at most 52 bytes; a
        // longer one is cut there.
        AnswerText(sw, atr, atr_len > kResetAreaBytes ? kResetAreaBytes : atr_len, resp_len, resp);
        return sw;
    });
}
