// Capital hexadecimal text written without the library, so that the fuzz
// targets and the crypto tests judge the library's text forms against
// something independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace divor::fuzz {

inline std::string Hex(const uint8_t* p, size_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t k = 0; k < n; ++k) {
        s += kDigits[p[k] >> 4];
        s += kDigits[p[k] & 15];
    }
    return s;
}

}  // namespace divor::fuzz
