/*
 * Builds the load balancer's status and statistics reports from two sources and writes them out as
 * JSON. The sources are the text of haproxy's "show stat" and the per-pool table listings of the
 * stats source. read_lb_runtime gathers both raw inputs. build_lb_status and build_lb_stats parse
 * the stats text once, index its rows with RowIndex, and walk the configured pools and virtual
 * servers. A member's state comes from its admin state, then from table counters for UDP-only
 * pools or from its haproxy server row otherwise. Pool states derive from member states, virtual
 * server states from their pool and frontend, and the consolidated state from both; each report is
 * serialized either as an nlohmann::json value or through the streaming writer with keys in byte
 * order.
 */
#include "lb/status.hpp"

#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "json/stream.hpp"
#include "pf/counters.hpp"
#include "utils/command.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace zelkor::lb {
namespace {

// Ceiling for add_saturating, so summed counters stop at the largest value instead of wrapping.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Space plus the ASCII controls 9 to 13 (tab, newline, vertical tab, form feed, carriage return),
// with no locale involved.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

template <class F>
void for_each_status_line(std::string_view text, F&& each) {
    // The loop runs while start equals text.size() so the piece after the last newline is visited
    // too: "a\nb\n" yields "a", "b", "" and empty text yields one empty line, so callers must skip
    // blank lines themselves.
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, (nl == std::string_view::npos ? text.size() : nl) - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        each(line);
        if (nl == std::string_view::npos) return;
        start = nl + 1;
    }
}

// A pool counts as UDP-only when its ProfileUseMap entry equals FastUdp's enum value plus one; a
// pool absent from the map is not UDP-only.
bool is_udp_only(const ProfileUseMap& use, std::string_view pool_id) {
    const auto it = use.find(pool_id);
    return it != use.end() && it->second == static_cast<std::uint8_t>(static_cast<int>(ProfileType::FastUdp) + 1);
}

bool has_icmp_monitor(const Pool& pool) { return pool.monitor && pool.monitor->type == MonitorType::Icmp; }
// Passive monitoring is recognised by max_fails being set, whatever the monitor's type.
bool has_passive_monitor(const Pool& pool) { return pool.monitor && pool.monitor->max_fails.has_value(); }

// The daemon's own probes put members into maintenance with no check result of haproxy's.
std::optional<std::string> failure_cause(std::string_view check_status, bool icmp, bool passive) {
    // Trims, drops leading '*' markers, then trims again, so " * L4TOUT " becomes "L4TOUT" and
    // maps to "L4 connection timeout".
    std::string_view s = utils::trim(check_status);
    while (!s.empty() && s.front() == '*') s.remove_prefix(1);
    s = utils::trim(s);
    static constexpr std::pair<std::string_view, std::string_view> kCauses[] = {
        {"L4TOUT", "L4 connection timeout"}, {"L4CON", "L4 connection failure"}, {"L6TOUT", "TLS handshake timeout"},
        {"L6RSP", "TLS handshake failure"},  {"L7TOUT", "L7 response timeout"},  {"L7RSP", "invalid L7 response"},
        {"L7STS", "unexpected L7 status"},   {"SOCKERR", "socket error"},
    };
    for (const auto& [code, cause] : kCauses) {
        if (s == code) return std::string(cause);
    }
    // A member that is down while haproxy's own check passed or reported nothing is blamed on the
    // daemon's probes, ICMP taking precedence over passive; with neither there is no cause.
    if (s.empty() || s == "L4OK" || s == "L6OK" || s == "L7OK" || s == "L7OKC") {
        if (icmp) return std::string("ICMP probe failure");
        if (passive) return std::string("passive monitor failure");
        return std::nullopt;
    }
    // An unrecognised check code is passed on as the cause, already trimmed.
    return std::string(s);
}

