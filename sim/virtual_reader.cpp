#include "sim/virtual_reader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "src/common/telnet.h"

namespace divor::sim {
namespace {

constexpr uint8_t kReaderNad = 0x12;
constexpr uint32_t kEmptyBlockEveryMs = 100;
constexpr size_t kMaxBlockData = 255;

double NowMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

std::vector<uint8_t> SerialFrame(uint8_t nad, uint8_t pcb, std::span<const uint8_t> data) {
    std::vector<uint8_t> block(data.size() + 4);
    block[0] = nad;
    block[1] = pcb;
    block[2] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), block.begin() + 3);
    uint8_t lrc = 0;
    for (size_t i = 0; i + 1 < block.size(); ++i) lrc ^= block[i];
    block.back() = lrc;
    return block;
}

void WriteAll(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            pollfd p{fd, POLLOUT, 0};
            (void)poll(&p, 1, 100);
        } else {
            return;
        }
    }
}

using Put = std::function<void(std::span<const uint8_t>)>;

// Writes `bytes` as a UART puts them on the line: each byte at its own time,
// `byte_ns` apart (0: all at once).
void WriteAtLinePace(const Put& put, std::span<const uint8_t> bytes, uint32_t byte_ns) {
    if (byte_ns == 0) {
        put(bytes);
        return;
    }
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    for (uint8_t b : bytes) {
        at.tv_nsec += byte_ns;
        while (at.tv_nsec >= 1'000'000'000L) {
            at.tv_nsec -= 1'000'000'000L;
            ++at.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        put({&b, 1});
    }
}

void MakeRaw(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return;
    cfmakeraw(&tio);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    (void)tcsetattr(fd, TCSANOW, &tio);
}

// Opens a pseudo-terminal pair in raw mode; returns the master and the slave
// path. The reader keeps its own descriptor of the slave open so that the
// master never sees a hang-up between two openers.
int OpenPty(std::string& slave_path, int& slave_keep) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) throw std::runtime_error("no pseudo-terminal");
    if (grantpt(master) != 0 || unlockpt(master) != 0) {
        close(master);
        throw std::runtime_error("cannot unlock the pseudo-terminal");
    }
    char name[128] = {};
    if (ptsname_r(master, name, sizeof name) != 0) {
        close(master);
        throw std::runtime_error("no pseudo-terminal name");
    }
    slave_path = name;
    slave_keep = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_keep >= 0) MakeRaw(slave_keep);
    MakeRaw(master);
    (void)fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    return master;
}

}  // namespace

// Telnet with the COM port option, the server's side.
using namespace divor::telnet;

struct TelnetState {
    enum class At { kData, kAfterIac, kVerb, kInSb, kInSbAfterIac } at = At::kData;
    uint8_t verb = 0;
    std::vector<uint8_t> sb;
    bool answered[4][256] = {};
};

struct VirtualReader::Transport {
    enum class Kind { kSerialPty, kUsbSocket, kUsbPty, kTcp } kind;
    int fd = -1;          // pty master or listening socket
    int slave_keep = -1;  // our own descriptor of the pty slave
    int wake[2] = {-1, -1};
    std::string path;
    bool shared = false;  // USB socket: several clients at once
    struct Client {
        int fd;
        bool exclusive;
    };
    std::vector<Client> clients;
    std::vector<uint8_t> pending;  // serial bytes not yet forming a block
    TcpMode tcp_mode = TcpMode::kRaw;
    int tcp_client = -1;  // the one TCP client served
    TelnetState telnet;
    std::thread thread;

    ~Transport() {
        for (const Client& c : clients) close(c.fd);
        if (tcp_client >= 0) close(tcp_client);
        if (fd >= 0) close(fd);
        if (slave_keep >= 0) close(slave_keep);
        if (wake[0] >= 0) close(wake[0]);
        if (wake[1] >= 0) close(wake[1]);
        if (kind == Kind::kUsbSocket && !path.empty()) unlink(path.c_str());
    }
};

