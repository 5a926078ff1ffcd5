#include "link/stream_link.h"

#include <algorithm>
#include <cstring>

#include "common/secret_scope.h"
#include "common/wipe.h"
#include "link/links.h"
#include "platform/platform.h"

namespace divor {
namespace {

constexpr int kNadAttempts = 3;
constexpr int kBusySendings = 3;

// Bytes of an answer block still to come when the link reads a part of it:
// after the NAD at least PCB, LEN, a status word and the LRC.
constexpr size_t kAfterNad = 5;
constexpr size_t kAfterPcb = 4;

// A pause inside a block that a sending UART never makes: bytes in flight
// come back to back, or in the chunks of a USB serial adapter, which hands
// them on at least every 16 ms.
constexpr uint32_t kInBlockGapMs = 50;

// Outcome of reading one block.
enum class BlockRead : uint8_t {
    kWhole,     // every byte came and the check byte holds
    kNone,      // no NAD came
    kCut,       // the block stopped coming before its LRC
    kBadCheck,  // every byte its LEN promised came, but the check byte is wrong
};

struct Block {
    uint8_t nad = 0;
    uint8_t pcb = 0;
    uint8_t len = 0;
    uint8_t data[255] = {};
};

// Waits for the next byte of the answer, taking it from what an earlier read
// brought in where possible. Once a block has begun to arrive, `coming` (the
// bytes of it known to be on their way, this one included) arrive at the
// line's pace: their line time is let pass and they are taken with one read,
// which still waits for the next byte with its own one-second limit if none
// has come by then.
bool ReadByte(ByteStream& stream, uint8_t& byte, size_t coming) {
    ReadAhead& rx = stream.Pending;
    if (rx.pos == rx.end) {
        const bool begun = rx.end > 0;
        rx.Clear();
        if (begun && coming > 0) stream.AwaitLineTime(coming);
        const long got = stream.Read(rx.bytes, sizeof rx.bytes, kByteTimeoutMs);
        if (got <= 0) return false;
        rx.end = static_cast<size_t>(got);
        rx.pos = 0;
    }
    byte = rx.bytes[rx.pos++];
    return true;
}

BlockRead ReadBlock(ByteStream& stream, Block& answer) {
    bool got_nad = false;
    for (int attempt = 0; attempt < kNadAttempts && !got_nad; ++attempt) {
        got_nad = ReadByte(stream, answer.nad, 0);
    }
    if (!got_nad) return BlockRead::kNone;
    if (!ReadByte(stream, answer.pcb, kAfterNad)) return BlockRead::kCut;
    if (!ReadByte(stream, answer.len, kAfterPcb)) return BlockRead::kCut;
    // From here the block's length is known: the data bytes and the LRC.
    for (size_t i = 0; i < answer.len; ++i) {
        if (!ReadByte(stream, answer.data[i], answer.len - i + 1u)) return BlockRead::kCut;
    }
    uint8_t lrc = 0;
    if (!ReadByte(stream, lrc, 1)) return BlockRead::kCut;
    uint8_t check = static_cast<uint8_t>(answer.nad ^ answer.pcb ^ answer.len ^ lrc);
    for (size_t i = 0; i < answer.len; ++i) check ^= answer.data[i];
    return check == 0 ? BlockRead::kWhole : BlockRead::kBadCheck;
}

// The waited command reads until a block with data comes or the wait time
// is over; an empty block, or a read that fails before its LEN byte, means
// that no answer has come yet.
BlockRead ReadWaitedAnswer(ByteStream& stream, Block& answer) {
    const uint32_t start = platform::TickMs();
    const uint32_t limit_ms = stream.WaitTimeout * 1000u;
    for (;;) {
        answer.len = 0;
        const BlockRead outcome = ReadBlock(stream, answer);
        if (answer.len > 0) return outcome;
        if (platform::TickMs() - start >= limit_ms) return outcome;
    }
}

struct Frame {
    uint8_t bytes[3 + 255 + 1] = {};
    size_t len = 0;
};

// What may still come of an answer the link did not take, so that it cannot
// pass for the start of the next answer:
// - an answer that never began, or a block that stopped coming, may come or
//   go on at any time: what comes is read and dropped until the line has
//   been quiet for a byte's timeout;
// - a block whose check byte is wrong came as long as its LEN said; a
//   damaged LEN may have cut it short, and the rest of it is then coming
//   at the line's pace: it is read and dropped until the line makes a
//   pause that no block has inside it.
ByteStream::Leftover LeftoverOf(BlockRead outcome) {
    switch (outcome) {
        case BlockRead::kNone:
        case BlockRead::kCut:
            return ByteStream::Leftover::kMayResume;
        case BlockRead::kBadCheck:
            return ByteStream::Leftover::kInFlight;
        case BlockRead::kWhole:
            break;
    }
    return ByteStream::Leftover::kNone;
}

void LetTheLineSettle(ByteStream& stream) {
    if (stream.Unsettled == ByteStream::Leftover::kNone) return;
    const uint32_t quiet_ms =
        stream.Unsettled == ByteStream::Leftover::kInFlight ? kInBlockGapMs : kByteTimeoutMs;
    uint8_t scratch[512];
    while (stream.Read(scratch, sizeof scratch, quiet_ms) > 0) {
    }
    WipeObject(scratch);
    stream.Unsettled = ByteStream::Leftover::kNone;
}

BlockRead Transfer(ByteStream& stream, const ReaderCommand& command, const Frame& frame,
                   Block& answer) {
    answer.len = 0;
    LetTheLineSettle(stream);
    stream.Purge();
    stream.Pending.Clear();
    // A failed write is not reported here: it shows as a missing answer.
    (void)stream.Write(frame.bytes, frame.len);

    BlockRead outcome;
    if (command.answer == ReaderCommand::Answer::kSetsWait) {
        stream.WaitTimeout = command.wait_time;
        outcome = ReadBlock(stream, answer);
    } else if (command.answer == ReaderCommand::Answer::kWaited && stream.WaitTimeout != 0) {
        outcome = ReadWaitedAnswer(stream, answer);
    } else {
        outcome = ReadBlock(stream, answer);
    }
    stream.Unsettled = LeftoverOf(outcome);
    if (outcome != BlockRead::kWhole) answer.len = 0;
    return outcome;
}

uint16_t ExchangeBlocks(ByteStream& stream, const ReaderCommand& command, const Frame& frame,
                        Block& answer, uint8_t& resp_len, uint8_t* resp) {
    uint16_t sw = kSwLinkFailure;
    for (int sending = 1;; ++sending) {
        if (Transfer(stream, command, frame, answer) != BlockRead::kWhole) {
            resp_len = 0;
            return kSwLinkFailure;
        }
        if (answer.len <= 1) {
            resp_len = 0;
            sw = answer.pcb;  // a single data byte is dropped
        } else {
            resp_len = static_cast<uint8_t>(answer.len - 2);
            std::memcpy(resp, answer.data, resp_len);
            sw = static_cast<uint16_t>(answer.data[answer.len - 2] << 8 |
                                       answer.data[answer.len - 1]);
        }
        if (!(command.resend_busy && sw == kSwBusy) || sending == kBusySendings) break;
    }
    if (command.is_version && sw == kSwOk) {
        constexpr uint8_t kBannerLength = sizeof kVersionBanner - 1;  // sent without its NUL
        std::copy_n(kVersionBanner, kBannerLength, resp);
        resp_len = kBannerLength;
    }
    return sw;
}

}  // namespace

size_t FrameSerialBlock(uint8_t nad, uint8_t pcb, const uint8_t* data, uint8_t len, uint8_t* out) {
    out[0] = nad;
    out[1] = pcb;
    out[2] = len;
    uint8_t lrc = static_cast<uint8_t>(nad ^ pcb ^ len);
    for (size_t i = 0; i < len; ++i) {
        out[3 + i] = data[i];
        lrc ^= data[i];
    }
    out[3 + static_cast<size_t>(len)] = lrc;
    return static_cast<size_t>(len) + 4;
}

uint16_t StreamExchange(LinkState& link, uint8_t nad, const ReaderCommand& cmd, uint8_t& resp_len,
                        uint8_t* resp) {
    auto& stream = static_cast<ByteStream&>(link);
    Frame frame;
    frame.len = FrameSerialBlock(nad, 0x00, cmd.bytes, cmd.len, frame.bytes);
    Block answer;
    const uint16_t sw = ExchangeBlocks(stream, cmd, frame, answer, resp_len, resp);
    if (SecretScope::Active()) {
        WipeObject(frame);
        WipeObject(answer);
    }
    return sw;
}

void StreamPurge(LinkState& link) {
    auto& stream = static_cast<ByteStream&>(link);
    stream.Purge();
    stream.Pending.Clear();
}

bool StreamClose(LinkState& link) {
    return static_cast<ByteStream&>(link).Close();
}

void StreamWipe(LinkState& link) {
    auto& stream = static_cast<ByteStream&>(link);
    WipeObject(stream.Pending.bytes);
    stream.Pending.Clear();
    stream.WipeOwn();
}

}  // namespace divor
