#pragma once
// Whole small files written so that a reader sees the old text or the new, never
// a part: the service manager's records and the registry's value files.

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform {

// Writes `text` to `path` through a temporary file in the same folder (synced,
// then renamed over the path). With `exclusive` an existing file is kept and the
// write fails with EEXIST. The file gets `mode` whatever the umask. Returns 0 or
// the errno value.
int writeFileAtomically(const std::string& path, const std::string& text, mode_t mode, bool exclusive);
// The whole file, or nothing when it cannot be read.
std::optional<std::string> readWholeFile(const std::string& path);

}  // namespace platform
