// The library's own trace of every exchange with a reader. Internal: tools
// built with the library (the command-line tool, tests) set a sink; an
// application of the shared library has none, and an unset sink costs one
// atomic load per exchange.
#pragma once

#include <cstdint>
#include <span>

#include "common/secret_scope.h"

namespace divor {

struct TraceEvent {
    enum class Direction : uint8_t { kToReader, kFromReader };
    Direction direction;
    int32_t handle;                  // the token CT_open gave out
    std::span<const uint8_t> bytes;  // the command, or the answer without its status word
    uint16_t sw;                     // the answer's status word (0 for a command)
    uint64_t elapsed_us;             // microseconds since the library's clock started
};

// Called on the exchanging thread, once before a command is sent and once
// when its answer has been taken apart; it must not call back into the library.
using TraceSink = void (*)(const TraceEvent& event, void* context);

// Sets the sink (nullptr: off). Takes effect for exchanges that start later.
void SetTraceSink(TraceSink sink, void* context);

// The byte that stands in the trace for each byte of a secret (SecretScope).
inline constexpr uint8_t kRedactedByte = 0x2A;

}  // namespace divor