// member_status once the member's row (if any) has been found.
std::pair<LbState, std::optional<std::string>> member_state(const Member& member, bool udp_only, bool icmp,
                                                            bool passive, bool have_rows, const HaproxyStatRow* row,
                                                            const TableCounterMap* pool_counters) {
    // Admin state is tested first, so a disabled member reports Disabled even when haproxy could
    // not be read.
    if (member.admin_state == AdminState::Disabled) return {LbState::Disabled, std::nullopt};
    if (member.admin_state == AdminState::GracefulDisabled) return {LbState::GracefulDisabled, std::nullopt};
    if (udp_only) {
        // No counters for the pool gives Unknown, but counters lacking the member's address give
        // Down; read_table_counters stores an empty map when a listing fails, which marks every
        // member of that pool Down.
        if (pool_counters == nullptr) return {LbState::Unknown, std::nullopt};
        if (!pool_counters->contains(member.ip)) return {LbState::Down, std::string("UDP probe failure")};
        return {LbState::Up, std::nullopt};
    }
    // A failed stats read (no text) means Down, while text that lacks the member's row means
    // Unknown.
    if (!have_rows) return {LbState::Down, std::nullopt};
    if (row == nullptr) return {LbState::Unknown, std::nullopt};
    if (haproxy_status_up(row->status)) return {LbState::Up, std::nullopt};
    return {LbState::Down, failure_cause(row->check_status, icmp, passive)};
}

// First-match lookups over the rows, built once so a large table is not scanned per member.
class RowIndex {
public:
    // Stores pointers and string_view keys into `rows`, so the vector must outlive the index and
    // stay unmodified. emplace keeps the first row for a repeated key, matching the first-match
    // scan in member_status.
    explicit RowIndex(const std::vector<HaproxyStatRow>& rows) {
        for (const auto& row : rows) {
            switch (row.type) {
                case kStatTypeFrontend:
                    frontends_.emplace(row.pxname, &row);
                    // A frontend counts as open if any row with its name is OPEN or FULL, even
                    // when frontends_ kept an earlier row of that name.
                    if (row.status == "OPEN" || row.status == "FULL") open_frontends_.insert(row.pxname);
                    break;
                case kStatTypeBackend:
                    backends_.emplace(row.pxname, &row);
                    break;
                case kStatTypeServer:
                    // Server rows are grouped by backend name, then keyed by server name.
                    servers_[row.pxname].emplace(row.svname, &row);
                    break;
                default:
                    break;
            }
        }
    }

    const HaproxyStatRow* frontend(std::string_view name) const { return find(frontends_, name); }
    bool frontend_open(std::string_view name) const { return open_frontends_.contains(name); }
    const HaproxyStatRow* backend(std::string_view name) const { return find(backends_, name); }
    // Null both when the backend has no server rows and when the server is missing from them.
    const HaproxyStatRow* server(std::string_view backend, std::string_view server) const {
        const auto it = servers_.find(backend);
        return it == servers_.end() ? nullptr : find(it->second, server);
    }

private:
    using Map = std::unordered_map<std::string_view, const HaproxyStatRow*>;
    static const HaproxyStatRow* find(const Map& map, std::string_view key) {
        const auto it = map.find(key);
        return it == map.end() ? nullptr : it->second;
    }

    Map frontends_;
    Map backends_;
    std::unordered_set<std::string_view> open_frontends_;
    std::unordered_map<std::string_view, Map> servers_;
};

// Points into `counters`; null when the pool has no entry, for example because it is not a UDP
// target.
const TableCounterMap* pool_counters_of(const PoolTableCounters& counters, std::string_view pool_id) {
    const auto it = counters.find(pool_id);
    return it == counters.end() ? nullptr : &it->second;
}

// `up` counts Up members and `active` counts every member not administratively disabled, Down and
// Unknown included. With three members where one is Disabled and two are Up, and
// min_active_members 1: up 2 equals active 2, so Up. If one of the two were Down, the result is
// PartiallyUp. An empty pool is Down.
LbState pool_state(const std::vector<MemberStatus>& members, std::uint32_t min_active_members) {
    std::size_t up = 0;
    std::size_t active = 0;
    for (const auto& m : members) {
        if (m.status == LbState::Up) ++up;
        if (m.status != LbState::Disabled && m.status != LbState::GracefulDisabled) ++active;
    }
    if (up == 0 || up < min_active_members) return LbState::Down;
    return up == active ? LbState::Up : LbState::PartiallyUp;
}

