// What every fuzz target uses to state its properties, and the card kinds
// whose images the image targets make.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/card.h"

namespace divor::fuzz {

// Stops the run: the property that the target checks does not hold.
[[noreturn]] inline void Violated(const char* what) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}

inline void Require(bool holds, const char* what) {
    if (!holds) Violated(what);
}

// Every card kind but the serial flash card, whose image of more than a
// megabyte of text would make each run slow.
inline const std::vector<std::string>& ImageKinds() {
    static const std::vector<std::string> kinds = [] {
        std::vector<std::string> names;
        for (const auto& kind : divor::sim::CardKinds()) {
            if (kind.name != "flash45db041") names.push_back(kind.name);
        }
        return names;
    }();
    return kinds;
}

}  // namespace divor::fuzz
