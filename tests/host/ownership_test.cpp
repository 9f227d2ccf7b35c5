// The host holds what GLib, GTK and WebKit hand it in owning holders (host/gobject.hpp), never releasing by hand:
// a release written out by hand is one early return away from a leak, or from a second release.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(HostOwnership, SourcesReleaseOnlyThroughTheirHolders) {
    // A call of a release function; the holders name them as template arguments, not as calls.
    const std::regex release(
        R"(\b(g_object_unref|g_bytes_unref|g_free|g_error_free|g_variant_unref|g_strfreev|secret_password_free|)"
        R"(webkit_\w+_unref|jsc_\w+_unref|soup_\w+_unref)\s*\()");
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(fs::path(QV_SOURCE_DIR) / "src" / "host")) {
        const fs::path& p = entry.path();
        if (p.filename() == "gobject.hpp" || (p.extension() != ".cpp" && p.extension() != ".hpp")) continue;
        std::ifstream in(p);
        std::string line;
        for (int n = 1; std::getline(in, line); ++n) {
            std::smatch m;
            if (std::regex_search(line, m, release))
                found.push_back(p.filename().string() + ":" + std::to_string(n) + " " + m[1].str());
        }
    }
    std::ostringstream list;
    for (const std::string& f : found) list << "\n  " << f;
    EXPECT_TRUE(found.empty()) << "released by hand:" << list.str();
}

}  // namespace
