#pragma once
// Small builders of load-balancer configurations for the UDP tests.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../support/lb_builders.hpp"
#include "lb/model/records.hpp"

namespace zelkor::lb::udp_testing {

using builders::ip;
using builders::member;
using builders::pool;
using builders::server;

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
