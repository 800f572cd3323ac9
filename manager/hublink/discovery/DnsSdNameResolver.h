#pragma once
// The ".local." resolver of the TCP transport that asks the DNS-SD service
// (WindowsLookupService::ResolveAddress). The connection manager installs it.

#include "manager/hublink/transport/LocalNameResolver.h"

class DnsSdNameResolver : public LocalNameResolver {
public:
    int resolveAddress(const std::string& host, const std::string& portText, const addrinfo& hints,
                       addrinfo** result, bool useAllAddresses) override;
    void freeResolvedAddresses(addrinfo* list) override;

    // Makes the process-wide resolver this one; it lives as long as the process.
    static void install();
};
