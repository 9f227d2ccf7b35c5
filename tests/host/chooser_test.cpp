// The folder chooser is one dialog per question: made when the page asks, gone with its answer, so a player who
// opens it again and again is not left with a hidden dialog (and the folders it watches) for each time.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "desktop.hpp"
#include "scenario.hpp"

namespace {

using hosttest::Desktop;
using hosttest::Session;

// The toolkit's folder chooser dialogs that exist, shown or hidden; with `shown`, one that is on the screen.
int chooser_dialogs(GtkWidget** shown = nullptr) {
    int n = 0;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
        if (!GTK_IS_FILE_CHOOSER_DIALOG(l->data)) continue;
        ++n;
        if (shown != nullptr && gtk_widget_get_visible(GTK_WIDGET(l->data)) != FALSE) *shown = GTK_WIDGET(l->data);
    }
    g_list_free(all);
    return n;
}

TEST(HostChooser, EachQuestionHasOneDialogGoneWithItsAnswer) {
    Desktop desktop(1920, 1080, false);
    hosttest::expect_scenario_passes(desktop, "Chooser");
}

TEST(HostScenario, DISABLED_Chooser) {
    hosttest::TestHandle handle({"test_host"});
    Session s(handle, hosttest::scenario_window(hosttest::scenario_dir()));
    ASSERT_TRUE(s.ready());
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("question " + std::to_string(round));
        auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
        auto future = answer->get_future();
        // The program's own chooser, asked from a worker as the page's commands ask it; detached, so a chooser
        // that never answers fails the case instead of holding its end.
        std::thread([answer, &handle] { answer->set_value(handle.host::HostHandle::choose_folder()); }).detach();
        GtkWidget* dialog = nullptr;
        ASSERT_TRUE(Session::spin_until([&] { return chooser_dialogs(&dialog) > 0 && dialog != nullptr; }, 20000))
            << "no chooser came up";
        EXPECT_EQ(chooser_dialogs(), 1) << "an earlier question's dialog is still there";
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        ASSERT_TRUE(Session::spin_until(
            [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000))
            << "the chooser never answered";
        EXPECT_FALSE(future.get().has_value());
        Session::spin_until([] { return chooser_dialogs() == 0; }, 5000);
        EXPECT_EQ(chooser_dialogs(), 0) << "the dialog outlived its answer";
    }
}

}  // namespace
