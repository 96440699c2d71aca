// The content-security policy as the shell serves it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace shell::detail {

// `policy` with `script_sources` added to its script-src directive. Without one, a script-src is
// appended that starts from default-src's sources, so that the addition narrows nothing else; a
// policy with neither leaves scripts unrestricted and is returned as it is. Sources already present
// are not repeated, and 'none' gives way to the added sources.
std::string compose_csp(std::string_view policy, const std::vector<std::string>& script_sources);

}  // namespace shell::detail
