// The tests' HTTP server as the demo's service runs it, for hours: a connection that ended leaves no thread behind,
// and with recording off no request is kept.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/fake_http_server.hpp"

namespace {

using testing_support::FakeHttpServer;
using testing_support::FakeReply;

// The process's virtual size in KiB: every thread not yet joined holds its stack mapped there.
long vm_size_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
    }
    return -1;
}

// One request on a connection of its own, read to the server's close; false when it took too long.
bool one_request(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const std::string req = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ok = ok && ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    bool closed = false;
    for (int i = 0; ok && !closed && i < 100; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        closed = ::read(fd, buf, sizeof buf) <= 0;
    }
    ::close(fd);
    return ok && closed;
}

TEST(LongRunningServer, EndedConnectionsLeaveNoThreadBehindAndNothingIsKept) {
    FakeHttpServer srv;
    FakeReply reply = FakeReply::json(R"({"gateway":true})");
    reply.close = true;
    srv.route("GET", "/status", reply);
    srv.set_recording(false);

    ASSERT_TRUE(one_request(srv.port()));
    const long before = vm_size_kib();
    constexpr int kConnections = 100;
    for (int i = 0; i < kConnections; ++i) ASSERT_TRUE(one_request(srv.port())) << "connection " << i;
    const long grown_mib = (vm_size_kib() - before) / 1024;
    // A thread's stack is 8 MiB: a hundred ended threads never joined would hold 800 MiB.
    EXPECT_LT(grown_mib, 100) << "MiB grown over " << kConnections << " connections";
    EXPECT_EQ(srv.connections(), static_cast<std::size_t>(kConnections + 1));
    EXPECT_TRUE(srv.requests().empty());
}

}  // namespace
