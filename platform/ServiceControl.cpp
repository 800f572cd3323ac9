/*
 * Each manager call first checks the name, and also checks root for the calls that change
 * something, then forwards to the systemd or the file-based back end. chooseBackend runs again on
 * every call and reads the environment and the filesystem; no choice is cached. codeForErrno maps
 * the errno values callers compare to Windows codes.
 */
#include "platform/ServiceControl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/ServiceControlBackends.h"

namespace platform::scm {

namespace detail {

Backend chooseBackend() {
    // Only the exact values "systemd" and "files" count; any other value falls through to the
    // checks below.
    if (const char* forced = std::getenv("VELM_SCM_BACKEND")) {
        if (std::strcmp(forced, "systemd") == 0) return Backend::Systemd;
        if (std::strcmp(forced, "files") == 0) return Backend::Files;
    }
    // getenv returns non-null for a set but empty VELM_SCM_DIR, so that also picks the file-based
    // back end.
    if (std::getenv("VELM_SCM_DIR")) return Backend::Files;
    struct stat st {};
    // systemd is chosen only when the path exists and is a directory; a failed stat or a plain
    // file falls back to files.
    if (::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode)) return Backend::Systemd;
    return Backend::Files;
}

unsigned long codeForErrno(int err) {
    switch (err) {
        case ENOENT:
            return kErrorFileNotFound;
        case EACCES:
        case EPERM:
            return kErrorAccessDenied;
        default:
            // Any other errno passes through as its own number.
            return static_cast<unsigned long>(err);
    }
}

}  // namespace detail

namespace {

using detail::Backend;
using detail::fail;

bool validName(const std::string& name) {
    // No leading dot means . and .. can never be service names; the allowed characters exclude /
    // as well.
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (const char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The checks every manager call makes first: a usable name, and root for the calls
// that change something.
bool admit(const std::string& name, bool manage, unsigned long* error) {
    if (!validName(name)) return fail(error, kErrorInvalidName);
    // The effective uid decides, so a setuid-root program counts as root.
    if (manage && ::geteuid() != 0) return fail(error, kErrorAccessDenied);
    return true;
}

}  // namespace

bool openManager(unsigned long* error) {
    // Nothing is opened or kept; each managing call repeats this root check itself.
    if (::geteuid() != 0) return fail(error, kErrorAccessDenied);
    return detail::succeed(error);
}

bool createService(const std::string& name, const ServiceConfig& config, unsigned long* error) {
    if (!admit(name, true, error)) return false;
    return detail::chooseBackend() == Backend::Systemd ? detail::systemd::createService(name, config, error)
                                                       : detail::files::createService(name, config, error);
}

bool serviceExists(const std::string& name, unsigned long* error) {
    // Queries skip the root check, so an unprivileged process may ask whether a service exists.
    if (!admit(name, false, error)) return false;
    return detail::chooseBackend() == Backend::Systemd ? detail::systemd::serviceExists(name, error)
                                                       : detail::files::serviceExists(name, error);
}

bool setDescription(const std::string& name, const std::string& description, unsigned long* error) {
    if (!admit(name, true, error)) return false;
    return detail::chooseBackend() == Backend::Systemd ? detail::systemd::setDescription(name, description, error)
                                                       : detail::files::setDescription(name, description, error);
}

bool queryStatus(const std::string& name, ServiceStatus* status, unsigned long* error) {
    if (!admit(name, false, error)) return false;
    ServiceStatus ignored;
    // A null status is pointed at a local, so the back ends can always write *status.
    if (!status) status = &ignored;
    return detail::chooseBackend() == Backend::Systemd ? detail::systemd::queryStatus(name, status, error)
                                                       : detail::files::queryStatus(name, status, error);
}

bool startService(const std::string& name, unsigned long* error) {
    if (!admit(name, true, error)) return false;
    return detail::chooseBackend() == Backend::Systemd ? detail::systemd::startService(name, error)
                                                       : detail::files::startService(name, error);
}

bool controlService(const std::string& name, unsigned long control, ServiceStatus* status, unsigned long* error) {
    if (!admit(name, true, error)) return false;
    ServiceStatus ignored;
    // As in queryStatus, the back end may always write *status.
    if (!status) status = &ignored;
    return detail::chooseBackend() == Backend::Systemd
               ? detail::systemd::controlService(name, control, status, error)
               : detail::files::controlService(name, control, status, error);
}

bool deleteService(const std::string& name, unsigned long* error) {
    if (!admit(name, true, error)) return false;
    return detail::chooseBackend() == Backend::Systemd ? detail::systemd::deleteService(name, error)
                                                       : detail::files::deleteService(name, error);
}

}  // namespace platform::scm
