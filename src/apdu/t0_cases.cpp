#include "src/apdu/t0_cases.h"

#include <algorithm>
#include <array>

#include "divor.h"

namespace divor::apdu {
namespace {

constexpr uint16_t kWrongLength = 0x6700;
constexpr size_t kMaxAnswer = 256;  // data bytes of one short answer

// GET RESPONSE, its class byte and P3 filled in per use.
constexpr std::array<uint8_t, 5> kGetResponse{0x00, 0xC0, 0x00, 0x00, 0x00};

// The class of GET RESPONSE: the command's logical channel, without its
// secure-messaging and chaining bits; 00 after a proprietary class.
uint8_t GetResponseClass(uint8_t cla) {
    if ((cla & 0x80) != 0) return 0x00;
    if ((cla & 0x40) != 0) return static_cast<uint8_t>(cla & 0x4F);  // channels 4 to 19
    return static_cast<uint8_t>(cla & 0x03);                         // channels 0 to 3
}

uint8_t Sw1(uint16_t sw) {
    return static_cast<uint8_t>(sw >> 8);
}
uint8_t Sw2(uint16_t sw) {
    return static_cast<uint8_t>(sw & 0xFF);
}
size_t Count(uint8_t p3) {
    return p3 == 0 ? 256 : p3;
}

struct Apdu {
    std::vector<uint8_t> tpdu;  // the T=0 command: header, P3, data
    size_t le = 0;              // answer bytes the application accepts (0: none expected)
};

// Cases of ISO/IEC 7816-3: 1 (header only) gets P3 00, 2 sends Le as P3,
// 3 is sent as it stands, 4 is sent without its Le.
bool ToT0(std::span<const uint8_t> apdu, Apdu& out) {
    if (apdu.size() < 4) return false;
    out.tpdu.assign(apdu.begin(), apdu.begin() + 4);
    if (apdu.size() == 4) {
        out.tpdu.push_back(0x00);
        return true;
    }
    const size_t p3 = apdu[4];
    if (apdu.size() == 5) {
        out.tpdu.push_back(apdu[4]);
        out.le = Count(apdu[4]);
        return true;
    }
    if (p3 == 0) return false;  // an extended length
    if (apdu.size() == 5 + p3) {
        out.tpdu.assign(apdu.begin(), apdu.end());
        return true;
    }
    if (apdu.size() == 6 + p3) {
        out.tpdu.assign(apdu.begin(), apdu.end() - 1);
        out.le = Count(apdu.back());
        return true;
    }
    return false;
}

// One T=0 command through the library; the data bytes go into `data`.
uint16_t Exchange(int32_t handle, std::span<const uint8_t> tpdu, std::vector<uint8_t>& data) {
    std::array<uint8_t, kMaxAnswer> buf{};
    int32_t len = 0;
    const auto sw = static_cast<uint16_t>(
        ICC_tsi_apiT0(handle, static_cast<int32_t>(tpdu.size()), tpdu.data(), &len, buf.data()));
    const size_t n = len > 0 ? std::min<size_t>(static_cast<size_t>(len), buf.size()) : 0;
    data.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    return sw;
}

}  // namespace

bool NoAnswer(uint16_t sw) {
    return sw == DIVOR_SW_LINK_FAILURE || sw == DIVOR_SW_BUSY || DIVOR_SW_IS_LEVEL(sw);
}

int ShortApduCase(std::span<const uint8_t> apdu) {
    Apdu a;
    if (!ToT0(apdu, a)) return 0;
    if (apdu.size() == 4) return 1;
    if (apdu.size() == 5) return 2;
    return a.le == 0 ? 3 : 4;
}

T0Result TransmitT0(std::span<const uint8_t> apdu, std::vector<uint8_t>& answer,
                    const T0Exchange& exchange) {
    answer.clear();
    Apdu a;
    if (!ToT0(apdu, a)) {
        answer = {Sw1(kWrongLength), Sw2(kWrongLength)};
        return T0Result::kAnswered;
    }
    std::vector<uint8_t> data;
    uint16_t sw = exchange(a.tpdu, data);
    // Wrong length: the card names the length it has; ask again with it.
    if (!NoAnswer(sw) && Sw1(sw) == 0x6C && a.le != 0) {
        a.tpdu[4] = Sw2(sw);
        sw = exchange(a.tpdu, data);
    }
    if (NoAnswer(sw))
        return sw == DIVOR_SW_LINK_FAILURE ? T0Result::kLinkFailure : T0Result::kNoAnswer;
    std::vector<uint8_t> collected = data;
    // More bytes are waiting for an application that expects an answer:
    // fetch them with GET RESPONSE until it has what it accepts or the card
    // has no more. Without Le the 61xx goes to the application as it is.
    const size_t limit = a.le;
    std::vector<uint8_t> get_response(kGetResponse.begin(), kGetResponse.end());
    get_response[0] = GetResponseClass(apdu[0]);
    while (Sw1(sw) == 0x61 && collected.size() < limit) {
        get_response[4] =
            static_cast<uint8_t>(std::min(Count(Sw2(sw)), limit - collected.size()) & 0xFF);
        sw = exchange(get_response, data);
        if (!NoAnswer(sw) && Sw1(sw) == 0x6C) {
            get_response[4] = Sw2(sw);
            sw = exchange(get_response, data);
        }
        if (NoAnswer(sw))
            return sw == DIVOR_SW_LINK_FAILURE ? T0Result::kLinkFailure : T0Result::kNoAnswer;
        collected.insert(collected.end(), data.begin(), data.end());
    }
    if (limit != 0 && collected.size() > limit) collected.resize(limit);
    answer = std::move(collected);
    answer.push_back(Sw1(sw));
    answer.push_back(Sw2(sw));
    return T0Result::kAnswered;
}

T0Result TransmitT0(int32_t handle, std::span<const uint8_t> apdu, std::vector<uint8_t>& answer) {
    return TransmitT0(apdu, answer,
                      [handle](std::span<const uint8_t> tpdu, std::vector<uint8_t>& data) {
                          return Exchange(handle, tpdu, data);
                      });
}

}  // namespace divor::apdu
