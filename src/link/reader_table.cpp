#include <mutex>
#include <unordered_map>

#include "link/reader_handle.h"

namespace divor {
namespace {

struct ReaderTable {
    std::mutex lock;
    std::unordered_map<int32_t, HandleRef> open;
    uint32_t next = 0x00010001u;  // tokens count up; 0 and -1 are skipped
};

ReaderTable& Table() {
    static ReaderTable table;
    return table;
}

}  // namespace

// The link's state closes its port when it is destroyed.
ReaderHandle::~ReaderHandle() = default;

ReaderCall::~ReaderCall() {
    if (!reader_) return;
    std::lock_guard<std::mutex> guard(reader_->CallLock);
    if (--reader_->CallsInFlight == 0) reader_->CallsEnded.notify_all();
}

int32_t RegisterReader(HandleRef reader) noexcept {
    try {
        ReaderTable& t = Table();
        std::lock_guard<std::mutex> guard(t.lock);
        for (;;) {
            const auto token = static_cast<int32_t>(t.next++);
            if (token == 0 || token == -1 || t.open.count(token) != 0) continue;
            reader->Token = token;
            t.open.emplace(token, std::move(reader));
            return token;
        }
    } catch (...) {
        return -1;
    }
}

ReaderCall BeginCall(int32_t handle) noexcept {
    if (handle == 0 || handle == -1) return {};
    try {
        ReaderTable& t = Table();
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = t.open.find(handle);
        if (it == t.open.end()) return {};
        {
            std::lock_guard<std::mutex> calls(it->second->CallLock);
            ++it->second->CallsInFlight;
        }
        return ReaderCall(it->second);
    } catch (...) {
        return {};
    }
}

HandleRef LookupReader(int32_t handle) noexcept {
    if (handle == 0 || handle == -1) return {};
    try {
        ReaderTable& t = Table();
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = t.open.find(handle);
        return it == t.open.end() ? HandleRef{} : it->second;
    } catch (...) {
        return {};
    }
}

HandleRef UnregisterReader(int32_t handle) noexcept {
    if (handle == 0 || handle == -1) return {};
    try {
        ReaderTable& t = Table();
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = t.open.find(handle);
        if (it == t.open.end()) return {};
        HandleRef reader = std::move(it->second);
        t.open.erase(it);
        return reader;
    } catch (...) {
        return {};
    }
}

void WaitForCalls(ReaderHandle& reader) {
    std::unique_lock<std::mutex> guard(reader.CallLock);
    reader.CallsEnded.wait(guard, [&] { return reader.CallsInFlight == 0; });
}

}  // namespace divor
