/*
 * Checks floating IP bindings in two passes. The first checks each binding's interface and both
 * addresses, and catches a public or private address used by more than one binding. The second
 * catches a public address that is another binding's private address. Addresses are compared as
 * raw texts, so duplicates are found even among invalid ones. Messages follow binding order and
 * are joined by join_messages.
 */
#include <map>
#include <set>

#include <fmt/format.h>

#include "pf/messages.hpp"
#include "pf/parse.hpp"
#include "pf/validate.hpp"
#include "utils/secret_text.hpp"

namespace zelkor::pf {

std::optional<std::string> validate_floating_ips(const FloatingIpData& data) {
    utils::ProblemList out;
    // Addresses compare as texts, valid or not.
    std::set<std::string_view> seen_public;
    // Maps each private address to the index of the last binding holding it. The views point into
    // data.bindings, which outlives this function.
    std::map<std::string_view, std::size_t> private_owner;

    for (std::size_t i = 0; i < data.bindings.size(); ++i) {
        const auto& b = data.bindings[i];
        const std::string label = fmt::format("binding-{}", i);
        if (auto problem = interface_problem("iface", b.iface)) out.push_back(fmt::format("{}: {}", label, *problem));
        if (!is_bare_ipv4(b.public_ip)) {
            out.push_back(fmt::format("{}: {} '{}' is not a bare IPv4 address", label, "public_ip",
                                      utils::shown_value(b.public_ip)));
        }
        if (!is_bare_ipv4(b.private_ip)) {
            out.push_back(fmt::format("{}: {} '{}' is not a bare IPv4 address", label, "private_ip",
                                      utils::shown_value(b.private_ip)));
        }
        // A binding whose two addresses are equal is reported here, and the it->second != i test
        // below keeps it from being reported again.
        if (b.public_ip == b.private_ip) {
            out.push_back(fmt::format("{}: public_ip equals private_ip '{}'", label, utils::shown_value(b.public_ip)));
        }
        if (!seen_public.insert(b.public_ip).second) {
            out.push_back(fmt::format("{}: duplicate public_ip '{}'", label, utils::shown_value(b.public_ip)));
        }
        auto [it, inserted] = private_owner.try_emplace(b.private_ip, i);
        if (!inserted) {
            out.push_back(fmt::format("{}: duplicate private_ip '{}'", label, utils::shown_value(b.private_ip)));
            // The owner moves to the later binding. For example, if bindings 0 and 2 share private
            // X and binding 1 has public X, binding 1 is reported against binding-2.
            it->second = i;
        }
    }

    // A second pass is needed because a private address can appear in a later binding than the
    // public address that clashes with it.
    for (std::size_t i = 0; i < data.bindings.size(); ++i) {
        const auto& b = data.bindings[i];
        const auto it = private_owner.find(b.public_ip);
        if (it != private_owner.end() && it->second != i) {
            out.push_back(fmt::format("binding-{}: public_ip '{}' is private_ip of binding-{}", i,
                                      utils::shown_value(b.public_ip), it->second));
        }
    }
    return join_messages(out);
}

}  // namespace zelkor::pf
