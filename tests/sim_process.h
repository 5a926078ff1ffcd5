// divor-sim as a user runs it, in a child process: its standard input takes
// the reader's commands (insert, remove, quit) and its output is read a line
// at a time.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace divor::test {

class SimProcess {
  public:
    explicit SimProcess(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::vector<char*> argv{const_cast<char*>(DIVOR_SIM_EXE)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(DIVOR_SIM_EXE, argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~SimProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
    }
    // The next line of output, waiting up to five seconds.
    std::string Line() {
        std::string line;
        char c;
        for (;;) {
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0 || read(from_, &c, 1) != 1) return line;
            if (c == '\n') return line;
            line += c;
        }
    }
    void Say(const std::string& text) { (void)!write(to_, text.data(), text.size()); }
    void Signal(int sig) { kill(pid_, sig); }
    int Wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

}  // namespace divor::test
