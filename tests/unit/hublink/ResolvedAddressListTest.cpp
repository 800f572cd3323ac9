// The address list of a DNS-SD address lookup: its order, the hubs' set-up link
// addresses, and the layout the TCP transport and the resolver's release rely on.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "manager/hublink/discovery/ResolvedAddressList.h"
#include "manager/hublink/transport/LocalNameResolver.h"

namespace {

// Walks the released chain through ai_next and turns each node's address into text, so the
// vector's order is the list's node order. Any node that is not AF_INET is read as IPv6.
std::vector<std::string> texts(const addrinfo* list) {
    std::vector<std::string> out;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        // Sized for the longest IPv6 text and zero-filled, so a node inet_ntop cannot print still
        // adds an empty string.
        char buf[INET6_ADDRSTRLEN] = {};
        if (ai->ai_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
        else
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
        out.push_back(buf);
    }
    return out;
}

// Tries IPv4 first, then IPv6, into one 16-byte buffer that fits either form. Text that parses as
// neither is dropped without a trace, and IPv6 addresses get scope 0.
void add(ResolvedAddressList& list, const std::string& text) {
    uint8_t a[16];
    if (inet_pton(AF_INET, text.c_str(), a) == 1)
        list.addIPv4(a);
    else if (inet_pton(AF_INET6, text.c_str(), a) == 1)
        list.addIPv6(a, 0);
}

// TCP stream hints, which the list copies into every node; the second test checks them on each
// node.
addrinfo streamHints() {
    addrinfo h{};
    h.ai_socktype = SOCK_STREAM;
    h.ai_protocol = IPPROTO_TCP;
    return h;
}

}  // namespace

TEST(ResolvedAddresses, OrdinaryAddressesLastAnsweredFirstThenSetupLinksWhenAllAreWanted) {
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        bool useAll;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"two ordinary", {"10.0.0.1", "10.0.0.2"}, false, {"10.0.0.2", "10.0.0.1"}},
        {"set-up link only, not wanted", {"192.168.210.1"}, false, {}},
        {"set-up link only, wanted", {"192.168.210.1"}, true, {"192.168.210.1"}},
        {"set-up link between two", {"10.0.0.1", "169.254.100.100", "10.0.0.2"}, true,
         {"10.0.0.2", "10.0.0.1", "169.254.100.100"}},
        {"both set-up links in answer order", {"192.168.210.1", "fd00::5", "169.254.100.100"}, true,
         {"fd00::5", "192.168.210.1", "169.254.100.100"}},
        {"other link-local addresses are ordinary", {"169.254.100.101", "192.168.210.2"}, false,
         {"192.168.210.2", "169.254.100.101"}},
        {"no answer", {}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every node gets port 7575; useAll alone decides whether set-up link addresses are kept.
        ResolvedAddressList list(7575, streamHints(), c.useAll);
        for (const auto& a : c.answers) add(list, a);
        // release hands the whole chain to the caller, and an empty list gives a null pointer.
        addrinfo* out = list.release();
        EXPECT_EQ(texts(out), c.expected);
        // Released node by node by the transport's resolver interface.
        LocalNameResolver().freeResolvedAddresses(out);
    }
}

TEST(ResolvedAddresses, NodesCarryThePortTheHintsAndTheScopeOfLinkLocalAddresses) {
    ResolvedAddressList list(443, streamHints(), false);
    const uint8_t v4[4] = {10, 0, 0, 7};
    uint8_t v6[16];
    inet_pton(AF_INET6, "fe80::1", v6);
    list.addIPv4(v4);
    list.addIPv6(v6, 3);
    addrinfo* out = list.release();
    ASSERT_NE(out, nullptr);
    ASSERT_NE(out->ai_next, nullptr);

    // The IPv6 address was answered last, so it heads the list.
    const addrinfo* six = out;
    EXPECT_EQ(six->ai_family, AF_INET6);
    // Nodes are marked as numeric hosts, as a resolver would mark addresses it did not look up.
    EXPECT_EQ(six->ai_flags, AI_NUMERICHOST);
    EXPECT_EQ(six->ai_socktype, SOCK_STREAM);
    EXPECT_EQ(six->ai_protocol, IPPROTO_TCP);
    // 28 and 16 are the sizes of sockaddr_in6 and sockaddr_in.
    EXPECT_EQ(six->ai_addrlen, 28u);
    EXPECT_EQ(six->ai_canonname, nullptr);
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(six->ai_addr);
    EXPECT_EQ(ntohs(sin6->sin6_port), 443);
    // The scope passed to addIPv6 lands in sin6_scope_id; without it, a link-local fe80:: address
    // could not be reached.
    EXPECT_EQ(sin6->sin6_scope_id, 3u);

    const addrinfo* four = out->ai_next;
    EXPECT_EQ(four->ai_family, AF_INET);
    EXPECT_EQ(four->ai_addrlen, 16u);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(four->ai_addr)->sin_port), 443);
    EXPECT_EQ(four->ai_next, nullptr);
    LocalNameResolver().freeResolvedAddresses(out);
}
