// Which addresses the launcher hands to the desktop's handler.
#pragma once

#include <string>
#include <string_view>

namespace app {

// Only web, mail and telephone addresses leave the launcher; everything else could start a local program. A mail
// address that names files to attach ("attach" or "attachment" fields, in any case) stays too.
bool url_scheme_allowed(std::string_view url);

// The refusal for an address of any other scheme, or a mail address with files to attach.
std::string url_refused_text(std::string_view url);

}  // namespace app
