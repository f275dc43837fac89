#pragma once
// Small builders of load-balancer configurations for the UDP tests.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lb/model/records.hpp"

namespace zelkor::lb::udp_testing {

inline IpAddress ip(std::string_view text) { return *IpAddress::parse(text); }

inline Member member(std::string_view address, std::uint16_t port, AdminState state = AdminState::Enabled) {
    Member m{ip(address), port};
    m.admin_state = state;
    return m;
}

inline VirtualServer server(std::string id, std::string_view address, ProfileType type, std::string pool,
                            std::vector<std::string> ports) {
    VirtualServer v;
    v.id = std::move(id);
    v.ip_address = ip(address);
    v.ports = std::move(ports);
    v.profile.type = type;
    v.pool = std::move(pool);
    return v;
}

inline Pool pool(std::string id, std::vector<Member> members) {
    Pool p;
    p.id = std::move(id);
    p.members = std::move(members);
    return p;
}

inline Monitor udp_monitor(std::optional<std::string> send, std::optional<std::string> receive) {
    Monitor m;
    m.type = MonitorType::Udp;
    m.send = std::move(send);
    m.receive = std::move(receive);
    return m;
}

// One fast_udp virtual server on 192.0.2.10 port 53 in front of pool `id`.
inline LbData udp_service(std::string id, std::vector<Member> members) {
    LbData data;
    data.virtual_servers.push_back(server("vs-" + id, "192.0.2.10", ProfileType::FastUdp, id, {"53"}));
    data.pools.push_back(pool(std::move(id), std::move(members)));
    return data;
}

}  // namespace zelkor::lb::udp_testing
