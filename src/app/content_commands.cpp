// The content commands with the windowed rebuild handed in: content sits below install and cannot call it.
#include "app/content_commands.hpp"

#include <filesystem>

#include "install/windowed.hpp"

namespace app {
namespace {

// Every caller ignores the rebuild's result: its own log lines tell how it went.
void rebuild_windowed(const std::filesystem::path& game_dir) { (void)install::rebuild_windowed_exe(game_dir); }

}  // namespace

content::SyncOut sync_cmd(util::AppHandle& handle, const std::string& host) {
    return content::sync_cmd(handle, host, rebuild_windowed);
}

content::VerifyReport verify_install_cmd(const std::string& host, bool full) {
    return content::verify_install_cmd(host, full, rebuild_windowed);
}

content::RepairOut repair_required_cmd() { return content::repair_required_cmd(rebuild_windowed); }

}  // namespace app
