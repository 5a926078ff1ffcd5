#include "reader/exchange.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>

#include "common/trace_file.h"
#include "divor.h"
#include "link/guard.h"
#include "reader/reader_commands.h"
#include "reader/trace.h"

namespace divor {
namespace {

std::atomic<TraceSink> g_trace_sink{nullptr};
std::atomic<void*> g_trace_context{nullptr};

uint64_t ElapsedUs() {
    using namespace std::chrono;
    static const steady_clock::time_point start = steady_clock::now();
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now() - start).count());
}

// To the sink a tool set, if any, and to the handle's trace file, if any.
void Emit(TraceSink sink, TraceEvent::Direction direction, const ReaderHandle& reader,
          std::span<const uint8_t> bytes, uint16_t sw) {
    const TraceEvent event{direction, reader.Token, bytes, sw, ElapsedUs()};
    if (sink != nullptr) sink(event, g_trace_context.load(std::memory_order_acquire));
    if (TraceFilesOpen()) WriteTraceFile(event);
}

// A command as the trace shows it in a secret scope: the header, then
// kRedactedByte for every byte after it; an answer: kRedactedByte for every
// byte.
void EmitRedacted(TraceSink sink, TraceEvent::Direction direction, const ReaderHandle& reader,
                  const uint8_t* bytes, size_t len, size_t header, uint16_t sw) {
    std::array<uint8_t, 255> shown;
    const size_t head = std::min(len, header);
    std::copy_n(bytes, head, shown.begin());
    std::fill(shown.begin() + static_cast<std::ptrdiff_t>(head),
              shown.begin() + static_cast<std::ptrdiff_t>(len), kRedactedByte);
    Emit(sink, direction, reader, {shown.data(), len}, sw);
}

}  // namespace

void SetTraceSink(TraceSink sink, void* context) {
    g_trace_context.store(context, std::memory_order_release);
    g_trace_sink.store(sink, std::memory_order_release);
}

uint16_t Exchange(ReaderHandle& reader, int32_t len, const uint8_t* cmd, uint8_t& resp_len,
                  uint8_t* resp, CommandSource source) {
    const auto low = static_cast<uint8_t>(static_cast<uint32_t>(len) & 0xFFu);
    const TraceSink sink = g_trace_sink.load(std::memory_order_acquire);
    if (sink == nullptr && !TraceFilesOpen()) {
        return LinkExchange(reader, low, cmd, resp_len, resp, source);
    }

    constexpr size_t kCommandHeader = 5;
    if (SecretScope::Active()) {
        EmitRedacted(sink, TraceEvent::Direction::kToReader, reader, cmd, low, kCommandHeader, 0);
    } else {
        Emit(sink, TraceEvent::Direction::kToReader, reader, {cmd, low}, 0);
    }
    const uint16_t sw = LinkExchange(reader, low, cmd, resp_len, resp, source);
    const size_t shown = sw == kSwLinkFailure ? 0 : resp_len;
    if (SecretScope::Active()) {
        EmitRedacted(sink, TraceEvent::Direction::kFromReader, reader, resp, shown, 0, sw);
    } else {
        Emit(sink, TraceEvent::Direction::kFromReader, reader, {resp, shown}, sw);
    }
    return sw;
}

uint16_t FixedCommand(ReaderHandle& reader, std::span<const uint8_t, 5> cmd, uint8_t& resp_len,
                      uint8_t* resp, CommandSource source) {
    return Exchange(reader, 5, cmd.data(), resp_len, resp, source);
}

uint16_t Present(ReaderHandle& reader) {
    ReaderNad nad(reader);
    reader.CardType = kNoCardType;  // the memory-card layers detect anew
    uint8_t resp_len = 0;
    uint8_t scratch[255];
    // The reader answers presence itself: a poll of a silent reader ends in
    // the reader's answer time.
    return FixedCommand(reader, kPresenceCommand, resp_len, scratch, CommandSource::kReader);
}

}  // namespace divor

using namespace divor;

extern "C" DIVOR_API int32_t DIVOR_CALL ICC_tsi_api(int32_t handle, int32_t len, const uint8_t* cmd,
                                                    uint8_t* resp_len, uint8_t* resp) {
    return GuardedCall(handle, int32_t{kSwLinkFailure}, [&](ReaderHandle& reader) -> int32_t {
        if (cmd == nullptr || resp_len == nullptr || resp == nullptr) return kSwLinkFailure;
        return Exchange(reader, len, cmd, *resp_len, resp);
    });
}

extern "C" DIVOR_API int32_t DIVOR_CALL ICC_reset(int32_t handle, uint8_t* resp_len,
                                                  uint8_t* resp) {
    return GuardedCall(handle, int32_t{kSwLinkFailure}, [&](ReaderHandle& reader) -> int32_t {
        if (resp_len == nullptr || resp == nullptr) return kSwLinkFailure;
        return FixedCommand(reader, kResetCommand, *resp_len, resp, CommandSource::kCard);
    });
}

extern "C" DIVOR_API int32_t DIVOR_CALL CT_version(int32_t handle, uint8_t* resp_len,
                                                   uint8_t* resp) {
    return GuardedCall(handle, int32_t{kSwLinkFailure}, [&](ReaderHandle& reader) -> int32_t {
        if (resp_len == nullptr || resp == nullptr) return kSwLinkFailure;
        return FixedCommand(reader, kVersionCommand, *resp_len, resp, CommandSource::kReader);
    });
}

extern "C" DIVOR_API int32_t DIVOR_CALL ICC_present(int32_t handle) {
    return GuardedCall(handle, int32_t{kSwLinkFailure},
                       [&](ReaderHandle& reader) -> int32_t { return Present(reader); });
}

extern "C" DIVOR_API void DIVOR_CALL ICC_set_NAD(int32_t handle, uint8_t nad) {
    (void)GuardedCall(handle, 0, [&](ReaderHandle& reader) {
        reader.Nad = nad;
        return 0;
    });
}
