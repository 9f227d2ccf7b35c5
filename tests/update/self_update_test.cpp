// The self-update table against fake pacman and pkexec on PATH and the release behind the local TLS server.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <functional>
#include <memory>

#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"
#include "update/update.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::FakeHttpServer;
using testing_support::FakeReply;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::test_pki;
using testing_support::TlsServer;
using testing_support::write_file;

constexpr const char* kLatest = "/rel/releases/latest/download/latest.json";
constexpr const char* kPackage =
    "/rel/releases/download/v0.3.0/quellmoor-vantor-launcher-bin-0.3.0-1-x86_64.pkg.tar.zst";
// The updater asks for the signature at the package's own path with `.sig` added, so a test can
// replace one reply and leave the other as it was.
const std::string kSig = std::string(kPackage) + ".sig";

// A release signing key made for the test.
struct SigningKey {
    // A unique_ptr whose deleter is a function pointer has no default constructor, so the deleter
    // is named here even while there is no key yet.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
    SigningKey() {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                        &EVP_PKEY_CTX_free);
        EVP_PKEY* k = nullptr;
        EVP_PKEY_keygen_init(ctx.get());
        // With `k` null, keygen allocates the pair and hands it over; the `reset` that follows
        // makes this object its only owner.
        EVP_PKEY_keygen(ctx.get(), &k);
        key.reset(k);
    }
    std::string public_b64() const {
        unsigned char raw[32];
        // In: the size of the buffer. Out: the number of bytes written, 32 for an Ed25519 key.
        std::size_t n = sizeof raw;
        EVP_PKEY_get_raw_public_key(key.get(), raw, &n);
        return util::b64_encode(std::string_view(reinterpret_cast<char*>(raw), n));
    }
    std::string sign_b64(std::string_view bytes) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        // Ed25519 takes no separate digest, hence the null type, and it signs the message in a
        // single EVP_DigestSign call.
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
        unsigned char sig[64];
        std::size_t n = sizeof sig;
        EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        // The line break makes the reply look like a text file, so the tests that expect a good
        // signature also need the updater to accept base64 that ends in a newline.
        return util::b64_encode(std::string_view(reinterpret_cast<char*>(sig), n)) + "\n";
    }
};

// Fake pacman answers -Q with $FAKE_PACMAN_Q; fake pkexec records its arguments, copies the package it
// was given and ends with $FAKE_PKEXEC_EXIT ("signal": killed by SIGKILL).
constexpr const char* kFakePacman = R"(#!/bin/sh
echo "$@" >> "$FAKE_LOG_DIR/pacman.args"
exit "${FAKE_PACMAN_Q:-0}"
)";
constexpr const char* kFakePkexec = R"(#!/bin/sh
echo "$@" >> "$FAKE_LOG_DIR/pkexec.args"
cp "$4" "$FAKE_LOG_DIR/package.copy"
if [ "$FAKE_PKEXEC_EXIT" = signal ]; then kill -9 $$; fi
exit "${FAKE_PKEXEC_EXIT:-0}"
)";

