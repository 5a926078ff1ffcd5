// Card commands that carry a secret: the instructions that present, change
// or reset a code and those of authentication, in any class. Their data, and
// the data of their answers (a challenge, a cryptogram), are hidden wherever
// the library or the PC/SC driver shows exchanges.
#pragma once

#include <cstdint>
#include <span>

namespace divor::apdu {

inline bool CarriesSecret(std::span<const uint8_t> apdu) {
    if (apdu.size() < 2) return false;
    switch (apdu[1]) {
        case 0x20:  // verify
        case 0x21:
        case 0x24:  // change a code
        case 0x2C:  // reset the retry counter
        case 0x82:  // external authentication
        case 0x84:  // challenge
        case 0x86:  // general authentication
        case 0x87:
        case 0x88:  // internal authentication
            return true;
        default:
            return false;
    }
}

}  // namespace divor::apdu