VirtualReader::VirtualReader() : registers_(65536, 0x00), start_ms_(NowMs()) {}

VirtualReader::~VirtualReader() {
    Stop();
}

void VirtualReader::Insert(std::unique_ptr<Card> card) {
    std::lock_guard<std::mutex> guard(mu_);
    card_ = std::move(card);
    held_answer_.clear();
    command_tail_.clear();
    if (card_) card_->PowerOn();
    bus_.Attach(card_.get());
}

std::unique_ptr<Card> VirtualReader::Remove() {
    std::lock_guard<std::mutex> guard(mu_);
    bus_.Attach(nullptr);
    held_answer_.clear();
    return std::move(card_);
}

bool VirtualReader::HasCard() const {
    std::lock_guard<std::mutex> guard(mu_);
    return card_ != nullptr;
}

void VirtualReader::WithCard(const std::function<void(Card*)>& fn) {
    std::lock_guard<std::mutex> guard(mu_);
    fn(card_.get());
}

void VirtualReader::SetHook(CommandHook hook) {
    std::lock_guard<std::mutex> guard(mu_);
    hook_ = std::move(hook);
}

void VirtualReader::SetVersionText(std::string text) {
    std::lock_guard<std::mutex> guard(mu_);
    version_text_ = std::move(text);
}

