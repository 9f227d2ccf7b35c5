// SHA-256 text, lenient base64, DOS date and time, PATH lookup and the process scan.
#include "util/text.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>

#include "util/env.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace util {
namespace {

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Gives the 6-bit value of a character in the standard alphabet and -1 for anything else, padding,
// line breaks and the URL-safe '-' and '_' included; b64_decode skips whatever gets -1.
int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// `k` is the byte's position in its sequence, so 1 is the byte right after the lead. Only that
// byte has a narrowed range: after 0xED it stops at 0x9F, which refuses ED A0 80, the surrogate
// U+D800. The lead itself must already have been checked, as utf8_at does.
bool utf8_follows(unsigned char lead, std::size_t k, unsigned char b) {
    // The second byte's range is what rules out overlong forms, surrogates and code points past U+10FFFF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (k == 1) {
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    }
    return b >= lo && b <= hi;
}

// Decodes the one character that starts at `i`, which must lie inside `s`, because the lead byte
// is read unchecked. A malformed or cut-off sequence gives the default Utf8Char, which trim_space
// recognises by a length of 0.
Utf8Char utf8_at(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
    const std::uint32_t c = b(0);
    if (c < 0x80) return {c, 1};
    std::size_t n = 0;
    std::uint32_t cp = 0;
    // 0x80 to 0xBF are continuation bytes and 0xC0 and 0xC1 could only begin overlong forms, so
    // none of them may lead.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return {};
    }
    // Must come before the loop, since `b` does no bounds check of its own.
    if (i + n > s.size()) return {};
    for (std::size_t k = 1; k < n; ++k) {
        if (!utf8_follows(static_cast<unsigned char>(c), k, static_cast<unsigned char>(b(k)))) return {};
        // Each continuation byte adds six bits: for E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC,
        // the euro sign.
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    return {static_cast<char32_t>(cp), n};
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The answer is a view into the caller's bytes, so it lives no longer than they do. Malformed
// UTF-8 counts as text and stops the trimming at either end.
std::string_view trim_space(std::string_view s) {
    for (;;) {
        if (s.empty()) return s;
        Utf8Char ch = utf8_at(s, 0);
        if (ch.len == 0 || !is_unicode_space(ch.code)) break;
        s.remove_prefix(ch.len);
    }
    for (;;) {
        if (s.empty()) return s;
        // Step back over continuation bytes to the start of the last sequence.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        Utf8Char ch = utf8_at(s, start);
        // The decoded character must end exactly at the end of the view. In a space followed by a
        // stray 0x80, the step back lands on the space, but its length of 1 does not cover both
        // bytes, so nothing is cut.
        if (ch.len == 0 || start + ch.len != s.size() || !is_unicode_space(ch.code)) break;
        s.remove_suffix(ch.len);
    }
    return s;
}

std::string hex_lower(const unsigned char* d, unsigned n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(static_cast<std::size_t>(n) * 2, '0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = kDigits[d[i] >> 4];
        out[2 * i + 1] = kDigits[d[i] & 15];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
    return hex_lower(d, n);
}

// A null `md` means there is nothing to hash with, either because setup failed or because hex has
// already finished the digest.
struct Sha256::Ctx {
    MdCtx md{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
    if (ctx_->md && EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr) != 1) ctx_->md.reset();
}
// The moves and the destructor are defaulted here, where Ctx is a complete type. A moved-from
// object has no Ctx left, so it must be assigned to before update or hex is called again.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    if (ctx_->md) EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size());
}

// Ends the hash, so it answers once: a second call gives an empty string and later updates are
// ignored.
std::string Sha256::hex() {
    // Without a context nothing was hashed: an empty answer matches no digest.
    if (!ctx_->md) return {};
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (EVP_DigestFinal_ex(ctx_->md.get(), d, &n) != 1) return {};
    ctx_->md.reset();
    return hex_lower(d, n);
}

// A symbolic link at `p` is followed, so the digest is that of its target.
Result<FileDigest> digest_file(const std::filesystem::path& p) {
    // O_NONBLOCK: a FIFO planted under a game file's name must not hang the run; regular files ignore it.
    Fd f(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (f.fd < 0) return fail(sys_error(errno));
    return digest_fd(std::move(f));
}

// Owns `f` and closes it on return. Reading starts at the descriptor's current offset, so a
// whole-file digest needs one that has not been read from. Size and time are taken before the
// first read.
Result<FileDigest> digest_fd(Fd f) {
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return fail(sys_error(errno));
    if (!S_ISREG(st.st_mode)) return fail(sys_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    FileDigest out;
    out.size = static_cast<std::uint64_t>(st.st_size);
    // A time before 1970 is negative and would wrap to a huge unsigned number, so it becomes 0.
    out.mtime = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
    MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("sha256 unavailable");
    // 1 MiB reads amortise the system calls and stay inside the cache; one buffer per hashing thread.
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    thread_local std::unique_ptr<unsigned char[]> buf(new unsigned char[kChunk]);
    for (;;) {
        ssize_t n = ::read(f.fd, buf.get(), kChunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(sys_error(errno));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n));
    }
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx.get(), d, &n);
    out.sha = hex_lower(d, n);
    return out;
}

// `acc` holds bits not yet written and `pending` counts them. For "TWE=", 19 and 22 make 12 bits,
// giving 77 ('M') with 4 left over; 4 then makes 10 bits, giving 97 ('a'). Leftover bits at the
// end are dropped, and no input is an error.
std::string b64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int pending = 0;
    for (char ch : text) {
        int v = b64_value(static_cast<unsigned char>(ch));
        if (v < 0) continue;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            out.push_back(static_cast<char>((acc >> pending) & 0xFF));
        }
        acc &= (1U << pending) - 1;
    }
    return out;
}

