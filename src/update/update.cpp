// The launcher's version check and its self-update through pacman under pkexec.
#include "update/update.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "build_config.hpp"
#include "update/private_dir.hpp"
#include "update/sealed_file.hpp"
#include "util/env.hpp"
#include "util/http.hpp"
#include "util/text.hpp"

namespace update {
namespace {

namespace fs = std::filesystem;
namespace http = util::http;

constexpr std::chrono::seconds kLookupTimeout{15};
constexpr std::chrono::seconds kDownloadTimeout{180};
constexpr int kMaxRedirects = 5;
// latest.json is a few bytes; a signature file is 88 characters of base64.
constexpr std::uint64_t kMaxDocument = 1 << 20;
constexpr std::uint64_t kMaxSignatureFile = 4096;
// The launcher's package is a few MiB; a body past this ceiling is no package of ours.
constexpr std::uint64_t kMaxPackage = std::uint64_t{512} << 20;
constexpr std::string_view kSigSuffix = ".sig";
// .PKGINFO is a few hundred bytes of "key = value" lines.
constexpr std::string_view kPkgInfoName = ".PKGINFO";
constexpr la_int64_t kMaxPkgInfo = la_int64_t{64} * 1024;
// DER SubjectPublicKeyInfo of an Ed25519 key: this prefix, then the 32 raw bytes.
constexpr std::string_view kEd25519SpkiPrefix{"\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12};
// The package pacman installs: its own standard input, which is the sealed memory file the check read. pkexec marks
// every descriptor but the standard three close-on-exec, so no other one reaches pacman; and a name is no good: a
// file in the temporary folder is one another program of the player can rewrite, and /proc/<launcher pid>/fd/<n>
// names that program's file once it has killed the launcher and taken its process id.
constexpr const char* kHandedPackage = "/proc/self/fd/0";

// The program's path along PATH as execvp would find it; none when there is no such executable.
std::optional<std::string> find_program(std::string_view name) {
    auto path = util::env_get("PATH");
    std::string_view rest = path ? std::string_view(*path) : std::string_view("/usr/local/bin:/usr/bin:/bin");
    for (;;) {
        auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        fs::path candidate = fs::path(dir.empty() ? "." : dir) / std::string(name);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

struct Exit {
    bool started = false;
    int status = -1;  // exit status, or -1 when a signal ended the process
};

// Starts the program (found through PATH) directly, never through a shell, and waits for it. With `stdin_fd`, that
// descriptor becomes the program's standard input; otherwise it keeps the launcher's.
Exit run(const std::string& program, const std::vector<std::string>& args, bool quiet, int stdin_fd = -1) {
    Exit out;
    auto exe = find_program(program);
    if (!exe) return out;
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(argv_s.size() + 1);
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = util::child_environment();
    std::vector<char*> envp;
    envp.reserve(env_s.size() + 1);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (quiet) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, exe->c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return out;
    out.started = true;
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return out;
    }
    out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

http::Client make_client(const Endpoint& endpoint, std::chrono::seconds timeout) {
    http::Options o;
    o.timeout = timeout;
    o.max_redirects = kMaxRedirects;
    http::Client client(o);
#ifdef QV_TESTING
    if (!endpoint.test_ca_file.empty()) client.trust_ca_file_for_tests(endpoint.test_ca_file);
#else
    (void)endpoint;
#endif
    return client;
}

http::Request strict_get(std::string url) {
    http::Request r;
    r.url = std::move(url);
    r.https_strict = true;
    return r;
}

bool version_char_ok(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
           c == '_' || c == '-';
}

std::string_view strip_v(std::string_view s) {
    while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
    return s;
}

std::vector<std::uint64_t> version_numbers(std::string_view text) {
    std::string_view s = strip_v(util::trim_space(text));
    std::vector<std::uint64_t> out;
    for (;;) {
        auto dot = s.find('.');
        std::string_view part = s.substr(0, dot);
        std::uint64_t v = 0;
        for (char c : part) {
            if (c < '0' || c > '9') break;
            auto d = static_cast<std::uint64_t>(c - '0');
            if (v > (UINT64_MAX - d) / 10) {  // beyond 64 bits: the part counts 0
                v = 0;
                break;
            }
            v = v * 10 + d;
        }
        out.push_back(v);
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return out;
}

// The 32 raw bytes of the key, from base64 of either the raw key or its DER SubjectPublicKeyInfo.
std::optional<std::string> raw_public_key(std::string_view b64) {
    std::string der = util::b64_decode(b64);
    if (der.size() == 32) return der;
    if (der.size() == kEd25519SpkiPrefix.size() + 32 &&
        der.compare(0, kEd25519SpkiPrefix.size(), kEd25519SpkiPrefix) == 0) {
        return der.substr(kEd25519SpkiPrefix.size());
    }
    return std::nullopt;
}

// The text of the archive's top-level .PKGINFO; none when the bytes are no archive that libarchive reads (tar,
// under zstd, xz, gzip or nothing) or hold no such regular file.
std::optional<std::string> read_pkginfo(std::string_view package) {
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
    if (!a) return std::nullopt;
    archive_read_support_filter_zstd(a.get());
    archive_read_support_filter_xz(a.get());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK) return std::nullopt;
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
        const char* name = archive_entry_pathname(entry);
        if (name == nullptr || std::string_view(name) != kPkgInfoName) continue;
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_size(entry) > kMaxPkgInfo) return std::nullopt;
        std::string text(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
        std::size_t got = 0;
        while (got < text.size()) {
            la_ssize_t n = archive_read_data(a.get(), text.data() + got, text.size() - got);
            if (n <= 0) return std::nullopt;
            got += static_cast<std::size_t>(n);
        }
        return text;
    }
    return std::nullopt;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The value of `key` in .PKGINFO text, read as pacman reads it: "key = value" lines, "#" comments. None when
// the key is missing or given twice (which of the two pacman would take is not ours to guess).
std::optional<std::string> pkginfo_value(std::string_view text, std::string_view key) {
    std::optional<std::string> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        auto eq = line.find('=');
        if (line.starts_with('#') || eq == std::string_view::npos) continue;
        if (trim_blanks(line.substr(0, eq)) != key) continue;
        if (out) return std::nullopt;
        out = std::string(trim_blanks(line.substr(eq + 1)));
    }
    return out;
}

SelfUpdateOut failed(std::string text) {
    SelfUpdateOut out;
    out.error = std::move(text);
    return out;
}

}  // namespace

Endpoint default_endpoint() {
    Endpoint e;
    e.release_base = util::kReleaseBase;
    e.public_key = util::kUpdatePublicKey;
    return e;
}

bool pacman_pkg_installed() {
    Exit e = run("pacman", {"-Q", kPackageName}, true);
    return e.started && e.status == 0;
}

std::optional<std::string> fetch_latest_version(const Endpoint& endpoint) {
    http::Client client = make_client(endpoint, kLookupTimeout);
    http::Request req = strict_get(endpoint.release_base + "/releases/latest/download/latest.json");
    req.max_body = kMaxDocument;
    auto reply = client.perform(req);
    if (!reply || reply->status >= 400 || !reply->complete) return std::nullopt;
    util::Json doc = util::Json::parse(reply->body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto it = doc.find("version");
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    std::string_view v = strip_v(it->get_ref<const std::string&>());
    for (char c : v) {
        if (!version_char_ok(c)) return std::nullopt;
    }
    return std::string(v);
}

std::optional<std::string> fetch_latest_version() { return fetch_latest_version(default_endpoint()); }

bool version_gt(std::string_view a, std::string_view b) {
    auto x = version_numbers(a);
    auto y = version_numbers(b);
    for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        std::uint64_t p = i < x.size() ? x[i] : 0;
        std::uint64_t q = i < y.size() ? y[i] : 0;
        if (p != q) return p > q;
    }
    return false;
}

std::string package_url(std::string_view release_base, std::string_view version) {
    std::string v(version);
    return std::string(release_base) + "/releases/download/v" + v + "/" + kPackageName + "-" + v + "-" +
           kPackageRelease + "-x86_64.pkg.tar.zst";
}

bool package_matches(std::string_view package, std::string_view version) {
    auto info = read_pkginfo(package);
    if (!info) return false;
    auto name = pkginfo_value(*info, "pkgname");
    auto ver = pkginfo_value(*info, "pkgver");
    return name == kPackageName && ver == std::string(version) + "-" + kPackageRelease;
}

bool signature_valid(std::string_view bytes, std::string_view signature_b64, std::string_view public_key_b64) {
    auto key = raw_public_key(public_key_b64);
    std::string sig = util::b64_decode(signature_b64);
    if (!key || sig.size() != 64) return false;
    const std::string& raw_key = *key;  // OpenSSL copies the bytes; `key` outlives the call either way
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw_key.data()),
                                    raw_key.size()),
        &EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
}

SelfUpdateCheck check_self_update(const Endpoint& endpoint) {
    (void)sweep_update_dirs(update_tmp_base());
    SelfUpdateCheck out;
    // Without a usable key `self_update` refuses every package: there is nothing it could install.
    if (!raw_public_key(endpoint.public_key)) return out;
    if (!pacman_pkg_installed()) return out;
    auto newest = fetch_latest_version(endpoint);
    if (!newest || !version_gt(*newest, util::kVersion)) return out;
    out.available = true;
    out.version = *newest;
    out.via = kVia;
    return out;
}

SelfUpdateOut linux_pkg_update(const Endpoint& endpoint) {
    if (!pacman_pkg_installed()) return failed(kNotPacman);
    auto newest = fetch_latest_version(endpoint);
    if (!newest) return failed(kUnreachable);
    if (!version_gt(*newest, util::kVersion)) return {};
    // Without a usable key nothing could ever pass the check: do not download for nothing.
    if (!raw_public_key(endpoint.public_key)) return failed(kSignatureFailed);

    const std::string url = package_url(endpoint.release_base, *newest);
    // The package goes into a memory file of its own as it arrives. Whole, the file is sealed, and the signature
    // and metadata are checked over the sealed bytes: the very bytes pacman reads from it later, whatever any other
    // program does meanwhile.
    auto pkg = SealedFile::create(std::string(kPackageName) + "-" + *newest + ".pkg.tar.zst");
    if (!pkg) return failed(kWriteFailed);
    bool unwritten = false;
    http::Client client = make_client(endpoint, kDownloadTimeout);
    http::Request pkg_req = strict_get(url);
    pkg_req.max_body = kMaxPackage;
    pkg_req.on_body = [&](std::string_view chunk) {
        unwritten = !pkg->append(chunk);
        return !unwritten;
    };
    auto reply = client.perform(pkg_req);
    if (!reply) {
        if (reply.error() == http::kRedirectRefused) return failed(kDownloadRedirectRefused);
        return failed(kDownloadFailedPrefix + reply.error());
    }
    if (reply->status >= 400) {
        return failed(kDownloadFailedPrefix +
                      ("HTTP status " + std::to_string(reply->status) + " for url (" + reply->url + ")"));
    }
    if (unwritten) return failed(kWriteFailed);
    if (!reply->complete) return failed(kDownloadFailed);
    if (!pkg->seal()) return failed(kWriteFailed);
    const std::string_view package = pkg->bytes();
    if (package.empty()) return failed(kDownloadFailed);

    // The detached signature published beside the package.
    http::Client sig_client = make_client(endpoint, kLookupTimeout);
    http::Request sig_req = strict_get(url + std::string(kSigSuffix));
    sig_req.max_body = kMaxSignatureFile;
    auto sig = sig_client.perform(sig_req);
    if (!sig || sig->status >= 400 || !sig->complete || !signature_valid(package, sig->body, endpoint.public_key)) {
        return failed(kSignatureFailed);
    }
    // A valid signature says who built the bytes, not which release they are: an older signed package served
    // under this name would install a downgrade.
    if (!package_matches(package, *newest)) return failed(kSignatureFailed);

    Exit e = run("pkexec", {"pacman", "-U", "--noconfirm", kHandedPackage}, false, pkg->fd());
    if (!e.started) return failed(kPkexecMissing);
    if (e.status == 0) {
        SelfUpdateOut out;
        out.updated = true;
        out.version = *newest;
        return out;
    }
    if (e.status == 126 || e.status == 127) return failed(kCancelled);
    return failed("Install failed (pacman exit " + std::to_string(e.status) + ").");
}

SelfUpdateOut linux_pkg_update() { return linux_pkg_update(default_endpoint()); }

SelfUpdateCheck check_self_update_cmd(util::AppHandle& /*handle*/) { return check_self_update(default_endpoint()); }
SelfUpdateOut self_update_cmd(util::AppHandle& /*handle*/) { return linux_pkg_update(); }

}  // namespace update
