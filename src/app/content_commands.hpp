// The content commands as the table binds them: content's bodies, finished by install's windowed rebuild.
#pragma once

#include <string>

#include "content/content.hpp"
#include "util/app_handle.hpp"

namespace app {

content::SyncOut sync_cmd(util::AppHandle& handle, const std::string& host);
content::VerifyReport verify_install_cmd(const std::string& host, bool full);
content::RepairOut repair_required_cmd();

}  // namespace app
