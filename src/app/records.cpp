// JSON forms of the application records, fields in declaration order.
#include "app/app.hpp"

namespace app {

using util::opt;

// Turns the application records into JSON objects, one key per field, with the nested settings
// going through their own conversion. A field added to a record reaches the page only once it has
// a line here.
void to_json(util::OJson& j, const LoadResult& r) {
    // Drops whatever j held before, so no earlier key survives.
    j = util::OJson::object();
    j["found"] = r.found;
    j["game_dir"] = opt(r.game_dir);
    j["settings"] = r.settings;
    j["native"] = r.native;
    j["resolutions"] = r.resolutions;
    j["hd_available"] = r.hd_available;
    j["gamescope_available"] = r.gamescope_available;
    j["proton_available"] = r.proton_available;
    j["version"] = r.version;
    j["cloned"] = r.cloned;
    j["needs_clone"] = r.needs_clone;
    j["original_dir"] = opt(r.original_dir);
}

void to_json(util::OJson& j, const MenuInit& r) {
    j = util::OJson::object();
    j["found"] = r.found;
    j["game_dir"] = opt(r.game_dir);
    j["textures_dir"] = opt(r.textures_dir);
    j["host"] = r.host;
}

}  // namespace app
