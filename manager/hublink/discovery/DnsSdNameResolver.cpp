#include "manager/hublink/discovery/DnsSdNameResolver.h"

#include "manager/hublink/discovery/WindowsLookupService.h"

int DnsSdNameResolver::resolveAddress(const std::string& host, const std::string& portText, const addrinfo& hints,
                                      addrinfo** result, bool useAllAddresses) {
    return WindowsLookupService::ResolveAddress(wxString::FromUTF8(host), wxString::FromUTF8(portText), hints, result,
                                                useAllAddresses);
}

void DnsSdNameResolver::freeResolvedAddresses(addrinfo* list) { WindowsLookupService::freeResolvedAddresses(list); }

void DnsSdNameResolver::install() {
    static DnsSdNameResolver resolver;
    LocalNameResolver::set(&resolver);
}
