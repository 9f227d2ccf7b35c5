// The dispatcher's rejection texts and argument readers, through the real command table.
#include <glib.h>
#include <gtest/gtest.h>

#include <set>

#include "app/recording_handle.hpp"
#include "lib/registry.hpp"

namespace {

// Turns the callback-style lib::dispatch into a plain call that returns the Answer, so the tests
// can compare it directly. The callback may fire inside dispatch itself or later from the main
// loop; either way it stores the answer, sets done and quits the loop.
lib::Answer dispatch_wait(const std::string& name, const util::Json& args) {
    app::RecordingHandle handle;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    lib::Answer out;
    bool done = false;
    lib::dispatch(name, args, handle, [&](lib::Answer a) {
        out = std::move(a);
        done = true;
        g_main_loop_quit(loop);
    });
    // An answer given inside dispatch has already called g_main_loop_quit, but g_main_loop_run
    // marks the loop as running again, so entering it now would lose that quit and wait out the
    // timer.
    if (!done) {
        // Bounded: a job that never answers fails the test instead of hanging it.
        guint t = g_timeout_add_seconds(30, [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        }, loop);
        g_main_loop_run(loop);
        // A timer that fired has removed itself, so its id is removed only when the answer came
        // first. Left attached, it would later run with a pointer to an unreferenced loop.
        if (done) g_source_remove(t);
    }
    g_main_loop_unref(loop);
    EXPECT_TRUE(done) << name << " never answered";
    return out;
}

TEST(Dispatch, TableHasAllCommandsOnce) {
    const auto& t = lib::commands();
    // Both counts are pinned: adding a command means raising 72, and the 8 below as well if it
    // runs as Sync.
    EXPECT_EQ(t.size(), 72u);
    std::set<std::string_view> names;
    int sync = 0;
    for (const auto& c : t) {
        EXPECT_TRUE(names.insert(c.name).second) << "duplicate " << c.name;
        if (c.run == lib::Run::Sync) ++sync;
    }
    EXPECT_EQ(sync, 8);
}

struct Case {
    const char* name;
    const char* args;
    bool resolved;
    const char* text;  // the exact rejection, or "" to check only that it was accepted
};

TEST(Dispatch, RejectionsAndAcceptedTypes) {
    // Type and range fail differently: 1.5 is the wrong type for an i64, while -2 is an integer
    // outside u32, hence "invalid value". A null host counts as mistyped, not missing. An array
    // given for settings is read by position, so its first element, 1, is what gets reported.
    const Case cases[] = {
        {"news", R"({"host":"x"})", false, "Command news not found"},
        {"Load", "{}", false, "Command Load not found"},
        {"status", "{}", false, "invalid args `host` for command `status`: command status missing required key host"},
        {"character_delete", R"({"host":"h","token":"t","nation":1.5})", false,
         "invalid args `nation` for command `character_delete`: invalid type: floating point `1.5`, expected i64"},
        {"invite_send", R"({"host":"h","token":"t","to":"a","room":"r","size":-2})", false,
         "invalid args `size` for command `invite_send`: invalid value: integer `-2`, expected u32"},
        {"friend_favorite", R"({"host":"h","token":"t","who":"w","on":"true"})", false,
         "invalid args `on` for command `friend_favorite`: invalid type: string \"true\", expected a boolean"},
        {"characters_skills", R"({"host":"h","token":"t","nation":1,"keldingIds":[1,2]})", false,
         "invalid args `keldingIds` for command `characters_skills`: invalid type: sequence, expected a string"},
        {"status", R"({"host":null})", false,
         "invalid args `host` for command `status`: invalid type: null, expected a string"},
        {"save", R"({"settings":{"host":"a","room":"b","fullscreen":true,"width":1,"height":2}})", false,
         "invalid args `settings` for command `save`: missing field `queue`"},
        {"save", R"({"settings":[1,2,3,4,5]})", false,
         "invalid args `settings` for command `save`: invalid type: integer `1`, expected a string"},
    };
    for (const Case& c : cases) {
        lib::Answer a = dispatch_wait(c.name, util::Json::parse(c.args));
        EXPECT_EQ(a.resolved, c.resolved) << c.name << " " << c.args;
        if (*c.text) {
            EXPECT_EQ(a.text, c.text) << c.name << " " << c.args;
        }
    }
}

}  // namespace
