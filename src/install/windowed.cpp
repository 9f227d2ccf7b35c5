// Rebuild of "OrvaneMP_Windowed.exe" from "OrvaneMP.exe" and the built-in delta, refusing any other result.
#include "install/windowed.hpp"

#include "install/bspatch.hpp"
#include "util/data.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/read_bounded.hpp"
#include "util/text.hpp"
#include "util/tmp_file.hpp"

namespace install {

namespace fs = std::filesystem;

namespace {

// Rebuilds the windowed executable by patching the game executable in memory, with a digest check
// before and after. The one-argument rebuild loads the built-in delta and hands it to the overload
// that does the work. That one stops early when the target already matches, and writes only once
// the patched bytes have the expected digest.
constexpr std::string_view kBaseDiffersLog =
    "rebuild_windowed_exe: OrvaneMP.exe hash differs from the delta base \u2014 skipping";
constexpr std::string_view kMismatchLog = "rebuild_windowed_exe: reconstructed hash mismatch \u2014 NOT writing";
constexpr std::string_view kRebuiltLog =
    "rebuild_windowed_exe: reconstructed OrvaneMP_Windowed.exe from OrvaneMP.exe + delta";
constexpr std::string_view kInitPrefix = "bspatch init: ";
constexpr std::string_view kApplyPrefix = "bspatch apply: ";
constexpr std::string_view kWritePrefix = "write OrvaneMP_Windowed.exe: ";

}  // namespace

util::Result<WindowedDelta> builtin_windowed_delta() {
    auto delta = util::builtin_data(kWindowedDeltaName);
    auto digests = util::builtin_data(kWindowedDigestsName);
    if (!delta || !digests) return util::fail("the built-in delta is missing");
    // With exceptions turned off, malformed text parses to a discarded value, which the is_object
    // test below turns down.
    util::Json j = util::Json::parse(*digests, nullptr, false);
    if (!j.is_object() || !j.contains("base_sha256") || !j.contains("windowed_sha256") ||
        !j["base_sha256"].is_string() || !j["windowed_sha256"].is_string()) {
        return util::fail("the built-in delta's digests are unreadable");
    }
    // The digests are copied out because `j` ends with this function; the delta stays a view, so
    // its bytes must outlive the returned record.
    return WindowedDelta{*delta, j["base_sha256"].get<std::string>(), j["windowed_sha256"].get<std::string>()};
}

util::Result<bool> rebuild_windowed_exe(const fs::path& game_dir) {
    auto delta = builtin_windowed_delta();
    if (!delta) return util::fail(std::string(kInitPrefix) + delta.error());
    return rebuild_windowed_exe(game_dir, *delta);
}

util::Result<bool> rebuild_windowed_exe(const fs::path& game_dir, const WindowedDelta& delta) {
    const fs::path target = game_dir / util::kExeWindowed;
    // Digests are compared as exact text, so those in the data file must be written just as
    // sha256_hex writes them. A target that can't be read simply falls through to the rebuild.
    if (auto current = util::read_bounded(game_dir, util::kExeWindowed, util::kExecutableCap);
        current && *current && util::sha256_hex(**current) == delta.windowed_sha256) {
        return true;
    }
    auto read_base = util::read_bounded(game_dir, util::kExe, util::kExecutableCap);
    if (!read_base || !*read_base) return false;
    const std::string& base = **read_base;
    // BSDIFF40 adds its difference bytes to the old file's bytes, so a delta applied to another
    // base would give garbage; such a base is turned away before patching.
    if (util::sha256_hex(base) != delta.base_sha256) {
        util::log_line(kBaseDiffersLog);
        return false;
    }
    // No size is passed, so the default limit holds: 64 << 20 = 67,108,864 bytes for the new file.
    auto opened = bspatch::open(delta.delta);
    if (!opened) return util::fail(std::string(kInitPrefix) + opened.error());
    auto patched = bspatch::apply(*opened, base);
    if (!patched) return util::fail(std::string(kApplyPrefix) + patched.error());
    if (util::sha256_hex(*patched) != delta.windowed_sha256) {
        util::log_line(kMismatchLog);
        return false;
    }
    // replace_extension swaps the old ending and supplies the dot itself, so the suffix goes in
    // without its first character. Only a bare file name is built here; the folder comes from
    // `target`.
    fs::path tmp = target.filename();
    tmp.replace_extension(util::kRebuildTmp.substr(1));
    // Flushed like a state file: a power cut must not leave an empty executable that reads as present.
    if (auto written = util::write_via_tmp(target, tmp.native(), *patched, util::TmpWrite{.mode = 0666, .flush = true});
        !written) {
        return util::fail(std::string(kWritePrefix) + written.error());
    }
    util::log_line(kRebuiltLog);
    return true;
}

}  // namespace install
