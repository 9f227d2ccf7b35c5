// The launcher's JSON readers against a plain library parse of the same bytes: a large valid manifest, and a
// gateway reply of many empty objects (the shape that made a rescanning reader quadratic).
//
// Environment: QV_BENCH_ENTRIES (manifest entries, default 100000), QV_BENCH_OBJECTS (empty objects in the
// reply, default 300000).
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "bench_common.hpp"
#include "content/manifest.hpp"
#include "gw/request.hpp"
#include "util/json.hpp"

namespace {

using bench::env_size;
using bench::seconds;

double best_of(int n, const std::function<void()>& f) {
    double best = 1e300;
    for (int i = 0; i < n; ++i) best = std::min(best, seconds(f));
    return best;
}

// About 300 bytes per entry: a long path, the digest and the size, as a manifest of the whole game has.
std::string manifest_of(std::size_t entries) {
    std::string text = R"({"v":1,"files":[)";
    char digest[65];
    for (std::size_t i = 0; i < entries; ++i) {
        std::snprintf(digest, sizeof digest, "%064zx", i * 2654435761U);
        if (i != 0) text += ',';
        text +=
            R"({"path":"Data/Textures/World/Region_)" + std::to_string(i % 97) + "/Zone_" + std::to_string(i % 13) +
            "/tile_" + std::to_string(i) +
            R"(_albedo_normal_roughness_metallic_ambient_occlusion_height_variant_a_streamed_lod0_highres_mip_chain_full_quality_archive_set_001_of_the_base_game.dds","sha256":")" +
            digest + R"(","size":)" + std::to_string(4096 + i * 31) + "}";
    }
    text += R"(],"required":[{"path":"OrvaneMP.exe","sha256":null,"size":null}],"required_dirs":["Data"]})";
    return text;
}

std::string empty_objects(std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += i != 0 ? ",{}" : "{}";
    return text + "]";
}

void report(const char* what, std::size_t bytes, double plain, double ours, double goal) {
    double ratio = ours / plain;
    std::printf("%-44s %6.1f MB  plain %8.1f ms  ours %8.1f ms  ratio %.2f (goal <= %.1f: %s)\n", what,
                static_cast<double>(bytes) / 1e6, plain * 1e3, ours * 1e3, ratio, goal,
                ratio <= goal ? "met" : "MISSED");
}

}  // namespace

int main() {
    const std::string manifest = manifest_of(env_size("QV_BENCH_ENTRIES", 100000));
    const std::string reply = empty_objects(env_size("QV_BENCH_OBJECTS", 300000));
    bool ok = true;

    double plain = best_of(5, [&] { util::Json v = util::Json::parse(manifest); });
    double ours = best_of(5, [&] {
        auto m = content::parse_manifest(manifest);
        if (!m) std::fprintf(stderr, "manifest refused: %s\n", m.error().c_str());
    });
    report("manifest (parse and read every entry)", manifest.size(), plain, ours, 3.0);
    ok = ok && ours <= 3.0 * plain;

    plain = best_of(5, [&] { util::Json v = util::Json::parse(reply); });
    ours = best_of(5, [&] {
        if (!gw::parse_json_reply(reply)) std::fprintf(stderr, "reply refused\n");
    });
    report("gateway reply of empty objects", reply.size(), plain, ours, 3.0);
    ok = ok && ours <= 3.0 * plain;
    return ok ? 0 : 1;
}
