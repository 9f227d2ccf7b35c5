// The play-in-flight flag and the guard that clears it.
#pragma once

#include <atomic>

// It keeps launch's name, but install must read it without depending on launch, so it is built on util alone.
namespace launch {

// Set for the whole game session by `play`; `uninstall_game_data` refuses while it is set.
inline std::atomic<bool> PLAY_IN_FLIGHT{false};  // NOLINT(readability-identifier-naming): the name the system uses

// Clears the flag on every way out of the job, failures included.
class InFlight {
public:
    InFlight() = default;
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() { PLAY_IN_FLIGHT.store(false); }
};

}  // namespace launch
