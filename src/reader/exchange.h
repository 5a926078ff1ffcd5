// The single door through which every reader command leaves the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/hex.h"
#include "link/links.h"

namespace divor {

// Sends one reader command (only the low byte of `len` counts) over the
// handle's link; `resp` needs room for 255 bytes and may be `cmd` itself.
// `source` tells the link what the bytes are (link/link.h): the library's
// own reader commands pass kReader, card traffic kCard.
// Returns the status word; on 0xFFFF the answer length is 0.
uint16_t Exchange(ReaderHandle& reader, int32_t len, const uint8_t* cmd, uint8_t& resp_len,
                  uint8_t* resp, CommandSource source = CommandSource::kCaller);

// One of the reader's fixed five-byte commands (reader/reader_commands.h).
uint16_t FixedCommand(ReaderHandle& reader, std::span<const uint8_t, 5> cmd, uint8_t& resp_len,
                      uint8_t* resp, CommandSource source);

// Card presence (80 17 01 01 00) with the reader's node address; forgets the
// memory-card type.
uint16_t Present(ReaderHandle& reader);

// The T=0 exchange of commands up to 505 bytes and answers up to 256 bytes;
// `len` is 1 to 505 and `resp` has room for 256 bytes (it may be `cmd`).
uint16_t T0Exchange(ReaderHandle& reader, size_t len, const uint8_t* cmd, int32_t& resp_len,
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

}  // namespace divor
