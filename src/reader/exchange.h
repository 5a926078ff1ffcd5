// The single door through which every reader command leaves the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/links.h"

namespace divor {

// Sends one reader command (only the low byte of `len` counts) over the
// handle's link; `resp` needs room for 255 bytes. Returns the status word.
uint16_t Exchange(ReaderHandle& reader, int32_t len, const uint8_t* cmd, uint8_t& resp_len,
                  uint8_t* resp);

// Switches the node address to the reader's own (0x12) for the commands that
// address the reader itself, and puts the caller's back when it goes.
class ReaderNad {
public:
    explicit ReaderNad(ReaderHandle& reader) : reader_(reader), saved_(reader.Nad) {
        reader.Nad = kDefaultNad;
    }
    ~ReaderNad() { reader_.Nad = saved_; }
    ReaderNad(const ReaderNad&) = delete;
    ReaderNad& operator=(const ReaderNad&) = delete;

private:
    ReaderHandle& reader_;
    uint8_t saved_;
};

// Hexadecimal text helpers shared by the text entry points.
void HexToBytes(uint8_t* out, const char* in, size_t count);
void BytesToHex(char* out, const uint8_t* in, size_t count);

// Length of a NUL-terminated text, looking at no more than `limit` + 1
// characters; returns limit + 1 when the text is longer than `limit`.
size_t BoundedTextLength(const char* text, size_t limit);

}  // namespace divor