void install_script(const fs::path& p, const char* text) {
    write_file(p, text);
    // The new mode, 0750, replaces the one the file was written with. A PATH lookup passes over a
    // file without execute permission, so the fakes would not be found without this.
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// One complete setting in which an update succeeds; a test then spoils a single part of it. Member
// order matters: `backend` must exist before `tls` reads its port, and members are destroyed in
// reverse, so the TLS front goes before the server behind it and the temporary folder goes last.
struct Rig {
    TempDir t;
    EnvGuard env;
    FakeHttpServer backend;
    TlsServer tls{backend.port(), test_pki().server_cert, test_pki().server_key};
    SigningKey key;
    fs::path bin = t / "bin";
    fs::path logs = t / "logs";
    fs::path tmp = t / "tmp";
    // The bytes at the end are not all ASCII, so comparing the copy with this string also shows
    // that the package passed through unchanged as binary data.
    std::string package = "pacman package bytes \x28\xb5\x2f\xfd";

    Rig() {
        install_script(bin / "pacman", kFakePacman);
        install_script(bin / "pkexec", kFakePkexec);
        fs::create_directories(logs);
        fs::create_directories(tmp);
        // The fakes' folder comes first so that they win over installed programs of the same name.
        // The system folders stay because the scripts call `cp`, `stat` and `dirname`.
        env.set("PATH", bin.string() + ":/usr/bin:/bin");
        env.set("TMPDIR", tmp.string());
        env.set("FAKE_LOG_DIR", logs.string());
        env.set("FAKE_PACMAN_Q", "0");
        env.set("FAKE_PKEXEC_EXIT", "0");
        // The document says `v0.3.0` while the package file name and the expected result say
        // `0.3.0`, so the success case also covers dropping the `v`.
        backend.route("GET", kLatest, FakeReply::json(R"({"version":"v0.3.0"})"));
        backend.route("GET", kPackage, FakeReply::text(package, 200, "application/octet-stream"));
        backend.route("GET", kSig, FakeReply::text(key.sign_b64(package)));
    }
    // Returns a new Endpoint on each call, so a case can change its copy without touching the Rig.
    // The test CA is what lets the client accept the local server's certificate.
    update::Endpoint endpoint() const {
        update::Endpoint e;
        e.release_base = tls.url("/rel");
        e.public_key = key.public_b64();
        e.test_ca_file = test_pki().ca_cert.string();
        return e;
    }
    // The paths in the order the backend received them, which lets a test check both which
    // requests were made and their sequence.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : backend.requests()) out.push_back(r.target);
        return out;
    }
    // The fake creates its log when it runs, so an empty string means pkexec was never started. A
    // missing file is a normal outcome here, not an error.
    std::string pkexec_args() const { return fs::exists(logs / "pkexec.args") ? read_file(logs / "pkexec.args") : ""; }
};

// The defaults describe a run that had nothing to do: no update, no version and no error. The case
// "nothing newer" relies on this by writing just `{}`.
struct Want {
    bool updated = false;
    std::optional<std::string> version;
    std::optional<std::string> error;
};

void expect_out(const update::SelfUpdateOut& got, const Want& want, const std::string& name) {
    EXPECT_EQ(got.updated, want.updated) << name;
    EXPECT_EQ(got.version, want.version) << name;
    EXPECT_EQ(got.error, want.error) << name;
}

TEST(SelfUpdate, Installed) {
    Rig r;
    auto out = update::linux_pkg_update(r.endpoint());
    expect_out(out, {true, "0.3.0", std::nullopt}, "installed");
    EXPECT_EQ(read_file(r.logs / "pacman.args"), "-Q quellmoor-vantor-launcher-bin\n");
    // Comparing the whole list pins the order, release document, then package, then signature, and
    // fails on a repeated or extra request as well.
    EXPECT_EQ(r.targets(), (std::vector<std::string>{kLatest, kPackage, kSig}));
    // pkexec got the package file inside a private folder of the temporary folder.
    const std::string args = r.pkexec_args();
    // The expected text stops after the fixed start of the folder name; what follows it is left
    // open.
    const std::string head = "pacman -U --noconfirm " + r.tmp.string() + "/quellmoor-vantor-update-";
    // `rfind` with position 0 can match only at the very start, so this is a "starts with" check
    // that does not search the rest of the string.
    ASSERT_EQ(args.rfind(head, 0), 0u) << args;
    // `echo` ended the line with a newline, so the last character is cut off before the path is
    // taken apart. The local file name is shorter than the one in the download address: it has no
    // `-1-x86_64`.
    EXPECT_EQ(fs::path(args.substr(0, args.size() - 1)).filename(), "quellmoor-vantor-launcher-bin-0.3.0.pkg.tar.zst");
    EXPECT_EQ(read_file(r.logs / "package.copy"), r.package);
    EXPECT_TRUE(fs::is_empty(r.tmp)) << "the package file and its folder are removed";
}

