// Status words in words.
#pragma once

#include <cstdint>
#include <string>

namespace divor::cli {

std::string SwHex(uint16_t sw);      // "9000"
std::string SwMeaning(uint16_t sw);  // "success"
std::string SwText(uint16_t sw);     // "9000 success"
int ExitCodeFor(uint16_t sw);        // 0, 1 or 3

}  // namespace divor::cli
