#pragma once

#include <string>

#include "pkg/platform/error.hpp"

namespace orv::platform {

// The kernel's host name.
Result<std::string> hostname();

}  // namespace orv::platform