TEST(SelfUpdate, PrivateFolderIsOwnerOnly) {
    Rig r;
    // pkexec looks at the folder while the package is there.
    install_script(r.bin / "pkexec", "#!/bin/sh\nstat -c %a \"$(dirname \"$4\")\" > \"$FAKE_LOG_DIR/mode\"\nexit 0\n");
    expect_out(update::linux_pkg_update(r.endpoint()), {true, "0.3.0", std::nullopt}, "mode");
    // `%a` prints the permission bits in octal: 700 gives the owner everything and group and
    // others nothing. The script has to record it during the run, since the folder is gone
    // afterwards.
    EXPECT_EQ(read_file(r.logs / "mode"), "700\n");
}

TEST(SelfUpdate, Table) {
    struct Case {
        const char* name;
        // Takes both objects because some cases change the server, PATH or environment, and others
        // only the address or key the updater is given.
        std::function<void(Rig&, update::Endpoint&)> setup;
        Want want;
        // Shows how far the run got. A missing public key is noticed before the package is
        // requested, so this is false there; a bad signature or an unusable temporary folder stops
        // the run only after the request, so it is true.
        bool downloads;    // the package was requested
        // True only once the signature has been accepted and the file written. From there the exit
        // code decides the text: 126 and 127 both count as cancelled, 1 is quoted as "pacman exit
        // 1", and death by a signal is reported as -1.
        bool pkexec_runs;  // pkexec was started with the package
    };
    const std::string not_found_prefix = update::kDownloadFailedPrefix;
    const Case cases[] = {
        {"not a pacman install",
         [](Rig& r, update::Endpoint&) { r.env.set("FAKE_PACMAN_Q", "1"); },
         {false, std::nullopt, update::kNotPacman},
         false,
         false},
        {"pacman missing",
         [](Rig& r, update::Endpoint&) { fs::remove(r.bin / "pacman"); },
         {false, std::nullopt, update::kNotPacman},
         false,
         false},
        {"unreachable",
         [](Rig&, update::Endpoint& e) {
             // Nothing listens on this port, so the connection itself fails and the case does not
             // depend on any server reply.
             e.release_base = "https://127.0.0.1:" + std::to_string(testing_support::closed_port()) + "/rel";
         },
         {false, std::nullopt, update::kUnreachable},
         false,
         false},
        {"release document not json",
         [](Rig& r, update::Endpoint&) { r.backend.route("GET", kLatest, FakeReply::text("<html>")); },
         {false, std::nullopt, update::kUnreachable},
         false,
         false},
        {"nothing newer",
         [](Rig& r, update::Endpoint&) { r.backend.route("GET", kLatest, FakeReply::json(R"({"version":"0.2.7"})")); },
         {},
         false,
         false},
        {"empty body",
         [](Rig& r, update::Endpoint&) { r.backend.route("GET", kPackage, FakeReply::text("")); },
         {false, std::nullopt, update::kDownloadFailed},
         true,
         false},
        {"broken body",
         [](Rig& r, update::Endpoint&) {
             // The headers arrive but the body cannot be decoded. The expected error is the same
             // plain text as for an empty body, without the client's description that a 404 adds.
             r.backend.route("GET", kPackage, FakeReply::failing(FakeReply::Fault::BadGzip));
         },
         {false, std::nullopt, update::kDownloadFailed},
         true,
         false},
        {"bad signature",
         [](Rig& r, update::Endpoint&) { r.backend.route("GET", kSig, FakeReply::text(r.key.sign_b64("other"))); },
         {false, std::nullopt, update::kSignatureFailed},
         true,
         false},
        {"signature of another key",
         [](Rig& r, update::Endpoint& e) { e.public_key = SigningKey().public_b64(); },
         {false, std::nullopt, update::kSignatureFailed},
         true,
         false},
        {"signature missing",
         [](Rig& r, update::Endpoint&) { r.backend.route("GET", kSig, FakeReply::text("", 404)); },
         {false, std::nullopt, update::kSignatureFailed},
         true,
         false},
        {"signature not base64 of 64 bytes",
         [](Rig& r, update::Endpoint&) { r.backend.route("GET", kSig, FakeReply::text("c2lnbmF0dXJl")); },
         {false, std::nullopt, update::kSignatureFailed},
         true,
         false},
        {"no key built in",
         [](Rig&, update::Endpoint& e) { e.public_key.clear(); },
         {false, std::nullopt, update::kSignatureFailed},
         false,
         false},
        {"temporary folder not writable",
         [](Rig& r, update::Endpoint&) {
             // TMPDIR names an ordinary file, so no folder can be created below it. Unlike
             // removing write permission, this also fails when the tests run as root.
             write_file(r.t / "blocker", "x");
             r.env.set("TMPDIR", (r.t / "blocker").string());
         },
         {false, std::nullopt, update::kWriteFailed},
         true,
         false},
        {"cancelled prompt",
         [](Rig& r, update::Endpoint&) { r.env.set("FAKE_PKEXEC_EXIT", "126"); },
         {false, std::nullopt, update::kCancelled},
         true,
         true},
        {"not authorised",
         [](Rig& r, update::Endpoint&) { r.env.set("FAKE_PKEXEC_EXIT", "127"); },
         {false, std::nullopt, update::kCancelled},
         true,
         true},
        {"pacman exit 1",
         [](Rig& r, update::Endpoint&) { r.env.set("FAKE_PKEXEC_EXIT", "1"); },
         {false, std::nullopt, "Install failed (pacman exit 1)."},
         true,
         true},
        {"ended by a signal",
         [](Rig& r, update::Endpoint&) { r.env.set("FAKE_PKEXEC_EXIT", "signal"); },
         {false, std::nullopt, "Install failed (pacman exit -1)."},
         true,
         true},
        {"pkexec missing",
         [](Rig& r, update::Endpoint&) {
             // Both steps are needed: removing the fake alone would let a pkexec in the system
             // folders be found. The fake pacman still works with this short PATH, as it names its
             // shell by full path and uses only shell built-ins.
             fs::remove(r.bin / "pkexec");
             r.env.set("PATH", r.bin.string());  // pacman alone, and no system pkexec either
         },
         {false, std::nullopt, update::kPkexecMissing},
         true,
         false},
    };
    for (const auto& c : cases) {
        // A new Rig for each case keeps the request list, the script logs and the temporary folder
        // from carrying over to the next one.
        Rig r;
        update::Endpoint e = r.endpoint();
        // Runs after the working setting is complete, so a route or variable set here replaces the
        // Rig's own value.
        c.setup(r, e);
        expect_out(update::linux_pkg_update(e), c.want, c.name);
        auto t = r.targets();
        // `find` compares each std::string with the C string by content, not by address.
        EXPECT_EQ(std::find(t.begin(), t.end(), kPackage) != t.end(), c.downloads) << c.name;
        EXPECT_EQ(!r.pkexec_args().empty(), c.pkexec_runs) << c.name;
        if (c.pkexec_runs) EXPECT_EQ(read_file(r.logs / "package.copy"), r.package) << c.name;
        // Checked after failures too: whichever step stopped the run, the package and its folder
        // must be gone.
        EXPECT_TRUE(fs::is_empty(r.tmp)) << c.name << ": nothing is left in the temporary folder";
    }
}

