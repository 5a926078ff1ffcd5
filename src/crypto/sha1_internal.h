// SHA-1 internals shared by the entry points, the compression paths and the
// tests, which run every path explicitly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace divor::crypto {

// Compresses `blocks` consecutive 64-byte blocks into the five chaining
// values.
using Sha1Compress = void (*)(uint32_t* state, const uint8_t* data, size_t blocks);

// Plain C++, any processor.
void Sha1CompressPortable(uint32_t* state, const uint8_t* data, size_t blocks);

// The message schedule in vector registers beside plain rounds, one block at
// a time: built for SSE2, and for AVX2 with BMI2; nullptr where the build's
// target or this processor lacks the instructions.
Sha1Compress Sha1CompressSse2();
Sha1Compress Sha1CompressAvx2OneBlock();

#if defined(__SSE2__)
// What Sha1CompressAvx2OneBlock() returns, for callers that have found it
// usable already.
void Sha1CompressAvx2OneBlockDirect(uint32_t* state, const uint8_t* data, size_t blocks);
#endif

// The path for AVX2 with BMI1/BMI2: on x86-64 two blocks' schedules at once
// (an odd last block goes to the one-block path), elsewhere the one-block
// path; nullptr where this processor lacks the instructions.
Sha1Compress Sha1CompressAvx2();

// The path using the processor's SHA instructions, or nullptr when this
// processor (or this build's target) has none.
Sha1Compress Sha1CompressAccelerated();

// The fastest path available here without the SHA instructions, chosen once:
// what a processor that lacks them runs.
Sha1Compress Sha1CompressWithoutShaInstructions();

// The fastest path available here, chosen once.
Sha1Compress Sha1CompressBest();

// Digest of `len` bytes of `msg` (20 bytes, big-endian words) computed with
// `compress`.
void Sha1Digest(const uint8_t* msg, size_t len, uint8_t* digest, Sha1Compress compress);

}  // namespace divor::crypto
