// Erasing secrets (keys, codes, plaintext) from working storage.
#pragma once

#include <cstddef>
#include <cstring>

namespace divor {

#if defined(__GNUC__) || defined(__clang__)

// Overwrites `size` bytes at `p` with zeros. The empty assembly statement
// takes the pointer and may read any memory, so the compiler must keep the
// stores even when the storage goes out of scope right after; it may still
// inline them, which keeps wiping a small object cheap. Blocks of 64 bytes
// become a few vector stores, where one larger memset would become a string
// instruction that takes tens of cycles to start.
inline void Wipe(void* p, size_t size) {
    auto* bytes = static_cast<unsigned char*>(p);
    for (; size >= 64; size -= 64, bytes += 64) std::memset(bytes, 0, 64);
    std::memset(bytes, 0, size);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

#else

// memset reached through a volatile function pointer: the compiler has to
// load the pointer and make the call, so it cannot drop the stores as dead.
inline void* (*const volatile kWipeMemset)(void*, int, size_t) = std::memset;

inline void Wipe(void* p, size_t size) {
    kWipeMemset(p, 0, size);
}

#endif

template <typename T>
inline void WipeObject(T& object) {
    Wipe(&object, sizeof object);
}

}  // namespace divor
