#pragma once
// Where per-user files live on this platform (the roaming application-data folder
// of the original design): $XDG_CONFIG_HOME, or ~/.config when it is not set.

#include <string>

namespace platform {

std::string userConfigFolder();

}  // namespace platform
