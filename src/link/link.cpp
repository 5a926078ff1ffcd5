// The classification of reader commands, the choice of a link by port name
// and the one call every exchange goes through.
#include <cstring>

#include "common/secret_scope.h"
#include "common/wipe.h"
#include "link/links.h"
#include "reader/reader_commands.h"

namespace divor {
namespace {

template <size_t N>
bool StartsWith(const uint8_t* cmd, uint8_t len, const uint8_t (&head)[N]) {
    return len >= N && std::memcmp(cmd, head, N) == 0;
}

// The serial port comes last: it takes every name no other link takes.
const Link* const kLinks[] = {&kUsbLink, &kSocketLink, &kRfc2217Link, &kSerialLink};

}  // namespace

ReaderCommand ClassifyCommand(uint8_t len, const uint8_t* cmd, CommandSource source) {
    ReaderCommand c;
    c.len = len;
    if (len > 0) std::memcpy(c.bytes, cmd, len);
    // Card traffic is one command and one answer, whatever its bytes.
    if (source == CommandSource::kCard) return c;
    c.resend_busy = len >= 2 && cmd[1] == kInsResendWhenBusy;
    c.reader_answers = source == CommandSource::kReader;
    c.is_version = StartsWith(cmd, len, {kReaderClass, kInsVersion});
    // The library's own commands never set or use the wait time; only the
    // caller's reader commands do.
    if (source != CommandSource::kCaller) return c;
    if (StartsWith(cmd, len, kWaitTimeHead) && len > sizeof kWaitTimeHead) {
        c.answer = ReaderCommand::Answer::kSetsWait;
        c.wait_time = cmd[sizeof kWaitTimeHead];
    } else if (StartsWith(cmd, len, {kReaderClass, kInsWaited})) {
        c.answer = ReaderCommand::Answer::kWaited;
    }
    return c;
}

const Link& LinkForPort(const char* port) {
    for (const Link* link : kLinks) {
        if (link->takes(port)) return *link;
    }
    return kSerialLink;
}

uint16_t LinkExchange(ReaderHandle& reader, uint8_t len, const uint8_t* cmd, uint8_t& resp_len,
                      uint8_t* resp, CommandSource source) {
    if (reader.LinkRow == nullptr || !reader.LinkData) {
        resp_len = 0;
        return kSwLinkFailure;
    }
    // Everything a link needs from the command is taken here, once: the
    // answer may be written over it.
    ReaderCommand command = ClassifyCommand(len, cmd, source);
    const uint16_t sw =
        reader.LinkRow->exchange(*reader.LinkData, reader.Nad, command, resp_len, resp);
    if (SecretScope::Active()) {
        WipeObject(command);
        reader.LinkRow->wipe(*reader.LinkData);
    }
    return sw;
}

}  // namespace divor
