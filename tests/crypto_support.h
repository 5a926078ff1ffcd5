// Helpers shared by the crypto tests: hex conversion, random data and
// OpenSSL as an independent oracle (its DES_* interface, deprecated in
// OpenSSL 3 but needing no provider set-up).
#pragma once

#include <openssl/des.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fuzz/oracle_hex.h"

namespace crypto_test {

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(const std::string& hex) {
    Bytes out(hex.size() / 2);
    for (size_t k = 0; k < out.size(); ++k) {
        out[k] = static_cast<uint8_t>(std::stoul(hex.substr(2 * k, 2), nullptr, 16));
    }
    return out;
}

// The fuzz targets' independent hex writer: one oracle for both.
inline std::string ToHex(const uint8_t* p, size_t n) {
    return divor::fuzz::Hex(p, n);
}

inline std::string ToHex(const Bytes& b) {
    return ToHex(b.data(), b.size());
}

inline std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

class Random {
  public:
    explicit Random(uint32_t seed) : engine_(seed) {}
    Bytes Take(size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<uint8_t>(engine_());
        return b;
    }
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(engine_() % n); }

  private:
    std::mt19937 engine_;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// ECB over whole blocks; `key` is 8 bytes (single) or 16 (two-key triple).
inline Bytes OracleEcb(const Bytes& key, const Bytes& data, bool encipher) {
    DES_key_schedule k1, k2;
    DES_cblock c1, c2;
    std::memcpy(c1, key.data(), 8);
    DES_set_key_unchecked(&c1, &k1);
    if (key.size() == 16) {
        std::memcpy(c2, key.data() + 8, 8);
        DES_set_key_unchecked(&c2, &k2);
    }
    Bytes out(data.size());
    for (size_t b = 0; b + 8 <= data.size(); b += 8) {
        DES_cblock in, res;
        std::memcpy(in, data.data() + b, 8);
        if (key.size() == 16) {
            DES_ecb2_encrypt(&in, &res, &k1, &k2, encipher ? DES_ENCRYPT : DES_DECRYPT);
        } else {
            DES_ecb_encrypt(&in, &res, &k1, encipher ? DES_ENCRYPT : DES_DECRYPT);
        }
        std::memcpy(out.data() + b, res, 8);
    }
    return out;
}

// Appends 80 00 .. up to the next multiple of 8 (a whole block when `always`
// and the length is already a multiple).
inline Bytes OraclePad(Bytes data, bool always) {
    if (!always && data.size() % 8 == 0) return data;
    data.push_back(0x80);
    while (data.size() % 8 != 0) data.push_back(0);
    return data;
}

// CBC-MAC under K1 from iv, with the retail final step when key has 16 bytes.
inline Bytes OracleMac(const Bytes& key, const Bytes& iv, const Bytes& data) {
    const Bytes padded = OraclePad(data, true);
    DES_key_schedule k1;
    DES_cblock c1, chain;
    std::memcpy(c1, key.data(), 8);
    DES_set_key_unchecked(&c1, &k1);
    std::memcpy(chain, iv.data(), 8);
    Bytes out(padded.size());
    DES_ncbc_encrypt(padded.data(), out.data(), static_cast<long>(padded.size()), &k1, &chain,
                     DES_ENCRYPT);
    Bytes mac(out.end() - 8, out.end());
    if (key.size() == 16) {
        mac = OracleEcb(Bytes(key.begin() + 8, key.end()), mac, false);
        mac = OracleEcb(Bytes(key.begin(), key.begin() + 8), mac, true);
    }
    return mac;
}

#pragma GCC diagnostic pop

inline Bytes OracleSha1(const uint8_t* p, size_t n) {
    Bytes d(20);
    SHA1(p, n, d.data());
    return d;
}

}  // namespace crypto_test