// Disabled entries are ignored and nothing counted means Up. With two virtual servers Up and one
// pool PartiallyUp, counted is 3 and up is 2, giving PartiallyUp.
LbState consolidated_state(const LbStatus& status) {
    std::size_t counted = 0;
    std::size_t up = 0;
    const auto count = [&](LbState s) {
        if (s == LbState::Disabled) return;
        ++counted;
        if (s == LbState::Up) ++up;
    };
    for (const auto& vs : status.virtual_servers) count(vs.status);
    for (const auto& pool : status.pools) count(pool.status);
    if (counted == 0 || up == counted) return LbState::Up;
    return up == 0 ? LbState::Down : LbState::PartiallyUp;
}

// An absent value leaves the sum as is and an absent sum takes the value, so "no data" stays
// distinct from zero. Present values clamp: max minus 1 plus 5 gives max.
std::optional<std::uint64_t> add_saturating(std::optional<std::uint64_t> sum, std::optional<std::uint64_t> v) {
    if (!v) return sum;
    if (!sum) return v;
    return *sum > kMaxU64 - *v ? kMaxU64 : *sum + *v;
}

// The table counters of a member or pool written among its other members, in byte order of all
// the names: "bytes_in", "bytes_out", then `middle` (the keys between "bytes_out" and
// "packets_in"), then "packets_in", "packets_out", then `last`.
template <class Middle, class Last>
void write_with_table_counters(json::StreamWriter& w, const TableCounters& c, Middle middle, Last last) {
    if (c.bytes_in) {
        w.key("bytes_in");
        w.number(*c.bytes_in);
    }
    if (c.bytes_out) {
        w.key("bytes_out");
        w.number(*c.bytes_out);
    }
    // `middle` and `last` let the caller interleave its own keys so the whole object stays in byte
    // order.
    middle();
    if (c.packets_in) {
        w.key("packets_in");
        w.number(*c.packets_in);
    }
    if (c.packets_out) {
        w.key("packets_out");
        w.number(*c.packets_out);
    }
    last();
}

void write_text_member(json::StreamWriter& w, std::string_view name, std::string_view text) {
    w.key(name);
    w.string(text);
}

void write_number_member(json::StreamWriter& w, std::string_view name, std::uint64_t value) {
    w.key(name);
    w.number(value);
}

// Absent counters are left out rather than written as zero.
void put_table_counters(nlohmann::json& out, const TableCounters& c) {
    if (c.packets_in) out["packets_in"] = *c.packets_in;
    if (c.bytes_in) out["bytes_in"] = *c.bytes_in;
    if (c.packets_out) out["packets_out"] = *c.packets_out;
    if (c.bytes_out) out["bytes_out"] = *c.bytes_out;
}

}  // namespace

// Unknown, and any value outside the enum, falls through to "UNKNOWN".
std::string_view lb_state_text(LbState state) {
    switch (state) {
        case LbState::Up: return "UP";
        case LbState::PartiallyUp: return "PARTIALLY_UP";
        case LbState::Down: return "DOWN";
        case LbState::Disabled: return "DISABLED";
        case LbState::GracefulDisabled: return "GRACEFUL_DISABLED";
        case LbState::Unknown: break;
    }
    return "UNKNOWN";
}

// Reads nothing when the configuration is absent or disabled. Both reads block: the stats read on
// the haproxy socket, the table reads on `source`.
LbRuntime read_lb_runtime(pf::StatsSource& source, const std::optional<LbData>& data, std::string_view socket_path) {
    LbRuntime runtime;
    if (!data || !data->enabled) return runtime;
    // A failed read leaves haproxy_stats empty, which build_lb_status turns into Down members.
    runtime.haproxy_stats = read_haproxy_stats(socket_path);
    runtime.table_counters = read_table_counters(source, udp_targets(*data));
    return runtime;
}

// Targets without a pool are skipped. insert_or_assign lets a later target for the same pool
// replace an earlier one's counters.
PoolTableCounters read_table_counters(pf::StatsSource& source, const std::vector<UdpTarget>& targets) {
    PoolTableCounters out;
    for (const auto& target : targets) {
        if (target.pool == nullptr) continue;
        auto listing = source.show_table(std::string(kLbAnchor), target.table);
        if (listing) {
            out.insert_or_assign(target.pool->id, parse_table_counters(*listing));
        } else {
            log::warn(kLbStatsTarget, "LB table '{}' unavailable: {}", target.table,
                      utils::display_command_error(listing.error()));
            // Storing an empty map instead of nothing makes the pool's members Down with "UDP
            // probe failure" rather than Unknown.
            out.insert_or_assign(target.pool->id, TableCounterMap{});
        }
    }
    return out;
}

