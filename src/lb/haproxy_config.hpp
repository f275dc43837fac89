#pragma once
// The text of haproxy.cfg for an accepted load-balancer configuration. Pure: it reads only its
// arguments, so the deploy can render, check and compare without touching the host.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lb/certs.hpp"
#include "lb/model/records.hpp"

namespace zelkor::lb {

inline constexpr std::string_view kHaproxyConfigFile = "/var/zelkor/haproxy.cfg";
inline constexpr std::string_view kHaproxyPidFile = "/var/run/haproxy.pid";
inline constexpr std::string_view kHaproxySocket = "/var/run/haproxy.sock";
// haproxy reads at most this many words of one line and refuses the whole file beyond that.
inline constexpr std::size_t kHaproxyMaxLineWords = 64;

// The whole file for `data` (whose `enabled` is true and which passed `validate_lb_data`).
// `cert_base_dir` is the directory the certificate files were written under.
std::string render_haproxy_config(const LbData& data, std::string_view cert_base_dir = kLbCertBaseDir);

// "s_{}_{}": the address with '.' and ':' as '_', and the port. Also the key by which the
// runtime addresses a member in haproxy.
std::string server_name(const IpAddress& ip, std::uint16_t port);

// "'{}'" with every '%' doubled, for texts haproxy reads as log-format.
std::string quote_haproxy_value(std::string_view text);

// "r{rule}_c{match}", with "!" in front for an inverse match.
std::string acl_name(std::size_t rule_index, std::size_t match_index, const Match& match);

// " if ..." for the actions of a rule, or empty when the rule has no matches.
std::string join_acl_conditions(std::size_t rule_index, const L7Rule& rule);

// The words the line of an action of `type` holds before its rule's conditions, "if" included
// (a quoted value is one word). What is left of kHaproxyMaxLineWords bounds the conditions.
std::size_t action_words_before_conditions(ActionType type);

}  // namespace zelkor::lb
