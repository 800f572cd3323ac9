#pragma once
// The kernel's IPv4 neighbour table, read to find a hub given by its hardware
// address. $VELM_NEIGHBOUR_TABLE moves the table file (tests), default /proc/net/arp.

#include <netinet/in.h>

#include <optional>
#include <string>

class NeighbourTable {
public:
    // The IPv4 address of the first complete or permanent entry whose hardware
    // address, written "%02x:%02x:%02x:%02x:%02x:%02x", equals mac exactly.
    static std::optional<in_addr> findIPv4(const std::string& mac);

    static std::string tablePath();
};
