/*
 * Clears pf state for UDP pool members that a new configuration stops sending to.
 * evict_removed_udp_members pairs the UDP targets of the previous and next configurations by table
 * name and gathers the member addresses to evict. kill_evicted_states then dumps pf's state
 * listing and lets select_evicted_states pick the records of those members. It kills those records
 * by id and creator id, and last kills the source nodes of sticky targets. Matching is done on the
 * listing's text alone, so a state is found only where pf writes an address as the member's
 * address string reads.
 */
#include "lb/evict.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "utils/log.hpp"

namespace zelkor::lb {

namespace {

constexpr std::string_view kLogApply = "zelkor_edge_daemon::lb::apply";
constexpr std::string_view kLogProbe = "zelkor_edge_daemon::lb::probe";

// Newline is left out because the listing is cut into lines first; a line that starts with one of
// these characters continues the record above it.
bool is_inline_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim_start(std::string_view s) {
    while (!s.empty() && is_inline_space(s.front())) s.remove_prefix(1);
    return s;
}

// An empty string is not hex, so an empty id or creator id never forms a selection.
bool is_hex(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Up to `N` white-space separated tokens of a line; `count` tells how many there were (capped).
template <std::size_t N>
std::size_t split_tokens(std::string_view line, std::array<std::string_view, N>& out) {
    // Tokens past N are left unread. With N = 6, a line with a translated address fills exactly
    // interface, protocol, address, translation, arrow and peer.
    std::size_t count = 0;
    std::size_t i = 0;
    while (count < N) {
        while (i < line.size() && is_inline_space(line[i])) ++i;
        if (i == line.size()) break;
        const std::size_t start = i;
        while (i < line.size() && !is_inline_space(line[i])) ++i;
        out[count++] = line.substr(start, i - start);
    }
    return count;
}

struct Endpoint {
    std::string_view host;
    std::string_view port;
};

// pf writes IPv4 endpoints as host:port and IPv6 ones as host[port].
std::optional<Endpoint> split_endpoint(std::string_view text) {
    // For example, "2001:db8::5[53]" gives host "2001:db8::5" and port "53"; a bracket not closed
    // at the very end rejects the text.
    if (const auto bracket = text.find('['); bracket != std::string_view::npos) {
        const std::string_view rest = text.substr(bracket + 1);
        if (rest.empty() || rest.back() != ']') return std::nullopt;
        return Endpoint{text.substr(0, bracket), rest.substr(0, rest.size() - 1)};
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return Endpoint{text.substr(0, colon), text.substr(colon + 1)};
}

struct ParsedState {
    bool inbound = false;  // "<-"
    Endpoint member;
    std::optional<Endpoint> translated;
};

std::optional<ParsedState> parse_state_line(std::string_view line) {
    std::array<std::string_view, 6> tok;
    const std::size_t n = split_tokens(line, tok);
    // Tokens: interface, protocol, first address, then an optional "(translated)" and the arrow.
    if (n < 4 || tok[1] != "udp") return std::nullopt;
    std::size_t arrow = 3;
    std::optional<std::string_view> translated;
    if (tok[3].size() > 1 && tok[3].front() == '(' && tok[3].back() == ')') {
        translated = tok[3].substr(1, tok[3].size() - 2);
        arrow = 4;
    }
    // Rejects a line with no arrow, or with an arrow that has no address after it.
    if (arrow >= n || (tok[arrow] != "<-" && tok[arrow] != "->") || arrow + 1 >= n) return std::nullopt;
    ParsedState state;
    state.inbound = tok[arrow] == "<-";
    const auto member = split_endpoint(state.inbound ? tok[2] : tok[arrow + 1]);
    if (!member) return std::nullopt;
    state.member = *member;
    if (translated) {
        state.translated = split_endpoint(*translated);
        if (!state.translated) return std::nullopt;
    }
    return state;
}

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Takes every member, disabled ones too.
std::vector<IpAddress> all_member_addrs(const UdpTarget& t) {
    std::vector<IpAddress> out;
    for (const auto& m : t.pool->members) out.push_back(m.ip);
    return out;
}

}  // namespace

// True when any pool member with this address is GracefulDisabled; such a member's states are not
// evicted.
bool is_graceful_member(const UdpTarget& target, const IpAddress& address) {
    return std::any_of(target.pool->members.begin(), target.pool->members.end(), [&](const Member& m) {
        return m.ip == address && m.admin_state == AdminState::GracefulDisabled;
    });
}

// Old members already Disabled are skipped. An old member stays when the new pool has it Enabled
// or GracefulDisabled, so members that were removed or turned Disabled go. A repeated address in
// the old pool is listed once per entry.
std::vector<IpAddress> collect_removed_member_addrs(const UdpTarget& old_target, const UdpTarget& new_target) {
    std::vector<IpAddress> out;
    const auto& now = new_target.pool->members;
    for (const auto& m : old_target.pool->members) {
        if (m.admin_state == AdminState::Disabled) continue;
        const bool still_enabled = std::any_of(now.begin(), now.end(), [&](const Member& n) {
            return n.ip == m.ip && n.admin_state == AdminState::Enabled;
        });
        if (still_enabled || is_graceful_member(new_target, m.ip)) continue;
        out.push_back(m.ip);
    }
    return out;
}

// A table that is gone is also killed in the anchor, and a failure there is only warned. A pair
// whose VIP or member port changed evicts every old member. Only sticky targets pass the address
// on as a source node to kill.
pf::PfStatus evict_removed_udp_members(pf::PfctlOps& ops, const LbData& previous, const LbData& next) {
    const auto old_targets = udp_targets(previous);
    const auto new_targets = udp_targets(next);
    std::vector<EvictedMember> evicted;
    for (const auto& t : old_targets) {
        const auto found = std::find_if(new_targets.begin(), new_targets.end(),
                                        [&](const UdpTarget& n) { return n.table == t.table; });
        std::vector<IpAddress> removed;
        if (found == new_targets.end()) {
            removed = all_member_addrs(t);
            if (auto killed = ops.kill_table(std::string(kLbAnchor), t.table); !killed) {
                log::warn(kLogApply, "Failed to kill LB table '{}': {}", t.table, pf::display_pf_error(killed.error()));
            }
        } else if (found->vip == t.vip && found->member_port == t.member_port) {
            removed = collect_removed_member_addrs(t, *found);
        } else {
            removed = all_member_addrs(t);
        }
        for (const auto& addr : removed) {
            evicted.push_back(EvictedMember{addr.to_string(), std::to_string(t.member_port), t.vip.to_string(),
                                            t.sticky ? std::optional<IpAddress>(addr) : std::nullopt});
        }
    }
    return kill_evicted_states(ops, evicted);
}

// Each record starts with an unindented line and may go on with indented lines. `selected` marks a
// record whose first line matched; it is cleared on the next record or once an id is taken, so a
// record yields at most one id.
StateSelection select_evicted_states(std::string_view listing, const std::vector<EvictedMember>& members) {
    // Member indexes by address: a state line costs one hash look-up however many members go.
    std::unordered_map<std::string_view, std::vector<std::size_t>, StringHash, std::equal_to<>> by_address;
    // Keys view the members' address strings, which live for this call; a repeated address
    // collects all its indexes.
    for (std::size_t i = 0; i < members.size(); ++i) by_address[members[i].address].push_back(i);

    StateSelection sel;
    bool selected = false;
    while (!listing.empty()) {
        const auto nl = listing.find('\n');
        std::string_view line = listing.substr(0, nl);
        listing = nl == std::string_view::npos ? std::string_view{} : listing.substr(nl + 1);
        // Drops a trailing carriage return so CRLF lines parse like plain ones.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;

        if (is_inline_space(line.front())) {
            if (!selected) continue;
            std::string_view rest = trim_start(line);
            // Expects "id: <hex> creatorid: <hex> ..."; an indented line of any other form is
            // passed over while the record stays selected.
            if (!rest.starts_with("id: ")) continue;
            rest.remove_prefix(4);
            const auto blank = rest.find_first_of(" \t");
            const std::string_view id = rest.substr(0, blank);
            rest = blank == std::string_view::npos ? std::string_view{} : trim_start(rest.substr(blank));
            if (!rest.starts_with("creatorid: ")) continue;
            // FreeBSD 14 may go on after the creator id ("route-to: …", "reply-to: …",
            // "rtable: N"): the id is its first word.
            rest = trim_start(rest.substr(11));
            const std::string_view creator(rest.begin(), std::find_if(rest.begin(), rest.end(), is_inline_space));
            if (is_hex(id) && is_hex(creator)) {
                // Each kept entry reads "id/creator", for example "00000000643a1b2c/8f3e1d22".
                sel.ids.push_back(fmt::format("{}/{}", id, creator));
                selected = false;
            }
            continue;
        }

        // Every unindented line counts as a record, parsed or not, so the warnings can give a
        // total.
        ++sel.records;
        selected = false;
        const auto state = parse_state_line(line);
        if (!state) {
            // Only lines that look like UDP count as unparsed, and the first of them is kept as
            // the sample.
            if (line.find(" udp ") != std::string_view::npos) {
                if (sel.unparsed_udp++ == 0) sel.unparsed_sample = std::string(line);
            }
            continue;
        }
        const auto it = by_address.find(state->member.host);
        if (it == by_address.end()) continue;
        for (const std::size_t i : it->second) {
            const EvictedMember& m = members[i];
            // Ports and hosts compare as text. An inbound state also needs its translated host to
            // equal the VIP; an outbound one matches on member and port alone.
            if (state->member.port != m.port) continue;
            if (state->inbound && (!state->translated || state->translated->host != m.vip)) continue;
            selected = true;
            break;
        }
    }
    return sel;
}

pf::PfStatus kill_evicted_states(pf::PfctlOps& ops, const std::vector<EvictedMember>& members) {
    // With no member, no listing is fetched.
    if (members.empty()) return {};
    auto listing = ops.dump_states();
    if (!listing) return tl::unexpected(std::move(listing.error()));
    const StateSelection sel = select_evicted_states(*listing, members);
    if (sel.unparsed_udp > 0) {
        log::warn(kLogProbe, "{} unparsed udp state record(s) of {}; sample: {}", sel.unparsed_udp, sel.records,
                  sel.unparsed_sample);
    }
    if (sel.ids.empty() && sel.records > 0) {
        log::warn(kLogProbe, "No LB states selected for {} evicted member(s) among {} records", members.size(),
                  sel.records);
    }
    // Also with no id: it runs nothing then, and its count line still says 0.
    if (auto killed = ops.kill_states_by_id(sel.ids); !killed) return killed;
    log::info(kLogProbe, "Killed {} LB state(s) of {} evicted member(s)", sel.ids.size(), members.size());
    // A failed kill by id has already returned, so source nodes are then left alone. The set keeps
    // each sticky address once even when several targets evicted it; the first failing kill
    // returns and the nodes after it are left.
    std::set<IpAddress> nodes;
    for (const auto& m : members) {
        if (m.source_node) nodes.insert(*m.source_node);
    }
    for (const auto& node : nodes) {
        if (auto killed = ops.kill_src_nodes(to_asio_address(node)); !killed) return killed;
    }
    return {};
}

// An IPv4 address takes the first four of the stored bytes.
boost::asio::ip::address to_asio_address(const IpAddress& a) {
    if (a.v6) return boost::asio::ip::address_v6(a.bytes);
    return boost::asio::ip::address_v4(std::array<unsigned char, 4>{a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]});
}

}  // namespace zelkor::lb
