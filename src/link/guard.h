// The one door of every export: the handle is looked up and its record held
// (and counted busy, so that CT_close waits for the call) for the whole call,
// anything that escapes the body becomes the export's failure value, and the
// call passes one place where a trace can see it.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

#include "link/reader_handle.h"

namespace divor {

// Runs body(reader) for an open handle and returns its result; `failure`
// for 0, -1, closed and unknown handles, and when anything escapes body.
// Calls on one handle run one at a time, in turn; a call still waiting for
// its turn when CT_close takes the handle away gets `failure`.
template <typename Result, typename Body>
Result GuardedCall(int32_t handle, Result failure, Body&& body) noexcept {
    try {
        const ReaderCall reader = BeginCall(handle);
        if (!reader) return failure;
        const std::lock_guard<std::mutex> turn(reader->OperationLock);
        if (reader->Closing.load(std::memory_order_acquire)) return failure;
        return std::forward<Body>(body)(*reader);
    } catch (...) {
        return failure;
    }
}

// The same door for the exports that take no handle.
template <typename Result, typename Body>
Result GuardedCall(Result failure, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return failure;
    }
}

}  // namespace divor
