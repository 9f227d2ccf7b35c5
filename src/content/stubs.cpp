// Bodies not built yet: each answers its command's job-failure value.
#include <stdexcept>

#include "content/content.hpp"

namespace content {
RepairOut repair_required_cmd() { throw std::runtime_error("not built"); }
}  // namespace content
