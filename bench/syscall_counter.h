// Counts the system calls a thread makes while it asks for it: each call
// below is interposed in the bench's own executable and forwarded to the C
// library. For the link benches, which report system calls per exchange.
#pragma once

#include <dlfcn.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace divor::bench {

inline thread_local bool t_counting = false;
inline thread_local uint64_t t_calls = 0;

template <typename Fn>
Fn Next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

inline void Count() {
    if (t_counting) ++t_calls;
}

}  // namespace divor::bench

extern "C" ssize_t read(int fd, void* buf, size_t n) {
    static auto real = divor::bench::Next<ssize_t (*)(int, void*, size_t)>("read");
    divor::bench::Count();
    return real(fd, buf, n);
}
extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    static auto real = divor::bench::Next<ssize_t (*)(int, const void*, size_t)>("write");
    divor::bench::Count();
    return real(fd, buf, n);
}
extern "C" int poll(struct pollfd* fds, nfds_t n, int timeout) {
    static auto real = divor::bench::Next<int (*)(struct pollfd*, nfds_t, int)>("poll");
    divor::bench::Count();
    return real(fds, n, timeout);
}
extern "C" int tcflush(int fd, int what) {
    static auto real = divor::bench::Next<int (*)(int, int)>("tcflush");
    divor::bench::Count();
    return real(fd, what);
}
extern "C" int nanosleep(const struct timespec* req, struct timespec* rem) {
    static auto real =
        divor::bench::Next<int (*)(const struct timespec*, struct timespec*)>("nanosleep");
    divor::bench::Count();
    return real(req, rem);
}
extern "C" int clock_nanosleep(clockid_t clock, int flags, const struct timespec* req,
                               struct timespec* rem) {
    static auto real =
        divor::bench::Next<int (*)(clockid_t, int, const struct timespec*, struct timespec*)>(
            "clock_nanosleep");
    divor::bench::Count();
    return real(clock, flags, req, rem);
}
