// Placeholder window mode until the web-view host lands.
#include "host/window_main.hpp"

#include <cstdio>

namespace host {

int window_main(const std::vector<std::string>& /*args*/) {
    std::fprintf(stderr, "running the application failed: the window host is not built yet\n");
    return 101;
}

}  // namespace host
