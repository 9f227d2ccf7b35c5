// Bodies not built yet: each answers its command's job-failure value.
#include <stdexcept>

#include "diag/diag.hpp"

namespace diag {
DiagOut export_diagnostics_cmd(app::Handle& /*handle*/) { throw std::runtime_error("not built"); }
}  // namespace diag
