#pragma once
// Every change the daemon makes to pf goes through /sbin/pfctl with a fixed argument vector.
// PfctlOps is what deploys, the anchor loader, the start-up restore and the other subsystems
// hold; Pfctl is its one implementation, stateless and shared.

#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <tl/expected.hpp>

#include "pf/error.hpp"
#include "utils/command_runner.hpp"

namespace zelkor::pf {

inline constexpr const char* kPfctlPath = "/sbin/pfctl";
// The most a state listing ("-s state -vv") is read to (utils/command_bounds.hpp).
using utils::kStateListingMax;

using PfStatus = tl::expected<void, PfError>;

class PfctlOps {
public:
    virtual ~PfctlOps() = default;

    virtual PfStatus check_rules(const std::string& file) = 0;
    virtual PfStatus load_rules(const std::string& file) = 0;
    virtual PfStatus check_anchor(const std::string& anchor, const std::string& file) = 0;
    virtual PfStatus load_anchor(const std::string& anchor, const std::string& file) = 0;
    virtual PfStatus replace_table(const std::string& anchor, const std::string& table,
                                   const std::string& file) = 0;
    virtual PfStatus kill_table(const std::string& anchor, const std::string& table) = 0;
    // pfctl's standard output, unchanged.
    virtual tl::expected<std::string, PfError> dump_states() = 0;
    // One pfctl run per id, in order; stops at the first failure.
    virtual PfStatus kill_states_by_id(const std::vector<std::string>& ids) = 0;
    // Removes every source-tracking node from any source towards `addr`.
    virtual PfStatus kill_src_nodes(const boost::asio::ip::address& addr) = 0;
};

class Pfctl final : public PfctlOps {
public:
    Pfctl();
    explicit Pfctl(utils::CommandRunner runner);

    PfStatus check_rules(const std::string& file) override;
    PfStatus load_rules(const std::string& file) override;
    PfStatus check_anchor(const std::string& anchor, const std::string& file) override;
    PfStatus load_anchor(const std::string& anchor, const std::string& file) override;
    PfStatus replace_table(const std::string& anchor, const std::string& table, const std::string& file) override;
    PfStatus kill_table(const std::string& anchor, const std::string& table) override;
    tl::expected<std::string, PfError> dump_states() override;
    PfStatus kill_states_by_id(const std::vector<std::string>& ids) override;
    PfStatus kill_src_nodes(const boost::asio::ip::address& addr) override;

private:
    tl::expected<std::string, utils::CommandError> pfctl(std::vector<std::string> args,
                                                         std::size_t output_max = utils::kCommandOutputMax) const;

    utils::CommandRunner runner_;
};

// Switches pf on ("-e"); pf already enabled counts as success. Used once, by the start-up restore.
PfStatus enable_pf(const utils::CommandRunner& runner = utils::system_command_runner());

}  // namespace zelkor::pf
