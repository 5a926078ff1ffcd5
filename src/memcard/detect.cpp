// Memory-card detection and reset: the reader's contact interface is set up
// through three registers, the card's answer to reset is clocked out with a
// contact script, and its first two bytes name the card type. Cards that
// answer all zeros or all ones are probed further as two-wire EEPROMs and as
// a serial flash card.
#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "divor.h"
#include "link/guard.h"
#include "memcard/drivers/drivers.h"
#include "memcard/operation.h"
#include "memcard/script.h"
#include "reader/exchange.h"

using namespace divor;

namespace {

// Register 52 00: contact settings. Detection works with bit 0 set and bits
// 1 and 7 clear, and marks a found card with bit 7.
constexpr uint8_t kRegContactsDetect = 0x7C;  // kept bits; bit 0 is set on top
constexpr uint8_t kRegContactsFound = 0x80;

// Contacts prepared for detection, and put back after a failed one.
constexpr uint8_t kScriptPrepare[] = {0x80, 0xFF, 0x00, 0x00, 0x0B, 0x05, 0x06, 0x75,
                                      0x45, 0x76, 0x46, 0x71, 0x41, 0x78, 0x01, 0x02};
constexpr uint8_t kScriptRestore[] = {0x80, 0xFF, 0x00, 0x00, 0x0B, 0x05, 0x06, 0x75,
                                      0x51, 0x76, 0x46, 0x71, 0x41, 0x78, 0x01, 0x02};
// Answer to reset: RST pulse with one CLK pulse, then 32 bits clocked out.
constexpr uint8_t kScriptAnswerToReset[] = {0x80, 0xFF, 0x00, 0x00, 0x1C, 0x07, 0x08, 0x72, 0x42,
                                            0x50, 0x52, 0x62, 0x40, 0x73, 0x43, 0x07, 0x08, 0x53,
                                            0x81, 0x50, 0x81, 0x40, 0x81, 0x43, 0x81, 0xFA, 0x03,
                                            0x02, 0x50, 0x40, 0x78, 0x01, 0x02};
// Reset of the types that answer to reset on I/O (9 to 18): 32 bits.
constexpr uint8_t kScriptReset[] = {0x80, 0xFF, 0x00, 0x00, 0x10, 0x05, 0x06,
                                    0x73, 0x62, 0x53, 0x50, 0x40, 0x43, 0xFA,
                                    0x03, 0x02, 0x50, 0x40, 0x78, 0x01, 0x02};

// Two-wire probe: a start condition and one device-select byte (given bit
// reversed), its acknowledge sampled into one answer byte (00 = taken), stop.
constexpr uint8_t kProbeHead[] = {0x41, 0x02, 0x50, 0x40, 0x06, 0x07, 0x72, 0x42, 0x50,
                                  0x52, 0x81, 0x42, 0x40, 0x3A, 0x04, 0x12, 0x50, 0x40};
constexpr uint8_t kProbeTail[] = {0x01, 0x02, 0x62, 0x50, 0x38, 0x01, 0x02, 0x01, 0x02, 0x40, 0x72};
constexpr uint8_t kProbe24C16 = 0x45;  // device select A2, reversed
constexpr uint8_t kProbe24C64 = 0x05;  // device select A0, reversed

constexpr uint8_t kType24C16 = 8;
constexpr uint8_t kType24C64 = 19;
constexpr uint8_t kTypeFlash = 20;

// The type whose family description lists the first two bytes of the
// answer to reset, or 255.
uint8_t TypeOfAtr(uint16_t id) {
    for (const CardFamily* family : Families()) {
        for (const FamilyType& type : family->types) {
            if (std::ranges::find(type.atr_ids, id) != type.atr_ids.end()) return type.code;
        }
    }
    return kNoCardType;
}
// Answers of the cards without an answer to reset of their own.
constexpr uint16_t kAtrAllZero = 0x0000;
constexpr uint16_t kAtrAllOne = 0xFFFF;

Script Probe(uint8_t select) {
    Script s;
    s.Add(kProbeHead).Add(select).Add(kProbeTail);
    return s.Close();
}

uint8_t FirstByte(const Answer& a) {
    return a.len >= 1 ? a.data[0] : 0;
}

// Which two-wire chip acknowledges (8 or 19), 0 for neither, or nothing on a
// missing answer.
uint16_t ProbeTwoWire(CardOperation& r, uint8_t& type) {
    for (const auto& [select, chip] :
         {std::pair{kProbe24C16, kType24C16}, std::pair{kProbe24C64, kType24C64}}) {
        const Answer a = Send(r, Probe(select));
        if (!a.Is(1)) return kSwFailed;
        if (a.data[0] == 0x00) {
            type = chip;
            return kSwOk;
        }
    }
    type = 0;
    return kSwOk;
}

// Marks the found card in the contact register. When the read brings no
// byte, the register still holds what detection wrote into it, so that value
// is marked instead of writing the flag over cleared settings.
void Finish(CardOperation& r, uint8_t type, uint8_t written) {
    r.Reader().CardType = type;
    const Answer now = RegisterRead(r, kRegContacts);
    const uint8_t current = now.len >= 1 ? now.data[0] : written;
    RegisterWrite(r, kRegContacts, static_cast<uint8_t>(current | kRegContactsFound));
}

// Detection. `type` receives the type found, or 255 with 0x6F00; on 0x6FF0
// it is left as it was.
uint16_t DetectType(CardOperation& r, uint8_t& type) {
    r.Reader().Nad = kDefaultNad;

    const Answer saved = RegisterRead(r, kRegContacts);
    if (!saved.Is(1)) return kSwFailed;
    const uint8_t v = saved.data[0];
    const auto detecting = static_cast<uint8_t>((v & kRegContactsDetect) | 0x01);
    RegisterWrite(r, kRegContacts, detecting);
    SendCommand(r, kScriptPrepare);

    RegisterRead(r, kRegInterface3);
    RegisterWrite(r, kRegInterface3, 0x01);
    const Answer i2 = RegisterRead(r, kRegInterface2);
    RegisterWrite(r, kRegInterface2, FirstByte(i2) != 0 ? 0x01 : 0x00);

    const Answer atr = SendCommand(r, kScriptAnswerToReset);
    if (!atr.Is(4)) return kSwFailed;
    const auto h = static_cast<uint16_t>(atr.data[0] << 8 | atr.data[1]);

    uint8_t found = TypeOfAtr(h);
    if (found == kNoCardType && (h == kAtrAllZero || h == kAtrAllOne)) {
        uint8_t chip = 0;
        if (const uint16_t sw = ProbeTwoWire(r, chip); sw != kSwOk) return sw;
        if (chip != 0) {
            found = chip;
        } else {
            std::array<uint8_t, 4> scratch{};
            uint8_t scratch_len = 0;
            if (MEM20_Reset(r, scratch_len, scratch.data()) == kSwOk) {
                // Found by its own reset: taken as it is, register 52 unmarked.
                r.Reader().CardType = kTypeFlash;
                type = kTypeFlash;
                return kSwOk;
            }
        }
    }

    if (found == kNoCardType) {
        type = kNoCardType;
        r.Reader().CardType = kNoCardType;
        RegisterWrite(r, kRegContacts, v);
        SendCommand(r, kScriptRestore);
        return kSwNoType;
    }
    Finish(r, found, detecting);
    type = found;
    return kSwOk;
}

struct ResetResult {
    uint16_t sw;
    bool final;  // no second attempt
};

bool ResetsByScript(uint8_t type) {
    return type >= 9 && type <= 18;
}

// Resets a card of the given type. The common reset answers four bytes
// straight into the caller's buffer; a first byte 00 or FF is no card.
ResetResult ResetAs(CardOperation& r, uint8_t type, uint8_t& resp_len, uint8_t* resp) {
    const CardDriver* row = DriverFor(type);
    if (row != nullptr && row->reset != nullptr) return {row->reset(r, resp_len, resp), false};
    if (!ResetsByScript(type)) return {kSwFailed, true};

    const Answer a = SendCommand(r, kScriptReset);
    if (!a.Is(4)) return {kSwFailed, true};
    std::copy_n(a.data.begin(), 4, resp);
    if (a.data[0] == 0x00 || a.data[0] == 0xFF) return {kSwFailed, false};
    resp_len = 4;
    return {kSwOk, false};
}

uint16_t ResetCard(CardOperation& r, uint8_t& resp_len, uint8_t* resp) {
    uint8_t type = r.Reader().CardType;  // stays when detection reports no type
    DetectType(r, type);

    ResetResult first{kSwFailed, true};
    if (type == kNoCardType) {
        if (DetectType(r, type) != kSwOk) return kSwFailed;
        first = ResetAs(r, type, resp_len, resp);
        if (first.sw != kSwOk && ResetsByScript(type)) return kSwFailed;
    } else {
        first = ResetAs(r, type, resp_len, resp);
    }
    if (first.sw == kSwOk) return kSwOk;
    if (first.final) return kSwFailed;

    // Second attempt, with the card detected anew.
    if (DetectType(r, type) != kSwOk) return kSwFailed;
    // Every failure of a reset answers 0x6FF0, a lost link included.
    return ResetAs(r, type, resp_len, resp).sw == kSwOk ? kSwOk : kSwFailed;
}

}  // namespace

