// A serial device server for the tests: ser2net, started in front of
// virtual readers' pseudo-terminals on loopback ports, and stopped again
// (only the process this started) when the object goes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace divor::test {

// The ser2net program the test script names in DIVOR_SER2NET; empty when
// the tests run without one.
inline std::string Ser2netProgram() {
    const char* p = std::getenv("DIVOR_SER2NET");
    return p != nullptr ? p : "";
}

// A loopback TCP port nobody listens on right now.
inline uint16_t FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

inline bool Listening(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// One ser2net process in front of one or more pseudo-terminals, each on a
// loopback port of its own.
class Ser2net {
  public:
    struct Line {
        std::string pty;
        // RFC 2217 (the client sets the line); otherwise raw TCP with the
        // line at 9600 8E1.
        bool telnet;
    };

    Ser2net(const std::string& pty, bool telnet) : Ser2net(std::vector<Line>{{pty, telnet}}) {}

    explicit Ser2net(const std::vector<Line>& lines) {
        const std::string program = Ser2netProgram();
        if (program.empty()) return;
        std::vector<uint16_t> ports;
        std::string config;
        for (const Line& line : lines) {
            uint16_t port = 0;
            do {
                port = FreeLoopbackPort();
            } while (std::find(ports.begin(), ports.end(), port) != ports.end());
            ports.push_back(port);
            const std::string accepter = std::string(line.telnet ? "telnet(rfc2217),tcp" : "tcp") +
                                         ",127.0.0.1," + std::to_string(port);
            config += "connection: &reader" + std::to_string(ports.size()) +
                      "#  accepter: " + accepter + "#  connector: serialdev," + line.pty +
                      ",9600e81,local#";
        }
        const std::string pid_file = "/tmp/divor-ser2net-" + std::to_string(getpid()) + "-" +
                                     std::to_string(ports[0]) + ".pid";
        pid_ = fork();
        if (pid_ == 0) {
            // A test program that dies takes its server with it.
            (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
            }
            execl(program.c_str(), program.c_str(), "-n", "-u", "-P", pid_file.c_str(), "-Y",
                  config.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (size_t n = 0; n < ports.size() && pid_ > 0; ++n) {
            for (int i = 0; i < 200; ++i) {
                if (Listening(ports[n])) {
                    urls_.push_back(std::string(lines[n].telnet ? "rfc2217" : "socket") +
                                    "://127.0.0.1:" + std::to_string(ports[n]));
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (urls_.size() != n + 1) {
                urls_.clear();
                break;
            }
        }
        // Let the server close the devices after the probes.
        if (!urls_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        unlink(pid_file.c_str());
    }
    ~Ser2net() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    // The name CT_open takes; empty when the server did not start.
    const std::string& url() const { return url(0); }
    const std::string& url(size_t n) const {
        static const std::string kNone;
        return n < urls_.size() ? urls_[n] : kNone;
    }

  private:
    pid_t pid_ = -1;
    std::vector<std::string> urls_;
};

}  // namespace divor::test
