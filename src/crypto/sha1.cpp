// SHA1M and SHA1MVB: SHA-1 (FIPS 180) over bytes and over hexadecimal text.

#include <bit>
#include <cstring>
#include <new>

#include "common/hex.h"
#include "common/wipe.h"
#include "crypto/sha1_internal.h"
#include "divor.h"

namespace divor::crypto {

Sha1Compress Sha1CompressWithoutShaInstructions() {
    static const Sha1Compress best = [] {
        if (const Sha1Compress avx2 = Sha1CompressAvx2(); avx2 != nullptr) return avx2;
        if (const Sha1Compress sse2 = Sha1CompressSse2(); sse2 != nullptr) return sse2;
        return Sha1CompressPortable;
    }();
    return best;
}

Sha1Compress Sha1CompressBest() {
    static const Sha1Compress best = [] {
        const Sha1Compress accelerated = Sha1CompressAccelerated();
        return accelerated != nullptr ? accelerated : Sha1CompressWithoutShaInstructions();
    }();
    return best;
}

namespace {

// One byte swap and one store on little-endian hosts, where a byte-by-byte
// form leaves the compiler assembling the word in registers.
inline void StoreBe32(uint8_t* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        const uint32_t swapped = __builtin_bswap32(v);
        std::memcpy(p, &swapped, 4);
    } else {
        std::memcpy(p, &v, 4);
    }
}

// The last `n` (0 to 63) bytes of the message into the final block: fixed-size
// pieces, which the compiler turns into single moves, where a copy of
// variable length would be a library call costing more than the copying.
inline void CopyTail(uint8_t* to, const uint8_t* from, size_t n) {
    size_t k = 0;
    for (; k + 16 <= n; k += 16) std::memcpy(to + k, from + k, 16);
    if (k + 8 <= n) {
        std::memcpy(to + k, from + k, 8);
        k += 8;
    }
    if (k + 4 <= n) {
        std::memcpy(to + k, from + k, 4);
        k += 4;
    }
    for (; k < n; ++k) to[k] = from[k];
}

// The final block or two: the rest of the message, 0x80, zeros, and the
// bit count as a 64-bit big-endian number.
template <size_t kBytes>
inline void CompressFinal(uint32_t* state, const uint8_t* rest, size_t rest_bytes, uint64_t bits,
                          Sha1Compress compress) {
    alignas(16) uint8_t tail[kBytes] = {};
    CopyTail(tail, rest, rest_bytes);
    tail[rest_bytes] = 0x80;
    StoreBe32(tail + kBytes - 8, static_cast<uint32_t>(bits >> 32));
    StoreBe32(tail + kBytes - 4, static_cast<uint32_t>(bits));
    compress(state, tail, kBytes / 64);
    Wipe(tail, sizeof tail);
}

}  // namespace

void Sha1Digest(const uint8_t* msg, size_t len, uint8_t* digest, Sha1Compress compress) {
    uint32_t state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    // Whole blocks are compressed where they lie (the message is only read);
    // the rest waits for the padding in one block or, when fewer than nine
    // bytes remain free, in two.
    const size_t whole = len / 64;
    if (whole > 0) compress(state, msg, whole);
    const size_t rest = len % 64;
    const uint64_t bits = static_cast<uint64_t>(len) << 3;
    if (rest + 9 <= 64) {
        CompressFinal<64>(state, msg + 64 * whole, rest, bits, compress);
    } else {
        CompressFinal<128>(state, msg + 64 * whole, rest, bits, compress);
    }
    for (unsigned i = 0; i < 5; ++i) StoreBe32(digest + 4 * i, state[i]);
    Wipe(state, sizeof state);
}

}  // namespace divor::crypto

using namespace divor::crypto;
using divor::Wipe;

extern "C" DIVOR_API void DIVOR_CALL SHA1M(const uint8_t* msg, int32_t len, uint8_t* digest) {
    if (msg == nullptr || digest == nullptr || len < 0) return;
    Sha1Digest(msg, static_cast<size_t>(len), digest, Sha1CompressBest());
}

extern "C" DIVOR_API int32_t DIVOR_CALL SHA1MVB(const char* text, int32_t /*unused*/,
                                                char* digest) {
    if (text == nullptr || digest == nullptr) return 0;
    const size_t n = std::strlen(text) / 2;
    if (n == 0) return 0;
    auto* bytes = new (std::nothrow) uint8_t[n];
    if (bytes == nullptr) return 0;
    divor::HexToBytes(bytes, text, 2 * n);
    uint8_t binary[20];
    Sha1Digest(bytes, n, binary, Sha1CompressBest());
    divor::BytesToHex(digest, binary, sizeof binary);
    Wipe(bytes, n);
    delete[] bytes;
    return 1;
}
