// Card images whose codes, keys and secret zones hold values that a test can
// look for in a trace: each secret differs from every other and from a
// blank card's bytes.
#pragma once

namespace divor::test {

inline constexpr const char* kSle4428 = "kind sle4428\nsection memory 1024\n03FE: A5 C3\n";
inline constexpr const char* kSle4442 = "kind sle4442\nsection security 4\n0000: 07 A5 C3 96\n";
inline constexpr const char* kCard416 =
    "kind card416\nsection memory 52\n0008: A5 C3\n0028: 96 E1 4B 7D\n";
inline constexpr const char* kAt88sc102 =
    "kind at88sc102\nsection memory 196\n000A: A5 C3\n0016: 3C 5A 96 E1 4B 7D\n"
    "009C: D2 B4 87 69\n";
inline constexpr const char* kAt88sc1604 =
    "kind at88sc1604\nsection memory 2048\n000A: A5 C3\n0015: 96 E1\n";
// The write codes of sets 0 (A5 C3 96) and 7 (11 22 33), each after its
// attempts counter, and the seed.
inline constexpr const char* kAt88sc1608 =
    "kind at88sc1608\nsection configuration 128\n0020: FF\n0028: 01 23 45 67 89 AB CD EF\n"
    "0040: FF A5 C3 96\n0078: FF 11 22 33\nsection seed 8\n0000: 3C 5A 96 E1 4B 7D D2 B4\n";

}  // namespace divor::test
