// The TLS front of tests/support/tls_server.hpp and the test certificates.
#include "support/tls_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// Makes short-lived test certificates by running the openssl program, and relays bytes between TLS
// clients and a plain loopback backend. One acceptor thread starts a worker for each connection;
// the worker does the handshake, connects to the backend and copies both ways until one side ends
// or a stop is asked for. The threads share one State: the stop flag and handshake count are
// atomic, the mutex covers the worker list, and the ports, context and listening socket are set
// before the acceptor starts.
constexpr const char* kOpensslConfig = R"(
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[srv_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
)";

void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run_program(argv, {}, 60);
    if (r.status != 0) throw std::runtime_error("openssl " + args.at(0) + " failed: " + r.err);
}

// The longest a loop sleeps in poll before it looks at `stop` again.
constexpr int kPollMs = 100;

// A socket on 127.0.0.1 with a receive time-out, so no read can block a thread for long.
void set_timeouts(int fd) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One send may take only part of the data, so the loop advances until nothing is left. An error or
// send time-out returns false, possibly with some bytes already sent.
bool send_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

const TestPki& test_pki() {
    // Declared before `pki` because the lambda writes into this folder, which must outlast that
    // call: callers get paths, not contents.
    static TempDir dir;
    static const TestPki pki = [] {
        const fs::path& d = dir.path();
        write_file(d / "openssl.cnf", kOpensslConfig);
        const std::string cnf = (d / "openssl.cnf").string();
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        // Puts the new-key options right after the subcommand: {"req", "-x509"} becomes {"req",
        // "-newkey", "ec", ..., "-x509"}. The list must not be empty.
        auto with = [&](std::vector<std::string> a) {
            a.insert(a.begin() + 1, ec.begin(), ec.end());
            return a;
        };
        TestPki p{d / "ca.pem", d / "server.pem", d / "server.key", d / "rogue.pem", d / "rogue.key"};
        openssl(with({"req", "-x509", "-config", cnf, "-extensions", "ca_ext", "-subj", "/CN=Quellmoor Test CA",
                      "-days", "2", "-keyout", (d / "ca.key").string(), "-out", p.ca_cert.string()}));
        openssl(with({"req", "-new", "-config", cnf, "-subj", "/CN=127.0.0.1", "-keyout", p.server_key.string(), "-out",
                      (d / "server.csr").string()}));
        openssl({"x509", "-req", "-in", (d / "server.csr").string(), "-CA", p.ca_cert.string(), "-CAkey",
                 (d / "ca.key").string(), "-set_serial", "2", "-days", "2", "-extfile", cnf, "-extensions", "srv_ext",
                 "-out", p.server_cert.string()});
        // Same subject and extensions as the server certificate but self-signed, so a client that
        // refuses it does so for lack of trust, not for a wrong name.
        openssl(with({"req", "-x509", "-config", cnf, "-extensions", "srv_ext", "-subj", "/CN=127.0.0.1", "-days", "2",
                      "-keyout", p.rogue_key.string(), "-out", p.rogue_cert.string()}));
        return p;
    }();
    return pki;
}

struct TlsServer::State {
    std::uint16_t backend_port = 0;
    std::uint16_t port = 0;
    int listen_fd = -1;
    SSL_CTX* ctx = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> handshakes{0};
    std::thread acceptor;
    std::mutex mutex;
    std::vector<std::thread> workers;

    void serve(int client) {
        // OpenSSL writes to the socket with write(2): a client that hangs up mid-reply must end this thread's
        // write with EPIPE, not the whole test program with SIGPIPE. Blocked here, the signal stays with this
        // thread and goes with it.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        // Set before SSL_accept, since a client that connects and stays silent would otherwise
        // hold this thread, and the destructor that joins it.
        set_timeouts(client);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, client);
        int backend = -1;
        if (SSL_accept(ssl) == 1) {
            // Counted before the backend is tried, so an unreachable backend does not lower the
            // count.
            ++handshakes;
            backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(backend_port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(backend, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                set_timeouts(backend);
                pump(ssl, client, backend);
            }
        }
        SSL_shutdown(ssl);
        SSL_free(ssl);
        if (backend >= 0) ::close(backend);
        ::close(client);
    }

    void pump(SSL* ssl, int client, int backend) const {
        char buf[16384];
        while (!stop) {
            // poll sees only the socket, not bytes OpenSSL has already decrypted; while some are
            // held, waiting could stall them, so they are read straight away.
            if (SSL_pending(ssl) == 0) {
                pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
                int n = ::poll(fds, 2, kPollMs);
                if (n < 0) return;
                if (n == 0) continue;
                // Any event counts, hang-up and error included: recv then returns 0 or less and
                // ends the relay.
                if (fds[1].revents != 0) {
                    ssize_t got = ::recv(backend, buf, sizeof buf, 0);
                    if (got <= 0) return;  // the backend closed: close the TLS side too
                    if (SSL_write(ssl, buf, static_cast<int>(got)) <= 0) return;
                }
                // Without client activity SSL_read could block until its time-out and hold up the
                // backend's replies.
                if (fds[0].revents == 0) continue;
            }
            int got = SSL_read(ssl, buf, sizeof buf);
            if (got <= 0) {
                int e = SSL_get_error(ssl, got);
                // A record that arrives only in part hits the receive time-out and shows up as
                // WANT_READ; going round again rechecks `stop`.
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
                return;
            }
            if (!send_all(backend, buf, static_cast<std::size_t>(got))) return;
        }
    }

    void accept_loop() {
        while (!stop) {
            pollfd p{listen_fd, POLLIN, 0};
            if (::poll(&p, 1, kPollMs) <= 0) continue;
            int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // Finished workers stay in the list too, until the destructor joins them.
            std::lock_guard lock(mutex);
            workers.emplace_back([this, c] { serve(c); });
        }
    }
};

TlsServer::TlsServer(std::uint16_t backend_port, const fs::path& cert, const fs::path& key)
    : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.backend_port = backend_port;
    s.ctx = SSL_CTX_new(TLS_server_method());
    if (s.ctx == nullptr || SSL_CTX_use_certificate_chain_file(s.ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(s.ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("TLS server: cannot load " + cert.string());
    }
    s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is still 0 here, so the kernel picks a free one and getsockname reads it back.
    if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.listen_fd, 16) != 0 ||
        ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        throw std::runtime_error("TLS server: cannot listen");
    }
    s.port = ntohs(a.sin_port);
    // Started last, because the thread reads the fields above without a lock.
    s.acceptor = std::thread([&s] { s.accept_loop(); });
}

TlsServer::~TlsServer() {
    State& s = *state_;
    // The acceptor is joined before the list is taken, so no worker can be added afterwards. The
    // socket and context go last, once no thread uses them.
    s.stop = true;
    if (s.acceptor.joinable()) s.acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(s.mutex);
        workers.swap(s.workers);
    }
    for (auto& t : workers) t.join();
    ::close(s.listen_fd);
    SSL_CTX_free(s.ctx);
}

std::uint16_t TlsServer::port() const { return state_->port; }

std::string TlsServer::url(std::string_view target) const {
    return "https://127.0.0.1:" + std::to_string(state_->port) + std::string(target);
}

std::size_t TlsServer::handshakes() const { return state_->handshakes; }

}  // namespace testing_support