void VirtualReader::SetUartPacing(uint32_t baud) {
    // 11 bits a byte at 8E1.
    uart_byte_ns_.store(baud == 0 ? 0 : static_cast<uint32_t>(11'000'000'000ULL / baud),
                        std::memory_order_relaxed);
}

void VirtualReader::SetWaitedWork(uint32_t ms) {
    std::lock_guard<std::mutex> guard(mu_);
    waited_work_ms_ = ms;
}

uint8_t VirtualReader::Register(uint16_t address) const {
    std::lock_guard<std::mutex> guard(mu_);
    return registers_[address];
}

void VirtualReader::SetRegister(uint16_t address, uint8_t value) {
    std::lock_guard<std::mutex> guard(mu_);
    registers_[address] = value;
}

void VirtualReader::SetTraceLimit(size_t entries) {
    std::lock_guard<std::mutex> guard(mu_);
    trace_limit_ = entries;
    while (trace_.size() > trace_limit_) trace_.pop_front();
    while (commands_.size() > trace_limit_) commands_.pop_front();
}

std::vector<TraceEntry> VirtualReader::Trace() const {
    std::lock_guard<std::mutex> guard(mu_);
    return {trace_.begin(), trace_.end()};
}

std::vector<std::vector<uint8_t>> VirtualReader::Commands() const {
    std::lock_guard<std::mutex> guard(mu_);
    return {commands_.begin(), commands_.end()};
}

void VirtualReader::ClearTrace() {
    std::lock_guard<std::mutex> guard(mu_);
    trace_.clear();
    commands_.clear();
}

void VirtualReader::TraceTo(FILE* out) {
    std::lock_guard<std::mutex> guard(mu_);
    trace_out_ = out;
}

void VirtualReader::Record(char direction, std::span<const uint8_t> bytes) {
    std::lock_guard<std::mutex> guard(mu_);
    const double ms = NowMs() - start_ms_;
    if (trace_limit_ > 0) {
        if (trace_.size() >= trace_limit_) trace_.pop_front();
        trace_.push_back(TraceEntry{direction, {bytes.begin(), bytes.end()}, ms});
    }
    if (trace_out_ != nullptr) {
        std::fprintf(trace_out_, "%10.3f %s", ms, direction == '>' ? "> " : "< ");
        for (uint8_t b : bytes) std::fprintf(trace_out_, " %02X", b);
        std::fprintf(trace_out_, "\n");
        std::fflush(trace_out_);
    }
}

Reply VirtualReader::Handle(std::span<const uint8_t> cmd) {
    CommandHook hook;
    {
        std::lock_guard<std::mutex> guard(mu_);
        if (trace_limit_ > 0) {
            if (commands_.size() >= trace_limit_) commands_.pop_front();
            commands_.emplace_back(cmd.begin(), cmd.end());
        }
        hook = hook_;
    }
    if (hook) {
        if (std::optional<Reply> r = hook(cmd)) return *r;
    }
    std::lock_guard<std::mutex> guard(mu_);
    return HandleLocked(cmd);
}

Reply VirtualReader::HandleLocked(std::span<const uint8_t> cmd) {
    if (cmd.size() < 4) return Reply::Status(kSwBadScript);
    const uint8_t cla = cmd[0];
    const uint8_t ins = cmd[1];
    if (cla == 0x80 && (ins == 0x17 || ins == 0x19 || ins == 0xCE || ins == 0xFF)) {
        return ReaderCommand(cmd);
    }
    if (cla == 0x00 && ins == 0x12) {
        if (!card_) return Reply::Status(kSwNoCard);
        if (!card_->IsMicroprocessor()) return Reply::Status(kSwNotMicroprocessor);
        card_->PowerOn();
        held_answer_.clear();
        command_tail_.clear();
        return Reply::Status(kSwReaderOk, card_->AnswerToReset());
    }
    return CardCommand({cmd.begin(), cmd.end()});
}

Reply VirtualReader::ReaderCommand(std::span<const uint8_t> cmd) {
    const uint8_t ins = cmd[1];
    if (ins == 0x19) {
        return Reply::Status(kSwReaderOk, {version_text_.begin(), version_text_.end()});
    }
    if (ins == 0xCE) {
        // A waited command: the reader signals "still working" with empty
        // blocks until the work is done.
        Reply r = Reply::Status(kSwReaderOk);
        r.empty_blocks_ms = waited_work_ms_;
        return r;
    }
    if (cmd.size() < 5) return Reply::Status(kSwBadScript);
    const size_t n = cmd[4];
    if (ins == 0xFF) {
        if (cmd[2] != 0x00 || cmd[3] != 0x00 || cmd.size() != 5 + n || n == 0) {
            return Reply::Status(kSwBadScript);
        }
        if (!card_) return Reply::Status(kSwNoCard);
        return RunContactScript(bus_, cmd.subspan(5));
    }
    // 80 17: presence and the register area.
    const auto address = static_cast<uint16_t>(cmd[2] << 8 | cmd[3]);
    if (address == 0x0101 && n == 0 && cmd.size() == 5) {
        return Reply::Status(card_ ? kSwReaderOk : kSwNoCard);
    }
    if (cmd.size() == 5) {  // read n bytes
        if (address == kRegHeldCount) {
            return Reply::Status(kSwReaderOk, {static_cast<uint8_t>(held_answer_.size())});
        }
        if (address == kRegHeldAnswer) {
            const size_t take = std::min(n, held_answer_.size());
            std::vector<uint8_t> out(held_answer_.begin(),
                                     held_answer_.begin() + static_cast<std::ptrdiff_t>(take));
            held_answer_.erase(held_answer_.begin(),
                               held_answer_.begin() + static_cast<std::ptrdiff_t>(take));
            return Reply::Status(kSwReaderOk, std::move(out));
        }
        std::vector<uint8_t> out(n);
        for (size_t i = 0; i < n; ++i) out[i] = registers_[(address + i) & 0xFFFFu];
        return Reply::Status(kSwReaderOk, std::move(out));
    }
    if (cmd.size() != 5 + n) return Reply::Status(kSwBadScript);
    const auto data = cmd.subspan(5);
    if (address == kRegCommandTail) {
        command_tail_.assign(data.begin(), data.end());
        return Reply::Status(kSwReaderOk);
    }
    for (size_t i = 0; i < n; ++i) registers_[(address + i) & 0xFFFFu] = data[i];
    return Reply::Status(kSwReaderOk);
}

Reply VirtualReader::CardCommand(std::vector<uint8_t> apdu) {
    if (!card_) return Reply::Status(kSwNoCard);
    if (!card_->IsMicroprocessor()) return Reply::Status(kSwNotMicroprocessor);
    // A long command arrives as its tail (register FE 70) and then its head.
    if (!command_tail_.empty()) {
        apdu.insert(apdu.end(), command_tail_.begin(), command_tail_.end());
        command_tail_.clear();
    }
    std::vector<uint8_t> answer = card_->Transmit(apdu);
    if (answer.size() < 2) answer = {0x6F, 0x00};
    held_answer_.clear();
    // What does not fit into one block waits in the reader for a fetch.
    if (answer.size() > kMaxBlockData) {
        held_answer_.assign(answer.begin() + kMaxBlockData, answer.end());
        answer.resize(kMaxBlockData);
    }
    Reply r;
    r.data = std::move(answer);
    return r;
}

// ------------------------------------------------------------- transports

std::string VirtualReader::Start(std::unique_ptr<Transport> t) {
    if (pipe2(t->wake, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    Transport* raw = t.get();
    std::string path = t->path;
    {
        std::lock_guard<std::mutex> guard(mu_);
        transports_.push_back(std::move(t));
    }
    raw->thread = std::thread([this, raw] { ServeLoop(raw); });
    return path;
}

std::string VirtualReader::ServeSerial() {
    auto t = std::make_unique<Transport>();
    t->kind = Transport::Kind::kSerialPty;
    t->fd = OpenPty(t->path, t->slave_keep);
    return Start(std::move(t));
}

std::string VirtualReader::ServeUsbPty() {
    auto t = std::make_unique<Transport>();
    t->kind = Transport::Kind::kUsbPty;
    t->fd = OpenPty(t->path, t->slave_keep);
    return Start(std::move(t));
}

std::string VirtualReader::ServeUsb(const std::string& dir, int number, bool shared) {
    auto t = std::make_unique<Transport>();
    t->kind = Transport::Kind::kUsbSocket;
    t->shared = shared;
    t->path = dir + "/rudur" + std::to_string(number);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (t->path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
    std::memcpy(addr.sun_path, t->path.c_str(), t->path.size() + 1);
    unlink(t->path.c_str());
    t->fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (t->fd < 0 || bind(t->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(t->fd, 8) != 0) {
        throw std::runtime_error("cannot listen on " + t->path);
    }
    return Start(std::move(t));
}

void VirtualReader::Stop() {
    std::vector<std::unique_ptr<Transport>> transports;
    {
        std::lock_guard<std::mutex> guard(mu_);
        transports.swap(transports_);
    }
    for (auto& t : transports) {
        const char stop = 'x';
        (void)!write(t->wake[1], &stop, 1);
        if (t->thread.joinable()) t->thread.join();
    }
}

namespace {

// Sends the reader's answer as serial blocks, faults included.
// Lets `ms` pass unless the reader is stopped; false when it was.
bool Work(uint32_t ms, int wake_fd) {
    if (ms == 0) return true;
    const double until = NowMs() + ms;
    for (;;) {
        const double left = until - NowMs();
        if (left <= 0) return true;
        pollfd p{wake_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left) + 1) > 0) return false;
    }
}

void SendSerialReply(const Put& put, uint8_t nad, const Reply& r, bool& stop_requested, int wake_fd,
                     uint32_t byte_ns,
                     const std::function<void(std::span<const uint8_t>)>& record) {
    if (!Work(r.delay_ms, wake_fd)) {
        stop_requested = true;
        return;
    }
    if (r.empty_blocks_ms > 0) {
        const double until = NowMs() + r.empty_blocks_ms;
        const std::vector<uint8_t> empty = SerialFrame(nad, 0x00, {});
        while (NowMs() < until) {
            record(empty);
            WriteAtLinePace(put, empty, byte_ns);
            pollfd p{wake_fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(kEmptyBlockEveryMs)) > 0) {
                stop_requested = true;
                return;
            }
        }
    }
    std::vector<uint8_t> bytes;
    switch (r.wire) {
        case Reply::Wire::kSilent:
            return;
        case Reply::Wire::kRaw:
            bytes = r.raw;
            break;
        case Reply::Wire::kBadLrc:
            bytes = SerialFrame(nad, r.pcb, r.data);
            bytes.back() ^= 0x5A;
            break;
        case Reply::Wire::kStopAfterLen:
            bytes = SerialFrame(nad, r.pcb, r.data);
            bytes.resize(3);
            break;
        case Reply::Wire::kNormal:
            bytes = SerialFrame(nad, r.pcb, r.data);
            break;
    }
    record(bytes);
    const std::span<const uint8_t> all(bytes);
    if (r.pause_ms == 0 || r.pause_after == 0 || r.pause_after >= bytes.size()) {
        WriteAtLinePace(put, all, byte_ns);
        return;
    }
    WriteAtLinePace(put, all.first(r.pause_after), byte_ns);
    if (!Work(r.pause_ms, wake_fd)) {
        stop_requested = true;
        return;
    }
    WriteAtLinePace(put, all.subspan(r.pause_after), byte_ns);
}

// The USB packet of an answer: header and data; a level answer carries its
// level as a status word 00 LL, since a packet needs one.
std::vector<uint8_t> UsbPacket(uint8_t nad, const Reply& r) {
    if (r.wire == Reply::Wire::kRaw) return r.raw;
    std::vector<uint8_t> data = r.data;
    if (data.empty()) data = {0x00, r.pcb};
    std::vector<uint8_t> packet(data.size() + 3);
    packet[0] = nad;
    packet[1] = r.pcb;
    packet[2] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), packet.begin() + 3);
    return packet;
}

}  // namespace

