// Marks the exchanges that carry a secret. A leaf header: the trace and the
// links both look at it.
#pragma once

namespace divor {

// While one lives, the exchanges of its thread carry a secret (a code, a
// password, a key, a seed, a host answer) in their command, their answer or
// both. The trace shows each command as its 5-byte header and a run of the
// redaction byte for the rest, and each answer as a run of the redaction byte
// of its length with its status word; the links wipe the frames, packets and
// read-ahead that held them as soon as each exchange is over. The bytes sent
// to the reader and given to the caller are unchanged. Scopes nest.
class SecretScope {
  public:
    SecretScope() : outer_(active_) { active_ = true; }
    ~SecretScope() { active_ = outer_; }
    SecretScope(const SecretScope&) = delete;
    SecretScope& operator=(const SecretScope&) = delete;

    // Whether a scope is alive on the calling thread.
    static bool Active() { return active_; }

  private:
    static inline thread_local bool active_ = false;
    bool outer_;  // the thread's state before this scope
};

}  // namespace divor