// Expects entry lines that start with an address, optionally followed by '/' and more, then
// tab-indented lines beginning "In/Pass:" or "Out/Pass:" that carry "Packets:" and "Bytes:"
// values. Indented lines before any entry, or after one whose address fails to parse, are ignored
// because `current` is null. A repeated address reuses its entry, so later lines overwrite its
// counters.
TableCounterMap parse_table_counters(std::string_view text) {
    TableCounterMap out;
    TableCounters* current = nullptr;
    for_each_status_line(text, [&](std::string_view line) {
        if (utils::trim(line).empty()) return;
        // Only a leading tab marks a counter line; a line indented with spaces is read as a new
        // entry.
        if (line.front() == '\t') {
            if (current == nullptr) return;
            std::string_view body = line;
            while (!body.empty() && is_space(body.front())) body.remove_prefix(1);
            if (body.starts_with("In/Pass:")) {
                current->packets_in = pf::counter_after_label("Packets:", body);
                current->bytes_in = pf::counter_after_label("Bytes:", body);
            } else if (body.starts_with("Out/Pass:")) {
                current->packets_out = pf::counter_after_label("Packets:", body);
                current->bytes_out = pf::counter_after_label("Bytes:", body);
            }
            return;
        }
        const std::string_view entry = utils::trim(line);
        const auto address = IpAddress::parse(entry.substr(0, entry.find('/')));
        current = address ? &out.try_emplace(*address).first->second : nullptr;
    });
    return out;
}

// Single-member form of the logic in build_lb_status, scanning the rows linearly instead of
// through a RowIndex; null rows stand for a failed stats read.
std::pair<LbState, std::optional<std::string>> member_status(const Member& member, std::string_view pool_id,
                                                             bool udp_only, bool icmp, bool passive,
                                                             const std::vector<HaproxyStatRow>* rows,
                                                             const TableCounterMap* pool_counters) {
    const HaproxyStatRow* found = nullptr;
    // The row is only looked up when member_state would use it.
    if (rows != nullptr && !udp_only && member.admin_state == AdminState::Enabled) {
        const std::string name = server_name(member.ip, member.port);
        for (const auto& row : *rows) {
            if (row.type == kStatTypeServer && row.pxname == pool_id && row.svname == name) {
                found = &row;
                break;
            }
        }
    }
    return member_state(member, udp_only, icmp, passive, rows != nullptr, found, pool_counters);
}