bool VirtualReader::AnswerUsbPacket(std::span<const uint8_t> in, int wake_fd,
                                    const std::function<void(std::span<const uint8_t>)>& send) {
    Record('>', in);
    if (in.size() < 3) return true;
    const size_t len = std::min<size_t>(in[2], in.size() - 3);
    const Reply r = Handle(in.subspan(3, len));
    if (!Work(r.delay_ms, wake_fd)) return false;
    for (uint32_t e = 0; e < r.empty_deliveries; ++e) send({});
    if (r.wire == Reply::Wire::kSilent) return true;
    const std::vector<uint8_t> out = UsbPacket(in[0], r);
    Record('<', out);
    send(out);
    return true;
}

namespace {

// A client of the socket said in its address how it opens the device.
bool OpensExclusively(const sockaddr_un& addr, socklen_t len) {
    static constexpr char kShared[] = "divor-usb-shared-";
    const size_t path_len = len > offsetof(sockaddr_un, sun_path)
                                ? static_cast<size_t>(len) - offsetof(sockaddr_un, sun_path)
                                : 0;
    // An abstract name: a NUL, then the name.
    if (path_len < 1 + sizeof kShared - 1 || addr.sun_path[0] != '\0') return true;
    return std::memcmp(addr.sun_path + 1, kShared, sizeof kShared - 1) != 0;
}

bool StillConnected(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 0;
}

}  // namespace

