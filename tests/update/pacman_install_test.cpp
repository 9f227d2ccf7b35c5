// The self-update end to end with the real pacman and packages the real makepkg built, while another program of
// the player tries to put its own package in place of the checked one during the password prompt.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"
#include "update/release_signing.hpp"
#include "update/update.hpp"
#include "util/env.hpp"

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
using update_testing::install_script;
using update_testing::SigningKey;

constexpr const char* kLatest = "/rel/releases/latest/download/latest.json";
constexpr const char* kPackage =
    "/rel/releases/download/v0.3.0/quellmoor-vantor-launcher-bin-0.3.0-1-x86_64.pkg.tar.zst";
const std::string kSig = std::string(kPackage) + ".sig";
constexpr const char* kSignatureFailed = "Update signature check failed.";

// The program each package installs says whose it is, so the installed file tells which package pacman read.
std::string program_text(const std::string& whose) { return "#!/bin/sh\necho '" + whose + "'\n"; }
const std::string kSignedProgram = program_text("quellmoor vantor 0.3.0, as released");
const std::string kOtherProgram = program_text("another program's launcher");
const std::string kOlderProgram = program_text("quellmoor vantor 0.2.6, as released");

// A makepkg set-up of the test's own, so the machine's makepkg.conf (compression, stripping, signing) plays no part.
constexpr const char* kMakepkgConf = R"(CARCH="x86_64"
CHOST="x86_64-pc-linux-gnu"
BUILDENV=(!distcc !color !ccache !check !sign)
OPTIONS=(!strip !docs !libtool !staticlibs emptydirs !zipman !purge !debug !lto)
INTEGRITY_CHECK=(sha256)
PKGEXT='.pkg.tar.zst'
SRCEXT='.src.tar.gz'
COMPRESSZST=(zstd -c -z -q -)
)";