// Absent configuration yields a default status. A disabled configuration yields only the Disabled
// consolidated state, with no pools or virtual servers.
LbStatus build_lb_status(const std::optional<LbData>& data, const std::optional<std::string>& haproxy_stats,
                         const PoolTableCounters& table_counters, const IcmpProbeErrors& icmp_probe_errors) {
    LbStatus status;
    if (!data) return status;
    if (!data->enabled) {
        status.consolidated = LbState::Disabled;
        return status;
    }
    // No text (the socket failed) is told apart from a text without rows.
    const bool have_rows = haproxy_stats.has_value();
    // `rows` is declared before `index` so the pointers the index holds stay valid for the whole
    // function.
    const std::vector<HaproxyStatRow> rows = have_rows ? parse_show_stat(*haproxy_stats) : std::vector<HaproxyStatRow>{};
    const RowIndex index(rows);
    const ProfileUseMap use = map_pool_profiles(*data);

    for (const Pool& pool : data->pools) {
        const bool udp_only = is_udp_only(use, pool.id);
        const bool icmp = has_icmp_monitor(pool);
        const bool passive = has_passive_monitor(pool);
        const TableCounterMap* counters = pool_counters_of(table_counters, pool.id);
        PoolStatus ps;
        ps.id = pool.id;
        ps.members.reserve(pool.members.size());
        for (const Member& member : pool.members) {
            const HaproxyStatRow* row = nullptr;
            if (have_rows && !udp_only && member.admin_state == AdminState::Enabled) {
                row = index.server(pool.id, server_name(member.ip, member.port));
            }
            auto [state, cause] = member_state(member, udp_only, icmp, passive, have_rows, row, counters);
            MemberStatus ms{member.ip, member.port, state, std::move(cause), std::nullopt};
            // Probe errors are attached only for ICMP-monitored pools and are looked up by address
            // alone, so members sharing an address on different ports get the same error.
            if (icmp) {
                const auto it = icmp_probe_errors.find(member.ip);
                if (it != icmp_probe_errors.end()) ms.probe_error = it->second;
            }
            ps.members.push_back(std::move(ms));
        }
        ps.status = pool_state(ps.members, pool.min_active_members);
        status.pools.push_back(std::move(ps));
    }

    for (const VirtualServer& vs : data->virtual_servers) {
        // Starts Down; an enabled virtual server becomes Up only if both its pool and its frontend
        // qualify. Pool statuses are already built above because this loop reads them.
        VirtualServerStatus vss{vs.id, LbState::Down};
        if (!vs.enabled) {
            vss.status = LbState::Disabled;
        } else {
            // A virtual server whose pool id matches no pool stays Down.
            bool pool_ok = false;
            for (const auto& ps : status.pools) {
                if (ps.id == vs.pool) {
                    pool_ok = ps.status == LbState::Up || ps.status == LbState::PartiallyUp;
                    break;
                }
            }
            // FastUdp virtual servers are judged by their pool alone; others also need a frontend
            // row reported OPEN or FULL.
            const bool frontend_ok = vs.profile.type == ProfileType::FastUdp || index.frontend_open(vs.id);
            if (pool_ok && frontend_ok) vss.status = LbState::Up;
        }
        status.virtual_servers.push_back(std::move(vss));
    }
    status.consolidated = consolidated_state(status);
    return status;
}

// Entries with no matching haproxy row are skipped rather than reported with zeros.
LbStats build_lb_stats(const std::optional<LbData>& data, const std::optional<std::string>& haproxy_stats,
                       const PoolTableCounters& table_counters) {
    LbStats stats;
    if (!data || !data->enabled) return stats;
    const std::vector<HaproxyStatRow> rows = haproxy_stats ? parse_show_stat(*haproxy_stats)
                                                           : std::vector<HaproxyStatRow>{};
    const RowIndex index(rows);
    const ProfileUseMap use = map_pool_profiles(*data);

    for (const VirtualServer& vs : data->virtual_servers) {
        const HaproxyStatRow* row = index.frontend(vs.id);
        if (row == nullptr) continue;
        VirtualServerStats s{vs.id, row->scur, row->stot, row->rate, row->bin, row->bout, std::nullopt};
        // Only HTTP virtual servers report a request total, and it stays absent when the row had
        // no readable req_tot.
        if (vs.profile.type == ProfileType::Http) s.http_requests_total = row->req_tot;
        stats.virtual_servers.push_back(std::move(s));
    }

    for (const Pool& pool : data->pools) {
        // A UDP-only pool with no counters map is skipped. An empty map still yields a pool entry
        // with absent counters and no members. Members missing from the table are omitted from
        // both the list and the sum.
        if (is_udp_only(use, pool.id)) {
            const TableCounterMap* counters = pool_counters_of(table_counters, pool.id);
            if (counters == nullptr) continue;
            TableCounters sum;
            PoolStats ps{pool.id, TableCounters{}, {}};
            for (const Member& member : pool.members) {
                const auto it = counters->find(member.ip);
                if (it == counters->end()) continue;
                const TableCounters& c = it->second;
                sum.packets_in = add_saturating(sum.packets_in, c.packets_in);
                sum.bytes_in = add_saturating(sum.bytes_in, c.bytes_in);
                sum.packets_out = add_saturating(sum.packets_out, c.packets_out);
                sum.bytes_out = add_saturating(sum.bytes_out, c.bytes_out);
                ps.members.push_back(MemberStats{member.ip, member.port, c});
            }
            ps.counters = sum;
            stats.pools.push_back(std::move(ps));
            continue;
        }
        // Other pools need a backend row; their counters carry only the backend's current
        // sessions, and members without a server row are omitted.
        const HaproxyStatRow* backend = index.backend(pool.id);
        if (backend == nullptr) continue;
        PoolStats ps{pool.id, backend->scur, {}};
        for (const Member& member : pool.members) {
            const HaproxyStatRow* row = index.server(pool.id, server_name(member.ip, member.port));
            if (row == nullptr) continue;
            ps.members.push_back(
                MemberStats{member.ip, member.port, HaproxyMemberCounters{row->scur, row->stot, row->bin, row->bout}});
        }
        stats.pools.push_back(std::move(ps));
    }
    return stats;
}