// One client at a time, unless the device is shared; a shared device still
// admits no one beside a client that opened it exclusively, nor such a
// client beside anyone. A refused client is closed at once, so its opening
// fails.
void VirtualReader::AdmitUsbClient(Transport& t) {
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    const int c = accept4(t.fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (c < 0) return;
    std::erase_if(t.clients, [](const Transport::Client& k) {
        if (StillConnected(k.fd)) return false;
        close(k.fd);
        return true;
    });
    const bool exclusive = OpensExclusively(addr, len);
    bool admit = t.clients.empty();
    if (!admit && t.shared && !exclusive) {
        admit = std::none_of(t.clients.begin(), t.clients.end(),
                             [](const Transport::Client& k) { return k.exclusive; });
    }
    if (!admit) {
        close(c);
        return;
    }
    t.clients.push_back({c, exclusive});
}

void VirtualReader::ServeLoop(Transport* t) {
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({t->wake[0], POLLIN, 0});
        fds.push_back({t->fd, POLLIN, 0});
        for (const Transport::Client& c : t->clients) fds.push_back({c.fd, POLLIN, 0});
        if (t->tcp_client >= 0) fds.push_back({t->tcp_client, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) return;

        if (t->kind == Transport::Kind::kTcp) {
            if (fds.size() > 2 && fds[2].revents != 0) ServeTcpClient(*t);
            if (fds[1].revents & POLLIN) {
                const int c = accept4(t->fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0 && t->tcp_client >= 0 && !StillConnected(t->tcp_client)) {
                    close(t->tcp_client);
                    t->tcp_client = -1;
                }
                if (c >= 0 && t->tcp_client >= 0) {
                    close(c);  // the port is in use: one client at a time
                } else if (c >= 0) {
                    const int one = 1;
                    (void)setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    t->tcp_client = c;
                    t->pending.clear();
                    t->telnet = TelnetState{};
                }
            }
            continue;
        }

        if (t->kind == Transport::Kind::kUsbSocket) {
            // Clients first, so that one that has gone makes room for a new one.
            for (size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                const int c = fds[i].fd;
                uint8_t packet[512];
                const ssize_t n = recv(c, packet, sizeof packet, 0);
                if (n <= 0) {
                    close(c);
                    std::erase_if(t->clients,
                                  [c](const Transport::Client& k) { return k.fd == c; });
                    continue;
                }
                const bool served =
                    AnswerUsbPacket({packet, static_cast<size_t>(n)}, t->wake[0],
                                    [c](std::span<const uint8_t> out) {
                                        (void)send(c, out.data(), out.size(), MSG_NOSIGNAL);
                                    });
                if (!served) return;
            }
            if (fds[1].revents & POLLIN) AdmitUsbClient(*t);
            continue;
        }

        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        uint8_t chunk[1024];
        const ssize_t n = read(t->fd, chunk, sizeof chunk);
        if (n <= 0) {
            // Nobody holds the slave right now; wait a little instead of spinning.
            pollfd p{t->wake[0], POLLIN, 0};
            if (poll(&p, 1, 20) > 0) return;
            continue;
        }
        const std::span<const uint8_t> in(chunk, static_cast<size_t>(n));
        if (t->kind == Transport::Kind::kUsbPty) {
            // Each write of the application is one packet.
            const bool served = AnswerUsbPacket(
                in, t->wake[0], [t](std::span<const uint8_t> out) { WriteAll(t->fd, out); });
            if (!served) return;
            continue;
        }

        t->pending.insert(t->pending.end(), in.begin(), in.end());
        const int fd = t->fd;
        if (!ServeBlocks(t->pending, t->wake[0],
                         [fd](std::span<const uint8_t> out) { WriteAll(fd, out); })) {
            return;
        }
    }
}

bool VirtualReader::ServeBlocks(std::vector<uint8_t>& pending, int wake_fd, const Put& put) {
    auto record_out = [this](std::span<const uint8_t> b) { Record('<', b); };
    // Take every complete block: NAD PCB LEN data LRC.
    while (pending.size() >= 4 && pending.size() >= 4u + pending[2]) {
        const size_t total = 4u + pending[2];
        const std::vector<uint8_t> block(pending.begin(),
                                         pending.begin() + static_cast<std::ptrdiff_t>(total));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(total));
        Record('>', block);
        uint8_t check = 0;
        for (uint8_t b : block) check ^= b;
        if (check != 0) continue;  // a damaged block gets no answer
        const Reply r = Handle(std::span<const uint8_t>(block).subspan(3, block[2]));
        bool stop = false;
        SendSerialReply(put, kReaderNad, r, stop, wake_fd,
                        uart_byte_ns_.load(std::memory_order_relaxed), record_out);
        if (stop) return false;
    }
    return true;
}

