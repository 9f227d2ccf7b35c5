// Self-update through the distribution's package manager.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/app_handle.hpp"
#include "util/json.hpp"

namespace update {

struct SelfUpdateCheck {
    bool available = false;
    std::optional<std::string> version;
    std::optional<std::string> via;
};
void to_json(util::OJson& j, const SelfUpdateCheck& r);

struct SelfUpdateOut {
    bool updated = false;
    std::optional<std::string> version;
    std::optional<std::string> error;
};
void to_json(util::OJson& j, const SelfUpdateOut& r);

inline constexpr const char* kUpdateTaskFailed = "update task failed";
inline constexpr const char* kPackageName = "quellmoor-vantor-launcher-bin";
inline constexpr const char* kVia = "pacman";
inline constexpr const char* kNotPacman = "Not a pacman install \u2014 update with your package manager.";
inline constexpr const char* kUnreachable = "Couldn't reach the update server.";
inline constexpr const char* kDownloadFailedPrefix = "Download failed: ";
inline constexpr const char* kDownloadFailed = "Download failed.";
inline constexpr const char* kDownloadRedirectRefused =
    "Download failed: the update server redirected to an address that isn't allowed.";
inline constexpr const char* kSignatureFailed = "Update signature check failed.";
inline constexpr const char* kWriteFailed = "Couldn't write the package to disk.";
inline constexpr const char* kPkexecMissing = "pkexec not found \u2014 install polkit, or update via the AUR.";
inline constexpr const char* kCancelled = "Update cancelled \u2014 authorization was dismissed.";

// Where releases come from and how they are checked; the commands use the build settings.
struct Endpoint {
    std::string release_base;  // the releases live below it
    std::string public_key;    // base64 of the Ed25519 key (32 raw bytes, or its DER SubjectPublicKeyInfo)
#ifdef QV_TESTING
    std::string test_ca_file;  // tests only: the CA that the local TLS server's certificate comes from
#endif
};
Endpoint default_endpoint();

// "pacman -Q quellmoor-vantor-launcher-bin" exits with 0.
bool pacman_pkg_installed();
// The "version" of the newest release's latest.json (leading "v"s removed), over verified HTTPS only.
std::optional<std::string> fetch_latest_version(const Endpoint& endpoint);
std::optional<std::string> fetch_latest_version();
// Dot-separated numeric comparison: true when a is higher than b.
bool version_gt(std::string_view a, std::string_view b);

// The release's package file and its detached signature, both below the release base.
std::string package_url(std::string_view release_base, std::string_view version);
// The release number of every published package: the "-1-" of its file name.
inline constexpr const char* kPackageRelease = "1";
// Whether the package's own metadata (.PKGINFO in the archive, which pacman installs from) names the launcher's
// package at `version`: "pkgname = quellmoor-vantor-launcher-bin" and "pkgver = {version}-1". A signed package
// of another version served under this version's name fails here.
bool package_matches(std::string_view package, std::string_view version);
// Whether `signature_b64` is a valid Ed25519 signature of `bytes` under `public_key_b64`.
bool signature_valid(std::string_view bytes, std::string_view signature_b64, std::string_view public_key_b64);

SelfUpdateCheck check_self_update(const Endpoint& endpoint);
SelfUpdateOut linux_pkg_update(const Endpoint& endpoint);
SelfUpdateOut linux_pkg_update();

SelfUpdateCheck check_self_update_cmd(util::AppHandle& handle);
SelfUpdateOut self_update_cmd(util::AppHandle& handle);

}  // namespace update
