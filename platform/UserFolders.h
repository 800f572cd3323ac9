#pragma once
// Where per-user files live on this platform (the roaming application-data folder
// of the original design): $XDG_CONFIG_HOME, or ~/.config when it is not set.

#include <string>

namespace platform {

std::string userConfigFolder();

// The user's documents folder: $XDG_DOCUMENTS_DIR when it is an absolute path,
// otherwise ~/Documents when that folder exists, otherwise the home folder.
std::string userDocumentsFolder();

// The temporary folder: $TMPDIR when it is an absolute path, otherwise /tmp.
std::string temporaryFolder();

}  // namespace platform
