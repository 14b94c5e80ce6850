// The backend of the platform the program was built for.
#pragma once

#include <memory>

#include "shell/backend.hpp"

namespace shell {

// Defined by the platform backend library the executable links (GTK or Win32).
std::unique_ptr<Backend> make_platform_backend();

}  // namespace shell
