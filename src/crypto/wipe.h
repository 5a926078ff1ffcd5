// Erasing key material and plaintext from working storage.
#pragma once

#include <cstddef>
#include <cstring>

namespace divor::crypto {

// memset reached through a volatile function pointer: the compiler has to
// load the pointer and make the call, so it cannot drop the stores as dead
// even when the storage goes out of scope right after.
inline void* (*const volatile kWipeMemset)(void*, int, size_t) = std::memset;

// Overwrites `size` bytes at `p` with zeros.
inline void Wipe(void* p, size_t size) {
    kWipeMemset(p, 0, size);
}

template <typename T>
inline void WipeObject(T& object) {
    Wipe(&object, sizeof object);
}

}  // namespace divor::crypto