// Optional member fields are omitted rather than written as null.
nlohmann::json lb_status_json(const LbStatus& status) {
    nlohmann::json vss = nlohmann::json::array();
    for (const auto& vs : status.virtual_servers) {
        vss.push_back({{"id", vs.id}, {"status", lb_state_text(vs.status)}});
    }
    nlohmann::json pools = nlohmann::json::array();
    for (const auto& pool : status.pools) {
        nlohmann::json members = nlohmann::json::array();
        for (const auto& m : pool.members) {
            nlohmann::json jm = nlohmann::json::object();
            jm["ip"] = m.ip.to_string();
            jm["port"] = m.port;
            jm["status"] = lb_state_text(m.status);
            if (m.failure_cause) jm["failure_cause"] = *m.failure_cause;
            if (m.probe_error) jm["probe_error"] = *m.probe_error;
            members.push_back(std::move(jm));
        }
        nlohmann::json jp = nlohmann::json::object();
        jp["id"] = pool.id;
        jp["status"] = lb_state_text(pool.status);
        jp["members"] = std::move(members);
        pools.push_back(std::move(jp));
    }
    nlohmann::json out = nlohmann::json::object();
    out["consolidated"] = lb_state_text(status.consolidated);
    out["virtual_servers"] = std::move(vss);
    out["pools"] = std::move(pools);
    return out;
}

nlohmann::json lb_stats_json(const LbStats& stats) {
    nlohmann::json vss = nlohmann::json::array();
    for (const auto& vs : stats.virtual_servers) {
        nlohmann::json j = nlohmann::json::object();
        j["id"] = vs.id;
        j["current_sessions"] = vs.current_sessions;
        j["total_sessions"] = vs.total_sessions;
        j["session_rate"] = vs.session_rate;
        j["rx_bytes"] = vs.rx_bytes;
        j["tx_bytes"] = vs.tx_bytes;
        if (vs.http_requests_total) j["http_requests_total"] = *vs.http_requests_total;
        vss.push_back(std::move(j));
    }
    nlohmann::json pools = nlohmann::json::array();
    for (const auto& pool : stats.pools) {
        nlohmann::json jp = nlohmann::json::object();
        jp["id"] = pool.id;
        // The pool's counters are either a haproxy session count or summed table counters, written
        // under different keys.
        if (const auto* sessions = std::get_if<std::uint64_t>(&pool.counters)) {
            jp["current_sessions"] = *sessions;
        } else {
            put_table_counters(jp, std::get<TableCounters>(pool.counters));
        }
        nlohmann::json members = nlohmann::json::array();
        for (const auto& m : pool.members) {
            nlohmann::json jm = nlohmann::json::object();
            jm["ip"] = m.ip.to_string();
            jm["port"] = m.port;
            if (const auto* h = std::get_if<HaproxyMemberCounters>(&m.counters)) {
                jm["current_sessions"] = h->current_sessions;
                jm["total_sessions"] = h->total_sessions;
                jm["bytes_in"] = h->bytes_in;
                jm["bytes_out"] = h->bytes_out;
            } else {
                put_table_counters(jm, std::get<TableCounters>(m.counters));
            }
            members.push_back(std::move(jm));
        }
        jp["members"] = std::move(members);
        pools.push_back(std::move(jp));
    }
    nlohmann::json out = nlohmann::json::object();
    out["virtual_servers"] = std::move(vss);
    out["pools"] = std::move(pools);
    return out;
}

// A size estimate of one kReplyBuildBytesPerMember unit per member, pool and virtual server. Two
// pools of three members and one virtual server give 6 + 2 + 1 = 9 units; a disabled or absent
// configuration gives 0.
std::size_t reply_build_bytes(const std::optional<LbData>& data) {
    if (!data || !data->enabled) return 0;
    std::size_t members = 0;
    for (const auto& pool : data->pools) members += pool.members.size();
    return (members + data->pools.size() + data->virtual_servers.size()) * kReplyBuildBytesPerMember;
}

