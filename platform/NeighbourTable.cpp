/*
 * Scans the neighbour table file line by line for a complete or permanent entry whose hardware
 * address matches mac, returning that entry's IPv4 address.
 */
#include "platform/NeighbourTable.h"

#include <arpa/inet.h>
#include <net/if_arp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

std::string NeighbourTable::tablePath() {
    const char* p = std::getenv("VELM_NEIGHBOUR_TABLE");
    return (p && *p) ? p : "/proc/net/arp";
}

std::optional<in_addr> NeighbourTable::findIPv4(const std::string& mac) {
    std::ifstream in(tablePath());
    std::string line;
    // A missing or empty file yields no address.
    if (!std::getline(in, line)) return std::nullopt;  // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string ip, hwType, flags, hw;
        if (!(fields >> ip >> hwType >> flags >> hw)) continue;
        unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
        // Incomplete entries have neither flag: only learnt (dynamic) and permanent
        // (static) entries name a reachable host.
        if (!(f & (ATF_COM | ATF_PERM))) continue;
        unsigned b[6];
        char tail = 0;
        // The trailing %c makes a seventh conversion when text follows the address, so requiring
        // exactly 6 rejects such entries.
        if (std::sscanf(hw.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
            continue;
        char text[18];
        // Reprinting in lower-case two-digit form normalises the address, so mac must be given in
        // that form to match.
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
        if (mac != text) continue;
        in_addr addr{};
        if (::inet_pton(AF_INET, ip.c_str(), &addr) == 1) return addr;
    }
    return std::nullopt;
}