std::string b64_encode(std::string_view bytes) {
    static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as `i + 2 <` because subtracting from an unsigned size would wrap for inputs shorter
    // than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        auto a = static_cast<unsigned char>(bytes[i]);
        auto b = static_cast<unsigned char>(bytes[i + 1]);
        auto c = static_cast<unsigned char>(bytes[i + 2]);
        out += kAlpha[a >> 2];
        out += kAlpha[((a & 3) << 4) | (b >> 4)];
        out += kAlpha[((b & 15) << 2) | (c >> 6)];
        out += kAlpha[c & 63];
    }
    // One byte fills two characters, the second padded with zero bits: 'M' (77) gives 19 and 16,
    // hence "TQ==".
    if (i + 1 == bytes.size()) {
        auto a = static_cast<unsigned char>(bytes[i]);
        out += kAlpha[a >> 2];
        out += kAlpha[(a & 3) << 4];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        auto a = static_cast<unsigned char>(bytes[i]);
        auto b = static_cast<unsigned char>(bytes[i + 1]);
        out += kAlpha[a >> 2];
        out += kAlpha[((a & 3) << 4) | (b >> 4)];
        out += kAlpha[(b & 15) << 2];
        out += '=';
    }
    return out;
}

// Returns time first, then date. Seconds are halved to fit five bits, so odd ones round down:
// 13:45:31 packs as 13, 45, 15, or 0x6DAF. The year has seven bits counted from 1980, hence the
// clamp to 2107; month and day stay as they were even when the year is clamped.
std::pair<std::uint16_t, std::uint16_t> dos_datetime_at(std::int64_t unix_seconds) {
    UtcParts p = utc_parts(unix_seconds);
    auto year = static_cast<unsigned>(std::clamp<std::int64_t>(p.year, 1980, 2107) - 1980);
    auto time =
        static_cast<std::uint16_t>((static_cast<unsigned>(p.hour) << 11) | (static_cast<unsigned>(p.minute) << 5) |
                                   (static_cast<unsigned>(p.second) / 2));
    auto date =
        static_cast<std::uint16_t>((year << 9) | (static_cast<unsigned>(p.month) << 5) | static_cast<unsigned>(p.day));
    return {time, date};
}

std::pair<std::uint16_t, std::uint16_t> dos_datetime() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return dos_datetime_at(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

bool on_path(std::string_view program) {
    auto path = env_get("PATH");
    if (!path) return false;
    std::string_view rest = *path;
    for (;;) {
        auto colon = rest.find(':');
        // With no colon left, substr takes the whole rest. An empty entry leaves just the program
        // name, which is looked up in the current directory.
        std::string_view dir = rest.substr(0, colon);
        std::filesystem::path candidate = std::filesystem::path(std::string(dir)) / std::string(program);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

// Ignores ASCII case and skips this process, whose own arguments could hold the needle. An empty
// needle matches the first other process with a readable, non-empty command line.
bool any_cmdline_contains(std::string_view needle) {
    std::string low = ascii_lower(needle);
    pid_t self = ::getpid();
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc", ec);
    if (ec) return false;
    for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // Ten digits are enough for any 32-bit id and keep stoull below from throwing on overflow.
        if (name.empty() || name.size() > 10) continue;
        bool digits = true;
        for (char c : name) digits = digits && c >= '0' && c <= '9';
        if (!digits) continue;
        unsigned long long pid = std::stoull(name);
        if (pid > 0xFFFFFFFFULL || static_cast<pid_t>(pid) == self) continue;
        auto bytes = read_file(it->path() / "cmdline");
        // A process may exit between the listing and the read, and kernel threads have an empty
        // command line; both are passed over.
        if (!bytes || bytes->empty()) continue;
        std::string text = ascii_lower(lossy_utf8(*bytes));
        if (text.find(low) != std::string::npos) return true;
    }
    return false;
}

}  // namespace util
