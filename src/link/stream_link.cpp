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

// Outcome of reading one block.
enum ReadResult : uint8_t {
    kBlockGood = 0x00,
    kNoNad = 0xFF,
    kNoPcb = 0xFE,
    kNoLen = 0xFD,
    kNoData = 0xFC,
    kNoLrc = 0xFB,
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

uint8_t ReadBlock(ByteStream& stream, Block& answer) {
    bool got_nad = false;
    for (int attempt = 0; attempt < kNadAttempts && !got_nad; ++attempt) {
        got_nad = ReadByte(stream, answer.nad, 0);
    }
    if (!got_nad) return kNoNad;
    if (!ReadByte(stream, answer.pcb, kAfterNad)) return kNoPcb;
    if (!ReadByte(stream, answer.len, kAfterPcb)) return kNoLen;
    // From here the block's length is known: the data bytes and the LRC.
    for (size_t i = 0; i < answer.len; ++i) {
        if (!ReadByte(stream, answer.data[i], answer.len - i + 1u)) return kNoData;
    }
    uint8_t lrc = 0;
    if (!ReadByte(stream, lrc, 1)) return kNoLrc;
    uint8_t check = static_cast<uint8_t>(answer.nad ^ answer.pcb ^ answer.len ^ lrc);
    for (size_t i = 0; i < answer.len; ++i) check ^= answer.data[i];
    return check;
}

// The waited command reads until a block with data comes or the wait time
// is over; an empty block, or a read that fails before its LEN byte, means
// that no answer has come yet.
uint8_t ReadWaitedAnswer(ByteStream& stream, Block& answer) {
    const uint32_t start = platform::TickMs();
    const uint32_t limit_ms = stream.WaitTimeout * 1000u;
    for (;;) {
        answer.len = 0;
        const uint8_t outcome = ReadBlock(stream, answer);
        if (answer.len > 0) return outcome;
        if (platform::TickMs() - start >= limit_ms) return outcome;
    }
}

struct Frame {
    uint8_t bytes[3 + 255 + 1] = {};
    size_t len = 0;
};

// After an exchange that ended without a whole answer, the rest of that
// answer may still be on its way: it is read and dropped until the line has
// been quiet for a byte's timeout, so that it cannot pass for the start of
// the next answer.
void LetTheLineSettle(ByteStream& stream) {
    if (!stream.Unsettled) return;
    uint8_t scratch[512];
    while (stream.Read(scratch, sizeof scratch, kByteTimeoutMs) > 0) {
    }
    WipeObject(scratch);
    stream.Unsettled = false;
}

uint8_t Transfer(ByteStream& stream, const ReaderCommand& command, const Frame& frame,
                 Block& answer) {
    answer.len = 0;
    LetTheLineSettle(stream);
    stream.Purge();
    stream.Pending.Clear();
    // A failed write is not reported here: it shows as a missing answer.
    (void)stream.Write(frame.bytes, frame.len);

    uint8_t outcome;
    if (command.answer == ReaderCommand::Answer::kSetsWait) {
        stream.WaitTimeout = command.wait_time;
        outcome = ReadBlock(stream, answer);
    } else if (command.answer == ReaderCommand::Answer::kWaited && stream.WaitTimeout != 0) {
        outcome = ReadWaitedAnswer(stream, answer);
    } else {
        outcome = ReadBlock(stream, answer);
    }
    stream.Unsettled = outcome != kBlockGood;
    if (outcome != kBlockGood) answer.len = 0;
    return outcome;
}

uint16_t ExchangeBlocks(ByteStream& stream, const ReaderCommand& command, const Frame& frame,
                        Block& answer, uint8_t& resp_len, uint8_t* resp) {
    uint16_t sw = kSwLinkFailure;
    for (int sending = 1;; ++sending) {
        if (Transfer(stream, command, frame, answer) != kBlockGood) {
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
