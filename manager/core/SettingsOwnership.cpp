/*
 * Decides whether a settings file may be used: the file and the folder holding it must each be
 * owned by root or by the given user, and neither may be writable by group or others. The folder
 * is derived from the path text and checked first, and a folder that cannot be stat'ed refuses. A
 * missing file is accepted, but any other failure to stat it refuses. Each refusal is one
 * sentence, made of a shared prefix naming the file and the part problemOf or a stat error
 * supplies.
 */
#include "manager/core/SettingsOwnership.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ErrorText.h"

namespace {

// Empty when `st` passes; otherwise what is wrong with it ("it" or "its folder X").
wxString problemOf(const struct stat& st, uid_t user, const wxString& what) {
    // A root-owned entry passes for any user; when the user is root itself, only root ownership
    // passes, hence the shorter wording.
    if (st.st_uid != 0 && st.st_uid != user)
        return what + (user == 0 ? " is not owned by root" : " is owned by neither root nor this user");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return what + " is writable by group or others";
    return wxString();
}

}  // namespace

wxString settingsOwnershipProblem(const wxString& settingsPath, uid_t user) {
    const std::string file = settingsPath.utf8_string();
    const size_t sep = file.find_last_of('/');
    // Examples: "velm.ini" gives ".", "/velm.ini" gives "/", "/a/b/velm.ini" gives "/a/b".
    const std::string folder = sep == std::string::npos ? std::string(".") : sep == 0 ? std::string("/") : file.substr(0, sep);
    const wxString prefix = wxString::Format("Refusing the settings file %s: ", settingsPath);

    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        return prefix + wxString::Format("its folder %s cannot be checked (%s)", wxString::FromUTF8(folder),
                                         wxString::FromUTF8(errorText(errno)));
    }
    wxString problem = problemOf(st, user, wxString::Format("its folder %s", wxString::FromUTF8(folder)));
    if (!problem.empty()) return prefix + problem;

    // stat follows symbolic links, so the owner and mode checked are those of the link's target.
    if (::stat(file.c_str(), &st) != 0) {
        // Not written yet: the folder's owner alone decides who can put it there.
        if (errno == ENOENT) return wxString();
        return prefix + wxString::Format("it cannot be checked (%s)", wxString::FromUTF8(errorText(errno)));
    }
    problem = problemOf(st, user, "it");
    return problem.empty() ? wxString() : prefix + problem;
}

wxString settingsOwnershipProblem(const wxString& settingsPath) {
    // The effective user is the identity the file is opened and trusted under.
    return settingsOwnershipProblem(settingsPath, ::geteuid());
}
