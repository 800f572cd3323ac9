#pragma once
// Resolves host names of the ".local." domain for the TCP transport. The DNS-SD
// lookup service installs the resolver that asks the DNS-SD service; until then the
// stand-in finds no address, so such a hub cannot be reached.

#include <netdb.h>

#include <string>

class LocalNameResolver {
public:
    virtual ~LocalNameResolver() = default;

    // Always 0; *result gets a list (possibly empty) that the caller releases with
    // freeResolvedAddresses. Only the socket type and protocol of hints are used.
    virtual int resolveAddress(const std::string& host, const std::string& portText, const addrinfo& hints,
                               addrinfo** result, bool useAllAddresses);
    // The default frees nodes that were each allocated, with their address, as one
    // new char[] block.
    virtual void freeResolvedAddresses(addrinfo* list);

    // The process-wide resolver; never null. set(nullptr) brings the stand-in back.
    static LocalNameResolver& instance();
    static void set(LocalNameResolver* resolver);  // not owned
};
