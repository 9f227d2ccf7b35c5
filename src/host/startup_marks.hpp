// Start-up milestones for the window benchmark. With QV_STARTUP_MARKS=1 in the environment each milestone
// writes one line "startup-mark NAME NANOSECONDS" (monotonic clock, so comparable with the clock of the
// process that started this one) to standard error; without it a milestone does nothing. A line names the
// milestone only, never what the page sent.
#pragma once

namespace host {

// The milestones, each written at most once per process.
enum class StartupMark {
    MainLoop,      // the window is built and the page requested; the main loop starts
    FirstCommand,  // the page's first command reached the bridge
    FirstGateway,  // the page's first command that asks the gateway host reached the bridge
};

// Reads the switch; called once on the main thread before any other thread starts.
void startup_marks_init();
// Main thread only.
void startup_mark(StartupMark mark);

}  // namespace host
