// The shared interface list in a network namespace of its own, where the test
// may change the interfaces: a change is seen by the very next read, and a
// list that did not change is not read from the kernel again.

#include "fernhop/discovery/interface_list.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <optional>
#include <set>
#include <string>

#include "fakes/relay/network_namespace.hpp"

namespace velthor::fernhop {
namespace {

using velthor::testing::netnsShell;

struct Seen {
    std::set<std::string> addresses;  // IPv4 addresses of interfaces that are up
    bool loopbackUp = false;
};

Seen seen(InterfaceList& list) {
    const std::optional<InterfaceList::Snapshot> snapshot = list.current();
    EXPECT_TRUE(snapshot.has_value());
    Seen out;
    if (!snapshot) return out;
    for (const ifaddrs* entry = snapshot->get(); entry != nullptr; entry = entry->ifa_next) {
        const bool up = (entry->ifa_flags & IFF_UP) != 0;
        if ((entry->ifa_flags & IFF_LOOPBACK) != 0) out.loopbackUp = out.loopbackUp || up;
        if (!up || entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* four = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        ::inet_ntop(AF_INET, &four->sin_addr, text, sizeof text);
        out.addresses.insert(text);
    }
    return out;
}

TEST(InterfaceListTest, AChangeIsSeenByTheNextReadAndAnUnchangedListIsNotReadAgain) {
    VELTHOR_IN_NETWORK_NAMESPACE();
    InterfaceList list;
    ASSERT_TRUE(list.follows());

    const Seen first = seen(list);
    EXPECT_TRUE(first.loopbackUp);
    EXPECT_EQ(first.addresses, (std::set<std::string>{"127.0.0.1"}));
    const std::size_t reads = list.reads();
    EXPECT_EQ(reads, 1u);
    seen(list);
    seen(list);
    EXPECT_EQ(list.reads(), reads) << "nothing changed: the kept list answers";

    // A snapshot taken before a change stays as it was.
    const std::optional<InterfaceList::Snapshot> held = list.current();
    ASSERT_EQ(netnsShell("ip addr add 192.0.2.7/32 dev lo"), 0);
    EXPECT_EQ(seen(list).addresses, (std::set<std::string>{"127.0.0.1", "192.0.2.7"}));
    EXPECT_GT(list.reads(), reads);
    ASSERT_TRUE(held.has_value());
    std::size_t heldEntries = 0;
    for (const ifaddrs* entry = held->get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) ++heldEntries;
    }
    EXPECT_EQ(heldEntries, 1u);

    ASSERT_EQ(netnsShell("ip addr del 192.0.2.7/32 dev lo"), 0);
    EXPECT_EQ(seen(list).addresses, (std::set<std::string>{"127.0.0.1"}));

    // A link event: the interface going down.
    ASSERT_EQ(netnsShell("ip link set lo down"), 0);
    const Seen down = seen(list);
    EXPECT_FALSE(down.loopbackUp);
    EXPECT_TRUE(down.addresses.empty());
}

}  // namespace
}  // namespace velthor::fernhop
