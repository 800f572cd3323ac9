/*
 * Derives per-user folders from environment variables and falls back to the home folder. An
 * environment value counts only when it starts with '/'.
 */
#include "platform/UserFolders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {

namespace {
std::string homeFolder() {
    const char* home = std::getenv("HOME");
    // An empty HOME is ignored and the password database is asked instead.
    if (home && *home) return home;
    const passwd* pw = getpwuid(getuid());
    // "/" is used when neither source gives a folder.
    return pw && pw->pw_dir ? pw->pw_dir : "/";
}
}  // namespace

std::string userConfigFolder() {
    // The XDG rules ignore a relative value.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return xdg;
    return homeFolder() + "/.config";
}

std::string userDocumentsFolder() {
    const char* xdg = std::getenv("XDG_DOCUMENTS_DIR");
    if (xdg && xdg[0] == '/') return xdg;
    const std::string home = homeFolder();
    // A home of "/" gives "/Documents" rather than "//Documents".
    const std::string documents = (home == "/" ? std::string() : home) + "/Documents";
    struct stat st{};
    // stat follows symbolic links, so a link to a folder also counts.
    if (::stat(documents.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return documents;
    return home;
}

std::string temporaryFolder() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp && tmp[0] == '/') return tmp;
    return "/tmp";
}

}  // namespace platform