extern "C" DIVOR_API int32_t DIVOR_CALL MEM_GetType(int32_t handle, uint8_t* type) {
    return GuardedCall<int32_t>(handle, kSwLinkFailure, [&](ReaderHandle& reader) -> int32_t {
        if (type == nullptr) return kSwLinkFailure;
        reader.CardCounter = ReaderHandle::kCounterUnknown;
        return RunCardOperation(reader, nullptr, [&](CardOperation& op) {
            const uint16_t sw = DetectType(op, *type);
            if (sw == kSwOk) reader.CardLeft = CardState::kIdle;  // just reset
            return sw;
        });
    });
}

// The card may still be in whatever state the type's last user left it in.
// The type the handle has already, or a type given where it has none (a
// presence check forgets it, and that reader command does not touch the
// card), keeps where the address counter of a counter-addressed card
// stands; a type given over another forgets it.
extern "C" DIVOR_API int32_t DIVOR_CALL MEM_SetType(int32_t handle, uint8_t type) {
    return GuardedCall<int32_t>(handle, kSwLinkFailure, [&](ReaderHandle& reader) -> int32_t {
        if (reader.CardType != kNoCardType && reader.CardType != type) {
            reader.CardCounter = ReaderHandle::kCounterUnknown;
        }
        reader.CardType = type;
        reader.CardLeft = CardState::kUnknown;
        return kSwOk;
    });
}

extern "C" DIVOR_API int32_t DIVOR_CALL MEM_Reset(int32_t handle, uint8_t* resp_len,
                                                  uint8_t* resp) {
    return GuardedCall<int32_t>(handle, kSwLinkFailure, [&](ReaderHandle& reader) -> int32_t {
        if (resp_len == nullptr || resp == nullptr) return kSwLinkFailure;
        reader.CardCounter = ReaderHandle::kCounterUnknown;
        return RunCardOperation(reader, nullptr, [&](CardOperation& op) {
            const uint16_t sw = ResetCard(op, *resp_len, resp);
            // A reset that failed between its scripts may have left the
            // card sending its answer: the next operation recovers first.
            reader.CardLeft = sw == kSwOk ? CardState::kIdle : CardState::kMidOperation;
            return sw;
        });
    });
}
