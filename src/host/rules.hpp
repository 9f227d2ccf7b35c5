// The host's pure rules: window fit, asset lookup, content types, texture scope, navigation, message size, grants.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game_config/loading_image.hpp"
#include "util/fd.hpp"
#include "util/result.hpp"

namespace host {

namespace fs = std::filesystem;

// The page's origin; its local storage is keyed by it, so it never changes.
inline constexpr std::string_view kAppScheme = "qv";
inline constexpr std::string_view kAppOrigin = "qv://localhost";
// Files of the allowed texture folder.
inline constexpr std::string_view kFileScheme = "qv-file";
// The page's ground colour (the style sheet's --bg): the window and the web view show it from their first frame,
// so nothing lighter flashes up while the page is on its way.
inline constexpr std::string_view kPageGround = "#0b0910";

// ---- window fit -------------------------------------------------------------------------------------------

struct LogicalSize {
    double width = 0;
    double height = 0;
};

inline constexpr double kFitMarginW = 40;
inline constexpr double kFitMarginH = 120;
inline constexpr double kFitMinW = 800;
inline constexpr double kFitMinH = 600;
inline constexpr double kFitTolerance = 1;

// The monitor's logical size less the margins, never below the lower bounds.
LogicalSize fit_target(double monitor_w_px, double monitor_h_px, double scale);
// The new logical size when the window is more than one pixel too large on an axis; none to leave it alone.
std::optional<LogicalSize> fit_window(double monitor_w_px, double monitor_h_px, double scale, double outer_w_px,
                                      double outer_h_px);

struct PixelSize {
    int width = 0;
    int height = 0;
};

// The smallest size of a fitted window: the configured minimum, lowered on each axis to the fitted size, so that
// on a small monitor the next size the page or the window system asks for cannot undo the fit.
PixelSize fitted_minimum(PixelSize configured, PixelSize fitted);

// ---- the app scheme -----------------------------------------------------------------------------------------

// Percent-decoding; none for a malformed escape or a NUL byte.
std::optional<std::string> percent_decode(std::string_view s);
// The asset keys (leading "/") a request path is looked up as, in order; the page itself comes last.
std::vector<std::string> asset_candidates(std::string_view request_path);
// The content type by file name; empty when the name does not tell.
std::string_view content_type_for(std::string_view name);

// ---- the texture scheme -------------------------------------------------------------------------------------

// What the texture scheme may serve: the files below `root`, as long as the root's real path lies inside
// `within` (the game folder), so a root that is itself a link out of the game folder serves nothing.
struct TextureScope {
    fs::path root;
    fs::path within;
};
// The scope of a game folder: its game/Textures, inside the game folder.
TextureScope texture_scope(const fs::path& game_dir);

// A texture file opened for serving: the descriptor it is read from, its size and its content type.
struct TextureFile {
    util::Fd fd;
    std::uint64_t size = 0;
    std::string type;
};
// Opens the file a request path of the texture scheme names, once: the root (which may be reached through links,
// as long as it lands inside `within`) is opened first, and the file beneath it without following a link in any
// component; only a regular file is kept, and nothing on the way waits for a FIFO's other end. The request path
// names the file under the root's own name or under its real path. The failure text says why for the log; the
// page is given the same answer whatever it is.
util::Result<TextureFile> open_texture(const std::optional<TextureScope>& scope, std::string_view request_path);

// ---- navigation and links -----------------------------------------------------------------------------------

enum class Navigation { Allow, OpenOutside, Refuse };
bool is_app_uri(std::string_view uri);
// What happens to a navigation: the app origin stays in the view; an address the desktop may open goes there
// when the user clicked a link for it; everything else is refused.
Navigation navigation_verdict(std::string_view uri, bool user_click, bool new_window);

// ---- bridge messages ------------------------------------------------------------------------------------------

// The largest loading image the back-end takes: a PNG of the most pixels it decodes, stored without compression.
// A filter byte per row and the deflate and chunk framing stay well under a 64th of the pixels.
inline constexpr std::uint64_t kMaxLoadingPngBytes = game_config::kMaxDecodedBytes + game_config::kMaxDecodedBytes / 64;
// The largest message the page may send (JSON text): that image in base64, and room for the rest of the message.
// A larger one is refused unread, so a page cannot hold the main thread with more than the largest image's work.
inline constexpr std::uint64_t kMaxMessageBytes = (kMaxLoadingPngBytes + 2) / 3 * 4 + 64ULL * 1024;
std::string message_too_large_text();

// ---- grants --------------------------------------------------------------------------------------------------

std::string acl_refusal(std::string_view op);
bool window_op_granted(const std::vector<std::string>& granted, std::string_view op);

// ---- folders ---------------------------------------------------------------------------------------------------

struct WebDataDirs {
    fs::path data;
    fs::path cache;
};
// The web view's own storage, beside the data folder and not inside it: uninstalling the game data must not
// sign the player out of the page. None without a home.
std::optional<WebDataDirs> web_data_dirs();

}  // namespace host
