#pragma once
// Removing the pf states of UDP members that left a pool: after a deploy (members deleted, set
// DISABLED, pools gone) and when the table probe loop takes a member out.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "lb/model/records.hpp"
#include "lb/udp.hpp"
#include "pf/pfctl.hpp"

namespace zelkor::lb {

// A UDP member whose pf states must go. `source_node` is the member address when its pool is
// sticky, so that its source-tracking nodes go too.
struct EvictedMember {
    std::string address;
    std::string port;
    std::string vip;
    std::optional<IpAddress> source_node;

    friend bool operator==(const EvictedMember&, const EvictedMember&) = default;
};

// Compares the UDP targets of both configurations, kills the tables of pools that are gone, and
// kills the states of the members that left.
pf::PfStatus evict_removed_udp_members(pf::PfctlOps& ops, const LbData& previous, const LbData& next);

// The members of `old_target`'s pool, not DISABLED before, that are neither an ENABLED member of
// `new_target`'s pool nor GRACEFUL_DISABLED there.
std::vector<IpAddress> collect_removed_member_addrs(const UdpTarget& old_target, const UdpTarget& new_target);

// Whether a member of the target's pool has this address and is GRACEFUL_DISABLED.
bool is_graceful_member(const UdpTarget& target, const IpAddress& address);

// The address as Asio (and pfctl's kill requests) take it.
boost::asio::ip::address to_asio_address(const IpAddress& a);

// The states in pf's "-s state -vv" listing that belong to the evicted members.
struct StateSelection {
    std::vector<std::string> ids;  // "{id}/{creatorid}", in listing order
    std::size_t records = 0;
    std::size_t unparsed_udp = 0;
    std::string unparsed_sample;  // the first unparsed UDP line
};
StateSelection select_evicted_states(std::string_view listing, const std::vector<EvictedMember>& members);

// Kills the selected states by id, then the source-tracking nodes of sticky members.
pf::PfStatus kill_evicted_states(pf::PfctlOps& ops, const std::vector<EvictedMember>& members);

}  // namespace zelkor::lb
