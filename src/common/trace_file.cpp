#include "common/trace_file.h"

#if !defined(_WIN32)
#  include <fcntl.h>
#  include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "reader/trace.h"

namespace divor {
namespace {

std::mutex g_mu;
std::map<int32_t, std::FILE*>& Files() {
    static auto* files = new std::map<int32_t, std::FILE*>();  // lives to the process's end
    return *files;
}
std::atomic<size_t> g_open{0};

// On POSIX systems a new file is the user's alone, and no program the
// process starts inherits it; a file that exists keeps the permissions it
// has. On Windows a new file takes its folder's permissions.
std::FILE* OpenForAppending(const char* path) {
#if defined(_WIN32)
    return std::fopen(path, "a");
#else
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "a");
    if (file == nullptr) close(fd);
    return file;
#endif
}

}  // namespace

void OpenTraceFile(int32_t handle) {
    const char* path = std::getenv("DIVOR_TRACE");
    if (path == nullptr || *path == '\0') return;
    std::FILE* file = OpenForAppending(path);
    if (file == nullptr) return;
    std::lock_guard lock(g_mu);
    auto [it, added] = Files().emplace(handle, file);
    if (!added) {
        std::fclose(it->second);
        it->second = file;
    }
    g_open.store(Files().size(), std::memory_order_release);
}

void CloseTraceFile(int32_t handle) {
    if (!TraceFilesOpen()) return;
    std::lock_guard lock(g_mu);
    const auto it = Files().find(handle);
    if (it == Files().end()) return;
    std::fclose(it->second);
    Files().erase(it);
    g_open.store(Files().size(), std::memory_order_release);
}

bool TraceFilesOpen() {
    return g_open.load(std::memory_order_acquire) != 0;
}

// One line per event: the handle, the seconds since the library's clock
// started, then "> command" or "< answer status".
void WriteTraceFile(const TraceEvent& event) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const bool command = event.direction == TraceEvent::Direction::kToReader;
    char head[64];
    std::snprintf(head, sizeof head, "h=%d %llu.%06llu %c", static_cast<int>(event.handle),
                  static_cast<unsigned long long>(event.elapsed_us / 1000000),
                  static_cast<unsigned long long>(event.elapsed_us % 1000000), command ? '>' : '<');
    std::string line = head;
    for (const uint8_t b : event.bytes) {
        line += ' ';
        line += kDigits[b >> 4];
        line += kDigits[b & 0x0F];
    }
    if (!command) {
        char sw[8];
        std::snprintf(sw, sizeof sw, "  %04X", static_cast<unsigned>(event.sw));
        line += sw;
    }
    line += '\n';
    std::lock_guard lock(g_mu);
    const auto it = Files().find(event.handle);
    if (it == Files().end()) return;
    std::fputs(line.c_str(), it->second);
    std::fflush(it->second);
}

}  // namespace divor
