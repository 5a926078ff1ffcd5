// "socket://HOST:PORT": the block protocol on a raw TCP connection to a
// serial device server. The server's line settings stay as the server has
// them; CT_open's parameter is the rate of that line, for the link's timing.
#include <memory>

#include "link/tcp_stream.h"

namespace divor {
namespace {

constexpr char kScheme[] = "socket://";

bool Takes(const char* port) {
    return HasScheme(port, kScheme);
}

std::unique_ptr<LinkState> Open(const char* port, int32_t baud) {
    auto stream = std::make_unique<TcpStream>();
    if (!stream->Connect(port + sizeof kScheme - 1, baud)) return nullptr;
    return stream;
}

}  // namespace

const Link kSocketLink = {"socket",    Takes,       Open,      StreamExchange,
                          StreamPurge, StreamClose, StreamWipe};

}  // namespace divor
