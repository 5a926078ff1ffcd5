// Hexadecimal text forms of the command exchange and the card reset.
#include "divor.h"
#include "reader/exchange.h"

using namespace divor;

namespace {

constexpr size_t kCommandTextLimit = 1000;  // characters: the 500-byte work area
constexpr size_t kResetAreaBytes = 52;

void EmptyAnswer(int32_t* resp_len, char* resp) {
    if (resp_len != nullptr) *resp_len = 0;
    if (resp != nullptr) resp[0] = '\0';
}

}  // namespace

extern "C" DIVOR_API int32_t DIVOR_CALL ICC_tsi_apiVB(int32_t handle, int32_t /*unused*/,
                                                      const char* cmd, int32_t* resp_len,
                                                      char* resp) {
    if (cmd == nullptr || resp_len == nullptr || resp == nullptr) {
        EmptyAnswer(resp_len, resp);
        return kSwLinkFailure;
    }
    const size_t text_len = BoundedTextLength(cmd, kCommandTextLimit);
    if (text_len > kCommandTextLimit) {
        EmptyAnswer(resp_len, resp);
        return kSwLinkFailure;
    }
    uint8_t work[kCommandTextLimit / 2];
    HexToBytes(work, cmd, text_len);
    uint8_t answer_len = 0;
    const int32_t sw =
        ICC_tsi_api(handle, static_cast<int32_t>(text_len / 2), work, &answer_len, work);
    BytesToHex(resp, work, answer_len);
    *resp_len = 2 * answer_len;
    return sw;
}

extern "C" DIVOR_API int32_t DIVOR_CALL ICC_resetVB(int32_t handle, int32_t* resp_len,
                                                    char* resp) {
    if (resp_len == nullptr || resp == nullptr) {
        EmptyAnswer(resp_len, resp);
        return kSwLinkFailure;
    }
    uint8_t atr[255];
    uint8_t atr_len = 0;
    const int32_t sw = ICC_reset(handle, &atr_len, atr);
    // The text area holds an answer to reset of at most 52 bytes; a longer
    // one is cut there.
    const size_t shown = atr_len > kResetAreaBytes ? kResetAreaBytes : atr_len;
    BytesToHex(resp, atr, shown);
    *resp_len = static_cast<int32_t>(2 * shown);
    return sw;
}
