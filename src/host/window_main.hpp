// Window mode: the GTK application with the web view.
#pragma once

#include <string>
#include <vector>

namespace host {

// Runs the window until it closes; answers the exit status. Main thread only.
int window_main(const std::vector<std::string>& args);

}  // namespace host
