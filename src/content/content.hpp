// Content commands: synchronisation, update check, verification and repair of the clone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/app_handle.hpp"
#include "util/json.hpp"

namespace content {

struct SyncOut {
    bool ok = false;
    std::uint32_t checked = 0;
    std::vector<std::string> updated;
    std::vector<std::string> failed;
    std::optional<std::string> error;
};
void to_json(util::OJson& j, const SyncOut& r);

struct UpdateCheck {
    bool ok = false;
    std::optional<std::string> launcher_version;
    std::uint32_t content_files = 0;
    std::uint64_t content_bytes = 0;
    std::optional<std::string> error;
};
void to_json(util::OJson& j, const UpdateCheck& r);

struct VerifyReport {
    bool ok = false;
    std::uint32_t checked = 0;
    std::vector<std::string> provided_bad;
    std::vector<std::string> required_missing;
    std::vector<std::string> required_corrupt;
    std::vector<std::string> dirs_missing;
    std::vector<std::string> repaired;
    std::optional<std::string> error;
    // The run asked a server and could not fetch its manifest, or the healing sync left served files unfetched:
    // the clone may lack what only the server provides (the hook libraries the game signs in through). This member
    // and the next come after all the others, so readers of the earlier ones are unaffected.
    bool fetch_failed = false;
    // The clone lacks a served file this run could not fetch: one the manifest lists that is still bad, or, with
    // no manifest, one of the list the server sent last, or a hook library. Only then does a launch go without
    // what the server provides; a clone already complete plays as it is.
    bool served_missing = false;
};
void to_json(util::OJson& j, const VerifyReport& r);

struct RepairOut {
    bool ok = false;
    std::vector<std::string> copied;
    std::vector<std::string> still_broken;
    std::optional<std::string> error;
};
void to_json(util::OJson& j, const RepairOut& r);

// The windowed rebuild, run on the game folder once a sync or a repair may have changed its files; its own
// log lines tell how it went. It belongs to install, which sits above content, so the caller hands it in.
using WindowedRebuild = std::function<void(const std::filesystem::path& game_dir)>;

// Command bodies.
SyncOut sync_cmd(util::AppHandle& handle, const std::string& host, const WindowedRebuild& rebuild);
UpdateCheck check_updates_cmd(const std::string& host);
VerifyReport verify_install_cmd(const std::string& host, bool full, const WindowedRebuild& rebuild);
RepairOut repair_required_cmd(const WindowedRebuild& rebuild);

}  // namespace content

namespace content {
// The headless run: progress lines "  {done}/{total}  {file}" on standard error.
SyncOut run_sync_console(const std::string& host, const WindowedRebuild& rebuild);
}  // namespace content