// ------------------------------------------------------------------ TCP

std::string VirtualReader::ServeTcp(TcpMode mode, bool ipv6, uint16_t port) {
    auto t = std::make_unique<Transport>();
    t->kind = Transport::Kind::kTcp;
    t->tcp_mode = mode;
    t->fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (t->fd < 0) throw std::runtime_error("no socket");
    const int one = 1;
    (void)setsockopt(t->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(port);
        len = sizeof *a;
    }
    if (bind(t->fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(t->fd, 8) != 0 ||
        getsockname(t->fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("cannot listen on the loopback address");
    }
    const uint16_t bound = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    t->path = std::string(mode == TcpMode::kRfc2217 ? "rfc2217://" : "socket://") +
              (ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(bound);
    return Start(std::move(t));
}

void VirtualReader::HangUpAfterNextReply() {
    hang_up_after_reply_.store(true, std::memory_order_relaxed);
}

LineSettings VirtualReader::Line() const {
    std::lock_guard<std::mutex> guard(mu_);
    for (const auto& t : transports_) {
        if (t->kind == Transport::Kind::kTcp && t->tcp_mode == TcpMode::kRfc2217) {
            return telnet_line_;
        }
        if (t->kind != Transport::Kind::kSerialPty || t->slave_keep < 0) continue;
        termios tio{};
        if (tcgetattr(t->slave_keep, &tio) != 0) return {};
        LineSettings line;
        struct Rate {
            speed_t code;
            uint32_t baud;
        };
        static constexpr Rate kRates[] = {{B1200, 1200},   {B2400, 2400},     {B4800, 4800},
                                          {B9600, 9600},   {B19200, 19200},   {B38400, 38400},
                                          {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};
        for (const Rate& r : kRates) {
            if (cfgetospeed(&tio) == r.code) line.baud = r.baud;
        }
        const tcflag_t size = tio.c_cflag & CSIZE;
        line.data_bits = size == CS8 ? 8 : size == CS7 ? 7 : size == CS6 ? 6 : 5;
        line.parity = (tio.c_cflag & PARENB) == 0 ? 'N' : (tio.c_cflag & PARODD) != 0 ? 'O' : 'E';
        line.stop_bits = (tio.c_cflag & CSTOPB) != 0 ? 2 : 1;
        return line;
    }
    return {};
}

namespace {

void SendTelnetData(int fd, std::span<const uint8_t> bytes) {
    std::vector<uint8_t> out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(b);
        if (b == kIac) out.push_back(kIac);
    }
    WriteAll(fd, out);
}

}  // namespace

std::vector<uint8_t> VirtualReader::TelnetDecode(Transport& t, std::span<const uint8_t> in) {
    TelnetState& s = t.telnet;
    std::vector<uint8_t> data;
    std::vector<uint8_t> reply;
    auto verb = [&](uint8_t v, uint8_t option) { reply.insert(reply.end(), {kIac, v, option}); };
    for (uint8_t b : in) {
        switch (s.at) {
            case TelnetState::At::kData:
                if (b == kIac) {
                    s.at = TelnetState::At::kAfterIac;
                } else {
                    data.push_back(b);
                }
                break;
            case TelnetState::At::kAfterIac:
                if (b == kIac) {
                    data.push_back(b);
                    s.at = TelnetState::At::kData;
                } else if (b == kSb) {
                    s.sb.clear();
                    s.at = TelnetState::At::kInSb;
                } else if (b >= kWill) {
                    s.verb = b;
                    s.at = TelnetState::At::kVerb;
                } else {
                    s.at = TelnetState::At::kData;
                }
                break;
            case TelnetState::At::kVerb: {
                // Binary, suppress-go-ahead and the COM port option are
                // agreed to; everything else is refused. Each once.
                const bool agreed = b == kOptBinary || b == kOptSuppressGoAhead || b == kOptComPort;
                const size_t kind = static_cast<size_t>(s.verb - kWill);
                if (!s.answered[kind][b] && (s.verb == kWill || s.verb == kDo)) {
                    s.answered[kind][b] = true;
                    if (s.verb == kWill) verb(agreed ? kDo : kDont, b);
                    if (s.verb == kDo) verb(agreed ? kWill : kWont, b);
                }
                s.at = TelnetState::At::kData;
                break;
            }
            case TelnetState::At::kInSb:
                if (b == kIac) {
                    s.at = TelnetState::At::kInSbAfterIac;
                } else {
                    s.sb.push_back(b);
                }
                break;
            case TelnetState::At::kInSbAfterIac:
                if (b != kSe) {
                    if (b == kIac) s.sb.push_back(b);
                    s.at = TelnetState::At::kInSb;
                    break;
                }
                s.at = TelnetState::At::kData;
                if (s.sb.size() < 2 || s.sb[0] != kOptComPort) break;
                {
                    const uint8_t command = s.sb[1];
                    const std::vector<uint8_t> value(s.sb.begin() + 2, s.sb.end());
                    {
                        std::lock_guard<std::mutex> guard(mu_);
                        LineSettings& line = telnet_line_;
                        if (command == 1 && value.size() == 4) {
                            line.baud = static_cast<uint32_t>(value[0]) << 24 |
                                        static_cast<uint32_t>(value[1]) << 16 |
                                        static_cast<uint32_t>(value[2]) << 8 | value[3];
                        } else if (command == 2 && value.size() == 1) {
                            line.data_bits = value[0];
                        } else if (command == 3 && value.size() == 1) {
                            line.parity = "?NOEMS"[std::min<size_t>(value[0], 5)];
                        } else if (command == 4 && value.size() == 1) {
                            line.stop_bits = value[0] == 2 ? 2 : 1;
                        }
                    }
                    if (command == 12) t.pending.clear();  // purge: nothing half-received stays
                    reply.insert(reply.end(),
                                 {kIac, kSb, kOptComPort, static_cast<uint8_t>(command + 100)});
                    for (uint8_t v : value) {
                        reply.push_back(v);
                        if (v == kIac) reply.push_back(kIac);
                    }
                    reply.insert(reply.end(), {kIac, kSe});
                }
                break;
        }
    }
    if (!reply.empty()) WriteAll(t.tcp_client, reply);
    return data;
}

void VirtualReader::ServeTcpClient(Transport& t) {
    uint8_t chunk[1024];
    const ssize_t n = recv(t.tcp_client, chunk, sizeof chunk, 0);
    if (n <= 0) {
        close(t.tcp_client);
        t.tcp_client = -1;
        return;
    }
    const std::span<const uint8_t> in(chunk, static_cast<size_t>(n));
    const bool telnet = t.tcp_mode == TcpMode::kRfc2217;
    if (telnet) {
        const std::vector<uint8_t> data = TelnetDecode(t, in);
        t.pending.insert(t.pending.end(), data.begin(), data.end());
    } else {
        t.pending.insert(t.pending.end(), in.begin(), in.end());
    }
    const int fd = t.tcp_client;
    bool hang_up = false;
    (void)ServeBlocks(t.pending, t.wake[0], [&](std::span<const uint8_t> out) {
        if (telnet) {
            SendTelnetData(fd, out);
        } else {
            WriteAll(fd, out);
        }
        hang_up = hang_up || hang_up_after_reply_.exchange(false, std::memory_order_relaxed);
    });
    if (hang_up) {
        close(t.tcp_client);
        t.tcp_client = -1;
        t.pending.clear();
    }
}

}  // namespace divor::sim
