// qv-invoke end to end: answers on standard output, rejections and host operations on standard error.
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

using testing_support::EnvGuard;
using testing_support::TempDir;

// Runs qv-invoke as a child process with HOME pointing at a temporary directory, then checks its
// exit status and output streams. Status 0 goes with an answer on standard output, 1 with a
// command or argument that is rejected, and 2 with a command line that can't be used at all.
class Invoke : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared so that the directories of whoever runs the tests don't reach the child, which
        // leaves HOME to decide.
        for (const char* v : {"LOCALAPPDATA", "APPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) env_.set(v, std::nullopt);
        env_.set("HOME", home_.path().string());
    }
    static testing_support::RunResult invoke(std::vector<std::string> args) {
        // The list is a copy, so the case loop below still finds the command name at c.args[0]. An
        // empty list runs the program with no arguments.
        args.insert(args.begin(), testing_support::qv_invoke_path().string());
        return testing_support::run_program(args, {}, 60);
    }

    TempDir home_;
    EnvGuard env_;
};

TEST_F(Invoke, UnknownCommandIsNotFound) {
    auto r = invoke({"news", R"({"host":"x"})"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Command news not found\n");
    auto upper = invoke({"Load", "{}"});
    EXPECT_EQ(upper.status, 1);
    EXPECT_EQ(upper.err, "Command Load not found\n");
}

TEST_F(Invoke, MissingAndMistypedArgumentsAreRejected) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The second case leaves out the JSON argument and gets the same text as {}, so absent
    // arguments count as an empty object.
    const Case cases[] = {
        {{"status", "{}"}, "invalid args `host` for command `status`: command status missing required key host\n"},
        {{"status"}, "invalid args `host` for command `status`: command status missing required key host\n"},
        {{"character_delete", R"({"host":"h","token":"t","nation":1.5})"},
         "invalid args `nation` for command `character_delete`: invalid type: floating point `1.5`, expected i64\n"},
        {{"invite_send", R"({"host":"h","token":"t","to":"a","room":"r","size":-2})"},
         "invalid args `size` for command `invite_send`: invalid value: integer `-2`, expected u32\n"},
        {{"friend_favorite", R"({"host":"h","token":"t","who":"w","on":"true"})"},
         "invalid args `on` for command `friend_favorite`: invalid type: string \"true\", expected a boolean\n"},
        {{"characters_skills", R"({"host":"h","token":"t","nation":1,"keldingIds":[1]})"},
         "invalid args `keldingIds` for command `characters_skills`: invalid type: sequence, expected a string\n"},
        {{"save", R"({"settings":{"host":"a","room":"b","fullscreen":true,"width":1,"height":2}})"},
         "invalid args `settings` for command `save`: missing field `queue`\n"},
    };
    for (const Case& c : cases) {
        auto r = invoke(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
}

TEST_F(Invoke, HostOperationIsRecordedOnStandardError) {
    auto r = invoke({"os_notify", R"({"title":"Match found","body":"Ready?"})"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "null\n");
    // Searched for rather than compared whole, so other lines on standard error are tolerated. The
    // operation's arguments appear as a JSON array, title before body.
    EXPECT_NE(r.err.find("host notify [\"Match found\",\"Ready?\"]\n"), std::string::npos) << r.err;
}

TEST_F(Invoke, UsageAndUnreadableArguments) {
    auto none = invoke({});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("usage: qv-invoke COMMAND [JSON-ARGS]"), std::string::npos);
    auto bad = invoke({"status", "{not json"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("not JSON"), std::string::npos) << bad.err;
    // With {} alone, status exits 1 for its missing host, so the 2 here shows that the surplus
    // argument is refused first.
    auto extra = invoke({"status", "{}", "more"});
    EXPECT_EQ(extra.status, 2);
}

}  // namespace
