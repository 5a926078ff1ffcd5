#include <algorithm>
#include <cstring>

#include "common/secret_scope.h"
#include "common/wipe.h"
#include "link/links.h"
#include "reader/reader_commands.h"

namespace divor {
namespace {

constexpr uint32_t kByteTimeoutMs = 1000;  // per awaited byte, as the port is set up
constexpr int kNadAttempts = 3;
constexpr int kBusySendings = 3;

// Bytes of an answer block still to come when the link reads a part of it:
// after the NAD at least PCB, LEN, a status word and the LRC.
constexpr size_t kAfterNad = 5;
constexpr size_t kAfterPcb = 4;

// Waits for the next byte of the answer, taking it from what an earlier read
// brought in where possible. Once a block has begun to arrive, `coming` (the
// bytes of it known to be on their way, this one included) arrive at the
// line's pace: their line time is let pass and they are taken with one read,
// which still waits for the next byte with its own one-second limit if none
// has come by then.
bool ReadByte(ReaderHandle& reader, uint8_t& byte, size_t coming) {
    ReadAhead& rx = reader.Pending;
    if (rx.pos == rx.end) {
        const bool begun = rx.end > 0;
        rx.Clear();
        if (begun && coming > 0) platform::AwaitLineTime(reader.OsHandle, coming);
        const long got =
            platform::ReadSerial(reader.OsHandle, rx.bytes, sizeof rx.bytes, kByteTimeoutMs);
        if (got <= 0) return false;
        rx.end = static_cast<size_t>(got);
        rx.pos = 0;
    }
    byte = rx.bytes[rx.pos++];
    return true;
}

template <size_t N>
bool StartsWith(const uint8_t* cmd, uint8_t len, const uint8_t (&head)[N]) {
    return len >= N && std::memcmp(cmd, head, N) == 0;
}

// The waited command reads until a block with data comes or the wait time
// is over; an empty block, or a read that fails before its LEN byte, means
// that no answer has come yet.
uint8_t ReadWaitedAnswer(ReaderHandle& reader, SerialBlock& answer) {
    const uint32_t start = platform::TickMs();
    const uint32_t limit_ms = reader.WaitTimeout * 1000u;
    for (;;) {
        answer.len = 0;
        const uint8_t outcome = SerialReadBlock(reader, answer);
        if (answer.len > 0) return outcome;
        if (platform::TickMs() - start >= limit_ms) return outcome;
    }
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

SerialCommand PrepareSerialCommand(uint8_t nad, uint8_t len, const uint8_t* cmd) {
    SerialCommand c;
    c.frame_len = FrameSerialBlock(nad, 0x00, cmd, len, c.frame);
    if (StartsWith(cmd, len, kWaitTimeHead) && len > sizeof kWaitTimeHead) {
        c.answer = SerialCommand::Answer::kSetsWait;
        c.wait_time = cmd[sizeof kWaitTimeHead];
    } else if (StartsWith(cmd, len, {kReaderClass, kInsWaited})) {
        c.answer = SerialCommand::Answer::kWaited;
    }
    c.resend_busy = len >= 2 && cmd[1] == kInsResendWhenBusy;
    c.is_version = StartsWith(cmd, len, {kReaderClass, kInsVersion});
    return c;
}

void SerialWriteBlock(ReaderHandle& reader, const SerialCommand& command) {
    // A failed write is not reported here: it shows as a missing answer.
    (void)platform::WriteSerial(reader.OsHandle, command.frame, command.frame_len);
}

uint8_t SerialReadBlock(ReaderHandle& reader, SerialBlock& answer) {
    bool got_nad = false;
    for (int attempt = 0; attempt < kNadAttempts && !got_nad; ++attempt) {
        got_nad = ReadByte(reader, answer.nad, 0);
    }
    if (!got_nad) return kNoNad;
    if (!ReadByte(reader, answer.pcb, kAfterNad)) return kNoPcb;
    if (!ReadByte(reader, answer.len, kAfterPcb)) return kNoLen;
    // From here the block's length is known: the data bytes and the LRC.
    for (size_t i = 0; i < answer.len; ++i) {
        if (!ReadByte(reader, answer.data[i], answer.len - i + 1u)) return kNoData;
    }
    uint8_t lrc = 0;
    if (!ReadByte(reader, lrc, 1)) return kNoLrc;
    uint8_t check = static_cast<uint8_t>(answer.nad ^ answer.pcb ^ answer.len ^ lrc);
    for (size_t i = 0; i < answer.len; ++i) check ^= answer.data[i];
    return check;
}

uint8_t SerialTransfer(ReaderHandle& reader, const SerialCommand& command, SerialBlock& answer) {
    answer.len = 0;
    platform::PurgePort(reader.OsHandle);
    reader.Pending.Clear();
    SerialWriteBlock(reader, command);

    uint8_t outcome;
    if (command.answer == SerialCommand::Answer::kSetsWait) {
        reader.WaitTimeout = command.wait_time;
        outcome = SerialReadBlock(reader, answer);
    } else if (command.answer == SerialCommand::Answer::kWaited && reader.WaitTimeout != 0) {
        outcome = ReadWaitedAnswer(reader, answer);
    } else {
        outcome = SerialReadBlock(reader, answer);
    }
    if (outcome != kBlockGood) answer.len = 0;
    return outcome;
}

namespace {

uint16_t ExchangeBlocks(ReaderHandle& reader, const SerialCommand& command, SerialBlock& answer,
                        uint8_t& resp_len, uint8_t* resp) {
    uint16_t sw = kSwLinkFailure;
    for (int sending = 1;; ++sending) {
        if (SerialTransfer(reader, command, answer) != kBlockGood) {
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

uint16_t SerialExchange(ReaderHandle& reader, uint8_t len, const uint8_t* cmd, uint8_t& resp_len,
                        uint8_t* resp) {
    // Everything the link needs from the command is taken here, once: the
    // answer may be written over it.
    SerialCommand command = PrepareSerialCommand(reader.Nad, len, cmd);
    SerialBlock answer;
    const uint16_t sw = ExchangeBlocks(reader, command, answer, resp_len, resp);
    if (SecretScope::Active()) {
        WipeObject(command);
        WipeObject(answer);
        WipeObject(reader.Pending.bytes);
        reader.Pending.Clear();
    }
    return sw;
}

}  // namespace divor
