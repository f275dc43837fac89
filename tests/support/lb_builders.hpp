#pragma once
// Small builders of load-balancer records for the tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lb/model/records.hpp"

namespace zelkor::lb::builders {

inline IpAddress ip(std::string_view text) { return *IpAddress::parse(text); }

inline Member member(std::string_view address, std::uint16_t port, AdminState state = AdminState::Enabled) {
    Member m{ip(address), port};
    m.admin_state = state;
    return m;
}

inline VirtualServer server(std::string id, std::string_view address, ProfileType type, std::string pool,
                            std::vector<std::string> ports = {"80"}) {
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

}  // namespace zelkor::lb::builders
