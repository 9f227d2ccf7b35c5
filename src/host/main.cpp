// The launcher's entry: start-up decides between the headless sync and the window.
#include "host/window_main.hpp"
#include "lib/start.hpp"

int main(int argc, char** argv) { return lib::run(argc, argv, host::window_main); }
