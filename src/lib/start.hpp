// Process start-up: the log header, the renderer variable, and the choice between headless and window mode.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "content/content.hpp"

namespace lib {

inline constexpr const char* kSyncFlag = "--sync";
inline constexpr const char* kDmabufVar = "WEBKIT_DISABLE_DMABUF_RENDERER";

// "==== launcher start v0.2.7 os=linux ====": the first line of every run's log.
std::string start_log_text();

// The value to set the renderer variable to, given its current value; none keeps what is there
// (a variable that is present keeps its value, even an empty one).
std::optional<std::string> dmabuf_override(const std::optional<std::string>& current);

// Window mode, supplied by the host layer; answers the exit status.
using WindowMain = std::function<int(const std::vector<std::string>& args)>;

// Index of the first exact "--sync", if any.
std::optional<std::size_t> find_sync_flag(const std::vector<std::string>& args);
// The host that follows "--sync" when it is not empty and does not begin with "-".
std::optional<std::string> sync_host_arg(const std::vector<std::string>& args, std::size_t flag_index);

// The headless host: the argument after "--sync", else the saved settings' host when not empty, else the
// built-in default.
std::string choose_sync_host(const std::vector<std::string>& args, std::size_t flag_index,
                             const std::optional<std::string>& saved_host);

// The headless mode's exit status for a sync record: 0 when everything listed is in place, 1 when the run
// failed (`ok` false or an error), 2 when some files failed and others were written.
int sync_exit_status(const content::SyncOut& out);

// The headless sync mode; answers the exit status.
int run_headless_sync(const std::vector<std::string>& args, std::size_t flag_index);

// Everything from the first log line on; answers the process's exit status. With a window it does not return:
// the process ends with `window_main`'s status (end_process).
int run(int argc, char** argv, const WindowMain& window_main);

}  // namespace lib