TEST(SelfUpdate, DownloadOf404CarriesTheClientsDescription) {
    Rig r;
    // The reply has a body of its own, but the expected error is built from the status and the
    // address, so the server's text does not reach the user.
    r.backend.route("GET", kPackage, FakeReply::text("no such release", 404));
    auto out = update::linux_pkg_update(r.endpoint());
    EXPECT_FALSE(out.updated);
    // The address is the TLS server's, as that is the one the client asked; the backend's port
    // behind it must not appear.
    EXPECT_EQ(out.error,
              std::string(update::kDownloadFailedPrefix) + "HTTP status 404 for url (" + r.tls.url(kPackage) + ")");
    EXPECT_TRUE(r.pkexec_args().empty());
}

TEST(SelfUpdate, DownloadNeverFollowsPlainHttp) {
    Rig r;
    FakeHttpServer plain;
    // This server would hand out the very package that the signature matches. If the redirect were
    // followed the update would succeed, so only refusing the scheme can make the test pass.
    plain.set_default(FakeReply::text(r.package));
    r.backend.route("GET", kPackage, FakeReply::redirect(plain.url("/pkg")));
    auto out = update::linux_pkg_update(r.endpoint());
    ASSERT_TRUE(out.error.has_value());
    // Only the start is compared; the client's wording after the prefix is left open.
    EXPECT_EQ(out.error->rfind(update::kDownloadFailedPrefix, 0), 0u) << *out.error;
    // Refusing the reply would not be enough: no request may reach the plain server at all.
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_TRUE(r.pkexec_args().empty());
}