// The launcher's package at `version` as makepkg builds it, installing `program` as the launcher. makepkg refuses
// to run as root: then it runs as nobody, in a folder of nobody's.
std::string makepkg(const fs::path& dir, const std::string& version, const std::string& program) {
    write_file(dir / "makepkg.conf", kMakepkgConf);
    write_file(dir / "launcher", program);
    write_file(dir / "PKGBUILD", "pkgname=quellmoor-vantor-launcher-bin\npkgver=" + version +
                                     "\npkgrel=1\npkgdesc='Quellmoor Vantor'\narch=(x86_64)\nlicense=(custom)\n"
                                     "package() {\n"
                                     "    install -Dm755 \"$startdir/launcher\" \"$pkgdir/usr/bin/quellmoor-vantor\"\n"
                                     "}\n");
    std::vector<std::string> argv;
    if (::geteuid() == 0) {
        auto chown = run_program({"chown", "-R", "65534:65534", dir.string()});
        EXPECT_EQ(chown.status, 0) << chown.err;
        argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    argv.insert(argv.end(), {"env", "-C", dir.string(), "makepkg", "--config", (dir / "makepkg.conf").string(),
                             "--nodeps", "--noconfirm", "--noprogressbar"});
    auto made = run_program(argv,
                            {{"HOME", dir.string()},
                             {"XDG_CONFIG_HOME", dir.string()},
                             {"PKGDEST", (dir / "out").string()},
                             {"BUILDDIR", (dir / "build").string()},
                             {"SRCDEST", dir.string()},
                             {"LOGDEST", dir.string()}},
                            120);
    EXPECT_EQ(made.status, 0) << made.out << made.err;
    const fs::path out = dir / "out" / ("quellmoor-vantor-launcher-bin-" + version + "-1-x86_64.pkg.tar.zst");
    return fs::exists(out) ? read_file(out) : std::string();
}

struct Packages {
    std::string signed_update;  // 0.3.0 as released
    std::string other;          // 0.3.0 by name and version, from another program
    std::string older;          // 0.2.6 as released
};

// Built once for the whole test program, the three side by side.
const Packages& packages() {
    static const Packages made = [] {
        TempDir t;
        // nobody must reach the build folders
        fs::permissions(t.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        auto build = [&](const char* name, const char* version, const std::string& program) {
            const fs::path dir = t / name;
            fs::create_directories(dir);
            return std::async(std::launch::async, [=] { return makepkg(dir, version, program); });
        };
        auto signed_update = build("signed", "0.3.0", kSignedProgram);
        auto other = build("other", "0.3.0", kOtherProgram);
        auto older = build("older", "0.2.6", kOlderProgram);
        return Packages{signed_update.get(), other.get(), older.get()};
    }();
    return made;
}

// The first `name` along PATH, before the test puts its stand-ins in front.
std::string program_on_path(const std::string& name) {
    const std::string path = util::env_get("PATH").value_or("/usr/bin:/bin");
    std::size_t from = 0;
    for (;;) {
        const auto colon = path.find(':', from);
        const fs::path candidate = fs::path(path.substr(from, colon - from)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        if (colon == std::string::npos) return {};
        from = colon + 1;
    }
}

// pkexec as the player's session sees it. While the password prompt is up, another program of the player tries
// to put its own package in place of the one being installed, through the path pkexec was handed and through
// every package file or memory file of the launcher's it can reach, rewriting it whole and in place. Then root's
// pacman installs from the path pkexec was handed, into a scratch root, with pacman's own default for local files
// (a .sig beside them optional).
constexpr const char* kPkexec = R"sh(#!/bin/sh
[ "$1" = pacman ] || exit 90
log="$FAKE_LOG_DIR/rewrites"
echo "handed $4 -> $(readlink -f "$4")" >> "$log"
# The handed path as this shell's, not each tool's own (dd puts its input on its standard input).
handed=$4
case $handed in /proc/self/*) handed=/proc/$$/${handed#/proc/self/} ;; esac
for target in "$handed" /proc/$PPID/fd/*; do
    if [ "$target" != "$handed" ]; then
        case "$(readlink "$target")" in
            /memfd:quellmoor-vantor*|"$TMPDIR"/*) ;;
            *) continue ;;
        esac
    fi
    [ -f "$target" ] || continue
    if cat "$OTHER_PACKAGE" 2>/dev/null > "$target"; then
        echo "rewrote $target" >> "$log"
    else
        echo "refused $target" >> "$log"
    fi
    if dd if="$OTHER_PACKAGE" of="$target" conv=notrunc status=none 2>/dev/null; then
        echo "rewrote in place $target" >> "$log"
    else
        echo "refused in place $target" >> "$log"
    fi
done
shift
fake=""
[ "$(id -u)" = 0 ] || fake=fakeroot
$fake "$REAL_PACMAN" "$@" --root "$SCRATCH/root" --dbpath "$SCRATCH/db" --config "$SCRATCH/pacman.conf" \
    --cachedir "$SCRATCH/cache" --hookdir "$SCRATCH/hooks" --gpgdir "$SCRATCH/gpg" --logfile "$SCRATCH/pacman.log" \
    --noprogressbar > "$FAKE_LOG_DIR/pacman.out" 2>&1
status=$?
echo "pacman exit $status" >> "$log"
exit $status
)sh";

constexpr const char* kPacmanConf = R"([options]
Architecture = x86_64
SigLevel = Required DatabaseOptional
LocalFileSigLevel = Optional
)";

struct Rig {
    TempDir t;
    EnvGuard env;
    FakeHttpServer backend;
    TlsServer tls{backend.port(), test_pki().server_cert, test_pki().server_key};
    SigningKey key;
    fs::path bin = t / "bin";
    fs::path logs = t / "logs";
    fs::path tmp = t / "tmp";
    fs::path scratch = t / "scratch";

    Rig() {
        const std::string real_pacman = program_on_path("pacman");
        EXPECT_FALSE(real_pacman.empty()) << "pacman is not installed (tools/install-deps.sh test installs it)";
        // "pacman -Q" asks the system's database, which knows no launcher package here.
        install_script(bin / "pacman", "#!/bin/sh\nexit 0\n");
        install_script(bin / "pkexec", kPkexec);
        for (const char* dir : {"root", "db", "cache", "hooks", "gpg"}) fs::create_directories(scratch / dir);
        write_file(scratch / "pacman.conf", kPacmanConf);
        write_file(t / "other.pkg.tar.zst", packages().other);
        fs::create_directories(logs);
        fs::create_directories(tmp);
        env.set("PATH", bin.string() + ":" + util::env_get("PATH").value_or("/usr/bin:/bin"));
        env.set("TMPDIR", tmp.string());
        env.set("FAKE_LOG_DIR", logs.string());
        env.set("REAL_PACMAN", real_pacman);
        env.set("SCRATCH", scratch.string());
        env.set("OTHER_PACKAGE", (t / "other.pkg.tar.zst").string());
        backend.route("GET", kLatest, FakeReply::json(R"({"version":"v0.3.0"})"));
    }
    void serve(const std::string& package, const std::string& signed_bytes) {
        backend.route("GET", kPackage, FakeReply::text(package, 200, "application/octet-stream"));
        backend.route("GET", kSig, FakeReply::text(key.sign_b64(signed_bytes)));
    }
    [[nodiscard]] update::Endpoint endpoint() const {
        update::Endpoint e;
        e.release_base = tls.url("/rel");
        e.public_key = key.public_b64();
        e.test_ca_file = test_pki().ca_cert.string();
        return e;
    }
    [[nodiscard]] std::string log() const {
        return fs::exists(logs / "rewrites") ? read_file(logs / "rewrites") : std::string();
    }
    // The launcher program in the scratch root; none when pacman installed nothing.
    [[nodiscard]] std::optional<std::string> installed() const {
        const fs::path program = scratch / "root/usr/bin/quellmoor-vantor";
        return fs::exists(program) ? std::optional<std::string>(read_file(program)) : std::nullopt;
    }
};

TEST(PacmanInstall, PackagesBuilt) {
    for (const std::string* p : {&packages().signed_update, &packages().other, &packages().older}) {
        EXPECT_FALSE(p->empty()) << "makepkg is not installed (tools/install-deps.sh test installs it)";
    }
}

// Whatever the other program does between the check and the install, pacman installs the bytes that were checked.
TEST(PacmanInstall, InstallsTheCheckedBytesWhileAnotherProgramRewritesThem) {
    Rig r;
    r.serve(packages().signed_update, packages().signed_update);
    const update::SelfUpdateOut out = update::linux_pkg_update(r.endpoint());
    const std::string log = r.log();
    EXPECT_TRUE(out.updated) << out.error.value_or("") << "\n" << log;
    EXPECT_EQ(out.version, std::optional<std::string>("0.3.0"));
    EXPECT_EQ(out.error, std::nullopt);
    EXPECT_EQ(r.installed(), std::optional<std::string>(kSignedProgram)) << log;
    EXPECT_TRUE(fs::exists(r.scratch / "db/local/quellmoor-vantor-launcher-bin-0.3.0-1/desc")) << log;
    // The other program did try, and was refused every time.
    EXPECT_NE(log.find("refused "), std::string::npos) << log;
    EXPECT_NE(log.find("refused in place "), std::string::npos) << log;
    EXPECT_EQ(log.find("rewrote"), std::string::npos) << log;
    EXPECT_NE(log.find("pacman exit 0"), std::string::npos) << log;
    EXPECT_TRUE(fs::is_empty(r.tmp)) << "nothing of the package is left in the temporary folder";
}

// Bytes that are not the signed release never reach pacman.
TEST(PacmanInstall, RefusedPackagesNeverReachPacman) {
    std::string changed_byte = packages().signed_update;
    changed_byte[changed_byte.size() / 2] = static_cast<char>(changed_byte[changed_byte.size() / 2] ^ 0x01);
    struct Case {
        const char* name;
        std::string served;
        std::string signed_bytes;
    };
    const Case cases[] = {
        {"one byte changed", changed_byte, packages().signed_update},
        {"another package of the same name and version", packages().other, packages().signed_update},
        {"a signed older release served as the new one", packages().older, packages().older},
    };
    for (const Case& c : cases) {
        Rig r;
        r.serve(c.served, c.signed_bytes);
        const update::SelfUpdateOut out = update::linux_pkg_update(r.endpoint());
        EXPECT_FALSE(out.updated) << c.name;
        EXPECT_EQ(out.version, std::nullopt) << c.name;
        EXPECT_EQ(out.error, std::optional<std::string>(kSignatureFailed)) << c.name;
        EXPECT_EQ(r.log(), "") << c.name << ": pkexec was never started";
        EXPECT_EQ(r.installed(), std::nullopt) << c.name;
        EXPECT_TRUE(fs::is_empty(r.tmp)) << c.name;
    }
}

}  // namespace
