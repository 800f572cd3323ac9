#pragma once
// Inside the service manager layer: the back-end choice and the two back ends'
// manager sides, and what the dispatcher needs of each. Callers outside the layer
// use platform/ServiceControl.h.

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/AtomicFile.h"
#include "platform/ServiceControl.h"

namespace platform::scm::detail {

enum class Backend { Files, Systemd };

// $VELM_SCM_BACKEND ("files" or "systemd") when set; otherwise the file-based back
// end when $VELM_SCM_DIR is set or systemd is not the running service manager.
Backend chooseBackend();

inline bool fail(unsigned long* error, unsigned long code) {
    if (error) *error = code;
    return false;
}
inline bool succeed(unsigned long* error) {
    if (error) *error = 0;
    return true;
}

// The Windows code for an errno value where the callers could compare it; the
// errno value itself otherwise.
unsigned long codeForErrno(int err);

using platform::readWholeFile;
using platform::writeFileAtomically;

namespace files {
bool createService(const std::string& name, const ServiceConfig& config, unsigned long* error);
bool serviceExists(const std::string& name, unsigned long* error);
bool setDescription(const std::string& name, const std::string& description, unsigned long* error);
bool queryStatus(const std::string& name, ServiceStatus* status, unsigned long* error);
bool startService(const std::string& name, unsigned long* error);
bool controlService(const std::string& name, unsigned long control, ServiceStatus* status, unsigned long* error);
bool deleteService(const std::string& name, unsigned long* error);

// For the dispatcher inside the service process.
std::string controlSocketPath(const std::string& name);
// Writes the status record with this process as its process; 0 or an errno value.
int writeStatus(const std::string& name, const ServiceStatus& status);
// Removes the registration of a service marked for deletion once it has stopped.
void removeIfMarked(const std::string& name);

// The control message: the control and its event type (u32 each, host order);
// the answer is the handler's result (u32).
constexpr size_t kControlRequestSize = 8;
constexpr size_t kControlReplySize = 4;
}  // namespace files

namespace systemd {
bool createService(const std::string& name, const ServiceConfig& config, unsigned long* error);
bool serviceExists(const std::string& name, unsigned long* error);
bool setDescription(const std::string& name, const std::string& description, unsigned long* error);
bool queryStatus(const std::string& name, ServiceStatus* status, unsigned long* error);
bool startService(const std::string& name, unsigned long* error);
bool controlService(const std::string& name, unsigned long control, ServiceStatus* status, unsigned long* error);
bool deleteService(const std::string& name, unsigned long* error);

// Sends one notify-socket message to `socketPath` ("/path", or "@name" for the
// abstract namespace); 0 or an errno value.
int notify(const std::string& socketPath, const std::string& message);
}  // namespace systemd

}  // namespace platform::scm::detail
