// Details of the block links that tests and tools look at.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/status_words.h"
#include "link/link.h"
#include "link/reader_handle.h"

namespace divor {

// The text that replaces the reader's own version answer on the stream links.
inline constexpr char kVersionBanner[] = "divor reader library version 1.0.0";
static_assert(sizeof(kVersionBanner) - 1 == 34, "the version banner is 34 characters");

// Frames NAD PCB LEN data LRC into `out` (room for len + 4 bytes); returns
// the block length.
size_t FrameSerialBlock(uint8_t nad, uint8_t pcb, const uint8_t* data, uint8_t len, uint8_t* out);

// One command over the handle's link; `resp` needs room for 255 bytes and
// may be `cmd` itself. In a secret scope the link's buffers are wiped after.
uint16_t LinkExchange(ReaderHandle& reader, uint8_t len, const uint8_t* cmd, uint8_t& resp_len,
                      uint8_t* resp, CommandSource source = CommandSource::kCaller);

// How long the USB link waits for one answer packet. Card operations such as
// on-card key generation take tens of seconds, so the limit is generous.
inline constexpr uint32_t kUsbAnswerLimitMs = 60000;
// Shortens (or restores) the limit; for tests that need a late answer soon.
void SetUsbAnswerLimit(uint32_t ms);
// How long the USB link waits for the answer to a command the reader answers
// itself (presence, version, its registers), when the answer limit is not
// shorter still: a reader that has not answered by then is silent, and a
// presence poll or an opening probe must not wait a card's time for it.
inline constexpr uint32_t kUsbReaderAnswerLimitMs = 1500;

}  // namespace divor
