#include "platform/ServiceControl.h"

// Placeholder bodies until the back ends land: no service manager is reachable.

namespace platform::scm {
namespace {
bool fail(unsigned long* error, unsigned long code) {
    if (error) *error = code;
    return false;
}
}  // namespace

bool openManager(unsigned long* error) { return fail(error, kErrorAccessDenied); }
bool createService(const std::string&, const ServiceConfig&, unsigned long* error) { return fail(error, kErrorAccessDenied); }
bool serviceExists(const std::string&, unsigned long* error) { return fail(error, kErrorServiceDoesNotExist); }
bool setDescription(const std::string&, const std::string&, unsigned long* error) { return fail(error, kErrorServiceDoesNotExist); }
bool queryStatus(const std::string&, ServiceStatus*, unsigned long* error) { return fail(error, kErrorServiceDoesNotExist); }
bool startService(const std::string&, unsigned long* error) { return fail(error, kErrorServiceDoesNotExist); }
bool controlService(const std::string&, unsigned long, ServiceStatus*, unsigned long* error) {
    return fail(error, kErrorServiceDoesNotExist);
}
bool deleteService(const std::string&, unsigned long* error) { return fail(error, kErrorServiceDoesNotExist); }
bool runDispatcher(const std::string&, const ServiceMain&, unsigned long* error) {
    return fail(error, kErrorFailedServiceControllerConnect);
}
bool registerControlHandler(const std::string&, const ControlHandler&, unsigned long* error) {
    return fail(error, kErrorFailedServiceControllerConnect);
}
bool setServiceStatus(const ServiceStatus&, unsigned long* error) { return fail(error, kErrorFailedServiceControllerConnect); }

}  // namespace platform::scm
