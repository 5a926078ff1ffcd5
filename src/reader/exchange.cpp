#include "reader/exchange.h"

#include "divor.h"

namespace divor {

uint16_t Exchange(ReaderHandle& reader, int32_t len, const uint8_t* cmd, uint8_t& resp_len,
                  uint8_t* resp) {
    const auto low = static_cast<uint8_t>(static_cast<uint32_t>(len) & 0xFFu);
    switch (reader.LinkKind) {
        case kLinkSerial:
            return SerialExchange(reader, low, cmd, resp_len, resp);
        case kLinkUsb:
            return UsbExchange(reader, low, cmd, resp_len, resp);
        default:
            return kSwLinkFailure;
    }
}

}  // namespace divor

using namespace divor;

namespace {

constexpr uint8_t kResetCommand[] = {0x00, 0x12, 0x00, 0x00, 0x00};
constexpr uint8_t kVersionCommand[] = {0x80, 0x19, 0x00, 0x00, 0x00};
constexpr uint8_t kPresenceCommand[] = {0x80, 0x17, 0x01, 0x01, 0x00};

int32_t FixedCommand(int32_t handle, const uint8_t (&cmd)[5], uint8_t* resp_len, uint8_t* resp) {
    HandleRef reader = LookupReader(handle);
    if (!reader || resp_len == nullptr || resp == nullptr) return kSwLinkFailure;
    try {
        return Exchange(*reader, 5, cmd, *resp_len, resp);
    } catch (...) {
        return kSwLinkFailure;
    }
}

}  // namespace

extern "C" DIVOR_API int32_t DIVOR_CALL ICC_tsi_api(int32_t handle, int32_t len, const uint8_t* cmd,
                                                    uint8_t* resp_len, uint8_t* resp) {
    HandleRef reader = LookupReader(handle);
    if (!reader || resp_len == nullptr || resp == nullptr) return kSwLinkFailure;
    if (cmd == nullptr && (len & 0xFF) != 0) return kSwLinkFailure;
    try {
        return Exchange(*reader, len, cmd, *resp_len, resp);
    } catch (...) {
        return kSwLinkFailure;
    }
}

extern "C" DIVOR_API int32_t DIVOR_CALL ICC_reset(int32_t handle, uint8_t* resp_len,
                                                  uint8_t* resp) {
    return FixedCommand(handle, kResetCommand, resp_len, resp);
}

extern "C" DIVOR_API int32_t DIVOR_CALL CT_version(int32_t handle, uint8_t* resp_len,
                                                   uint8_t* resp) {
    return FixedCommand(handle, kVersionCommand, resp_len, resp);
}

extern "C" DIVOR_API int32_t DIVOR_CALL ICC_present(int32_t handle) {
    HandleRef reader = LookupReader(handle);
    if (!reader) return kSwLinkFailure;
    try {
        ReaderNad nad(*reader);
        reader->CardType = kNoCardType;  // the memory-card layers detect anew
        uint8_t resp_len = 0;
        uint8_t scratch[255];
        return Exchange(*reader, 5, kPresenceCommand, resp_len, scratch);
    } catch (...) {
        return kSwLinkFailure;
    }
}

extern "C" DIVOR_API void DIVOR_CALL ICC_set_NAD(int32_t handle, uint8_t nad) {
    HandleRef reader = LookupReader(handle);
    if (reader) reader->Nad = nad;
}