// Keys of every object are written by hand in byte order, e.g. "consolidated", "pools",
// "virtual_servers" and, per member, "failure_cause", "ip", "port", "probe_error", "status";
// adding or reordering keys must keep that order.
void write_lb_status(json::StreamWriter& w, const LbStatus& status) {
    w.begin_object();
    write_text_member(w, "consolidated", lb_state_text(status.consolidated));
    w.key("pools");
    w.begin_array();
    for (const auto& pool : status.pools) {
        w.begin_object();
        write_text_member(w, "id", pool.id);
        w.key("members");
        w.begin_array();
        for (const auto& m : pool.members) {
            w.begin_object();
            if (m.failure_cause) write_text_member(w, "failure_cause", *m.failure_cause);
            write_text_member(w, "ip", m.ip.to_string());
            write_number_member(w, "port", m.port);
            if (m.probe_error) write_text_member(w, "probe_error", *m.probe_error);
            write_text_member(w, "status", lb_state_text(m.status));
            w.end_object();
        }
        w.end_array();
        write_text_member(w, "status", lb_state_text(pool.status));
        w.end_object();
    }
    w.end_array();
    w.key("virtual_servers");
    w.begin_array();
    for (const auto& vs : status.virtual_servers) {
        w.begin_object();
        write_text_member(w, "id", vs.id);
        write_text_member(w, "status", lb_state_text(vs.status));
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

void write_lb_stats(json::StreamWriter& w, const LbStats& stats) {
    w.begin_object();
    w.key("pools");
    w.begin_array();
    for (const auto& pool : stats.pools) {
        w.begin_object();
        // Deferred into a lambda so "members" can be written at its sorted place, right after
        // "id".
        const auto members = [&] {
            w.key("members");
            w.begin_array();
            for (const auto& m : pool.members) {
                w.begin_object();
                // Haproxy member keys in byte order: bytes_in, bytes_out, current_sessions, ip,
                // port, total_sessions.
                if (const auto* h = std::get_if<HaproxyMemberCounters>(&m.counters)) {
                    write_number_member(w, "bytes_in", h->bytes_in);
                    write_number_member(w, "bytes_out", h->bytes_out);
                    write_number_member(w, "current_sessions", h->current_sessions);
                    write_text_member(w, "ip", m.ip.to_string());
                    write_number_member(w, "port", m.port);
                    write_number_member(w, "total_sessions", h->total_sessions);
                } else {
                    // Yields bytes_in, bytes_out, ip, packets_in, packets_out, port: "ip" falls
                    // between the byte and packet keys, "port" after them.
                    write_with_table_counters(
                        w, std::get<TableCounters>(m.counters), [&] { write_text_member(w, "ip", m.ip.to_string()); },
                        [&] { write_number_member(w, "port", m.port); });
                }
                w.end_object();
            }
            w.end_array();
        };
        // Session pools sort as current_sessions, id, members.
        if (const auto* sessions = std::get_if<std::uint64_t>(&pool.counters)) {
            write_number_member(w, "current_sessions", *sessions);
            write_text_member(w, "id", pool.id);
            members();
        } else {
            // Table pools put id and members between the byte and packet keys; no key sorts after
            // packets_out, so `last` is empty.
            write_with_table_counters(
                w, std::get<TableCounters>(pool.counters),
                [&] {
                    write_text_member(w, "id", pool.id);
                    members();
                },
                [] {});
        }
        w.end_object();
    }
    w.end_array();
    w.key("virtual_servers");
    w.begin_array();
    for (const auto& vs : stats.virtual_servers) {
        w.begin_object();
        // Virtual server keys in byte order, http_requests_total only when present.
        write_number_member(w, "current_sessions", vs.current_sessions);
        if (vs.http_requests_total) write_number_member(w, "http_requests_total", *vs.http_requests_total);
        write_text_member(w, "id", vs.id);
        write_number_member(w, "rx_bytes", vs.rx_bytes);
        write_number_member(w, "session_rate", vs.session_rate);
        write_number_member(w, "total_sessions", vs.total_sessions);
        write_number_member(w, "tx_bytes", vs.tx_bytes);
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

}  // namespace zelkor::lb