TEST(SelfUpdate, KeyAsDerSubjectPublicKeyInfo) {
    SigningKey k;
    std::string raw = util::b64_decode(k.public_b64());
    // The length 12 is given because the last byte of the prefix is zero. Built from the pointer
    // alone, the string would end before it and hold 11 bytes.
    std::string der = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) + raw;
    // The same key is accepted in both forms, with the prefix and as the bare 32 bytes. The checks
    // below change one thing each: one letter of the message, then the key, where an empty one
    // makes every signature invalid.
    EXPECT_TRUE(update::signature_valid("abc", k.sign_b64("abc"), util::b64_encode(der)));
    EXPECT_TRUE(update::signature_valid("abc", k.sign_b64("abc"), k.public_b64()));
    EXPECT_FALSE(update::signature_valid("abd", k.sign_b64("abc"), k.public_b64()));
    EXPECT_FALSE(update::signature_valid("abc", k.sign_b64("abc"), ""));
}

TEST(CheckSelfUpdate, Answers) {
    struct Case {
        const char* name;
        std::function<void(Rig&, update::Endpoint&)> setup;
        bool available;
    };
    const Case cases[] = {
        {"newer release", [](Rig&, update::Endpoint&) {}, true},
        {"not installed", [](Rig& r, update::Endpoint&) { r.env.set("FAKE_PACMAN_Q", "1"); }, false},
        {"nothing newer",
         [](Rig& r, update::Endpoint&) {
             r.backend.route("GET", kLatest, FakeReply::json(R"({"version":"0.2.7.0"})"));
         },
         false},
        {"unreachable",
         [](Rig&, update::Endpoint& e) {
             e.release_base = "https://127.0.0.1:" + std::to_string(testing_support::closed_port());
         },
         false},
    };
    for (const auto& c : cases) {
        Rig r;
        update::Endpoint e = r.endpoint();
        c.setup(r, e);
        auto got = update::check_self_update(e);
        EXPECT_EQ(got.available, c.available) << c.name;
        // The version and the `via` text are filled in only when an update is available; in the
        // other cases both stay empty, whatever the reason was.
        EXPECT_EQ(got.version, c.available ? std::optional<std::string>("0.3.0") : std::nullopt) << c.name;
        EXPECT_EQ(got.via, c.available ? std::optional<std::string>("pacman") : std::nullopt) << c.name;
        auto t = r.targets();
        EXPECT_EQ(std::find(t.begin(), t.end(), kPackage), t.end()) << c.name << ": a check downloads nothing";
    }
}

TEST(Commands, NotAPacmanInstallThroughTheDriver) {
    TempDir t;
    // Only the shell's built-in `exit` is used, so the script runs although PATH holds nothing but
    // its own folder.
    install_script(t / "bin/pacman", "#!/bin/sh\nexit 1\n");
    std::map<std::string, std::string> env{{"PATH", (t / "bin").string()}, {"HOME", t.path().string()}};
    auto self = run_program({testing_support::qv_invoke_path().string(), "self_update"}, env);
    // A refused update is an answer, not a failure of the program: the exit status is 0 and the
    // reason is in the JSON.
    ASSERT_EQ(self.status, 0) << self.err;
    // Compared as exact text, which fixes the order of the fields, `null` for the absent version
    // and the single newline at the end.
    EXPECT_EQ(self.out, std::string(R"({"updated":false,"version":null,"error":")") + update::kNotPacman + "\"}\n");
    auto check = run_program({testing_support::qv_invoke_path().string(), "check_self_update"}, env);
    ASSERT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, "{\"available\":false,\"version\":null,\"via\":null}\n");
}

}  // namespace
