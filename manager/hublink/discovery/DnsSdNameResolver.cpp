/*
 * Forwards the TCP transport's local-name resolution to WindowsLookupService, turning the UTF-8
 * host and port texts into wxString first; install() makes one function-local static instance the
 * process-wide resolver.
 */
#include "manager/hublink/discovery/DnsSdNameResolver.h"

#include "manager/events/Utf8Text.h"
#include "manager/hublink/discovery/WindowsLookupService.h"

int DnsSdNameResolver::resolveAddress(const std::string& host, const std::string& portText, const addrinfo& hints,
                                      addrinfo** result, bool useAllAddresses) {
    return WindowsLookupService::ResolveAddress(Utf8Text::decode(host), Utf8Text::decode(portText), hints, result,
                                                useAllAddresses);
}

void DnsSdNameResolver::freeResolvedAddresses(addrinfo* list) { WindowsLookupService::freeResolvedAddresses(list); }

void DnsSdNameResolver::install() {
    // Built once on the first call, so calling install() again sets the same object again.
    static DnsSdNameResolver resolver;
    LocalNameResolver::set(&resolver);
}
