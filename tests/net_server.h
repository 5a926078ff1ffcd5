// A serial device server for the tests: ser2net, started in front of a
// virtual reader's pseudo-terminal on a loopback port, and stopped again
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

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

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

class Ser2net {
  public:
    // `telnet`: RFC 2217 (the client sets the line); otherwise raw TCP with
    // the line at 9600 8E1.
    Ser2net(const std::string& pty, bool telnet) {
        const std::string program = Ser2netProgram();
        if (program.empty()) return;
        port_ = FreeLoopbackPort();
        const std::string accepter = std::string(telnet ? "telnet(rfc2217),tcp" : "tcp") +
                                     ",127.0.0.1," + std::to_string(port_);
        const std::string config = "connection: &reader#  accepter: " + accepter +
                                   "#  connector: serialdev," + pty + ",9600e81,local";
        const std::string pid_file =
            "/tmp/divor-ser2net-" + std::to_string(getpid()) + "-" + std::to_string(port_) + ".pid";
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
        for (int i = 0; i < 200 && pid_ > 0; ++i) {
            if (Listening(port_)) {
                url_ = std::string(telnet ? "rfc2217" : "socket") +
                       "://127.0.0.1:" + std::to_string(port_);
                // Let the server close the device after the probe.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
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
    const std::string& url() const { return url_; }

  private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string url_;
};

}  // namespace divor::test
