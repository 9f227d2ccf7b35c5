// A TLS front for tests: terminates TLS on 127.0.0.1 and forwards the plain bytes to a local server
// (usually a FakeHttpServer), so https requests reach its routes, recording and faults unchanged.
//
//   const auto& pki = testing_support::test_pki();          // made once per process, openssl CLI
//   testing_support::FakeHttpServer backend;
//   testing_support::TlsServer tls(backend.port(), pki.server_cert, pki.server_key);
//   ... request tls.url("/path") with pki.ca_cert trusted ...
//
// Every wait is bounded; the destructor stops it and joins its threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace testing_support {

// A test CA, a server certificate it signed for 127.0.0.1 and localhost, and a self-signed one that no
// client trusts. Made with the openssl command line in a temporary folder that lives as long as the process.
struct TestPki {
    std::filesystem::path ca_cert;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;
    std::filesystem::path rogue_cert;
    std::filesystem::path rogue_key;
};
const TestPki& test_pki();

class TlsServer {
public:
    TlsServer(std::uint16_t backend_port, const std::filesystem::path& cert, const std::filesystem::path& key);
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;
    ~TlsServer();

    [[nodiscard]] std::uint16_t port() const;
    // "https://127.0.0.1:PORT" followed by `target`.
    [[nodiscard]] std::string url(std::string_view target) const;
    // Connections whose TLS handshake completed.
    [[nodiscard]] std::size_t handshakes() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace testing_support
