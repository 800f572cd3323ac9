// The service-mode desktop's reader of the service's full-state documents. The
// input is a run of documents separated by NUL bytes, read by one reader in turn,
// as successive polls would be. Any text must be read or refused without a crash;
// a refused text posts nothing; a document read twice posts nothing the second
// time, but for the refresh it asks for.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "manager/events/EventIds.h"
#include "manager/service/ServiceStateDiff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    ServiceStateDiff diff;
    std::vector<ServiceStateDiff::Posting> out;
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\0', start);
        if (end == std::string::npos) end = input.size();
        const std::string doc = input.substr(start, end - start);
        start = end + 1;

        const ServiceStateDiff::Outcome first = diff.apply(doc, out);
        if (first == ServiceStateDiff::Outcome::Malformed) {
            if (!out.empty()) std::abort();
            continue;
        }
        const ServiceStateDiff::Outcome again = diff.apply(doc, out);
        if (again == ServiceStateDiff::Outcome::Malformed) std::abort();
        if (again == ServiceStateDiff::Outcome::Unchanged && !out.empty()) std::abort();
        if (again == ServiceStateDiff::Outcome::Applied && (out.size() != 1 || out[0].eventId != ID_REFRESH))
            std::abort();
    }
    return 0;
}
