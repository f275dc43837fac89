// Deploys of the anchors "nat", "fip" and "user".

#include <fmt/format.h>

#include "pf/deploy.hpp"
#include "pf/deploy_support.hpp"
#include "pf/legacy.hpp"
#include "pf/lkg.hpp"
#include "pf/nat_text.hpp"
#include "pf/rule_file.hpp"
#include "pf/targets.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace zelkor::pf {

using detail::config_error;

void detail::save_loaded_file_as_lkg(const std::string& file, const std::string& lkg_path, std::string_view what) {
    auto loaded = utils::read_text_file(file);
    if (!loaded) {
        log::warn(kLogApply, "Failed to save {} LKG: Failed to read {}: {}", what, file, loaded.error().message);
        return;
    }
    if (auto st = save_pf_lkg(*loaded, lkg_path); !st) {
        log::warn(kLogApply, "Failed to save {} LKG: {}", what, st.error().message);
    }
}

PfStatus apply_nat(PfctlOps& ops, const PfPaths& paths, const NatData& data) {
    auto text = render_nat_rules(data.rules);
    if (!text) return config_error(text.error().message);

    const std::string nat_file = nat_rule_file(paths, data.incarnation);
    if (auto st = write_rule_file(nat_file, *text); !st) return config_error(st.error().message);
    const std::string flush_file = user_flush_file(paths);
    if (auto st = write_rule_file(flush_file, ""); !st) return config_error(st.error().message);

    if (auto st = ops.check_anchor(paths.nat_anchor, nat_file); !st) return st;
    if (auto st = ops.check_anchor(paths.user_anchor, flush_file); !st) return st;
    if (auto st = ops.load_anchor(paths.nat_anchor, nat_file); !st) return st;
    // The NAT anchor replaces the legacy rules; loading the empty file removes them.
    if (auto st = ops.load_anchor(paths.user_anchor, flush_file); !st) return st;

    if (auto st = save_pf_lkg(*text, paths.nat_lkg); !st) {
        log::warn(kLogApply, "Failed to save NAT LKG: {}", st.error().message);
    }
    return {};
}

PfStatus apply_floating_ips(PfctlOps& ops, const PfPaths& paths, const FloatingIpData& data) {
    auto text = render_floating_ips(data);
    if (!text) return config_error(text.error().message);

    const std::string file = fip_rule_file(paths, data.incarnation);
    if (auto st = write_rule_file(file, *text); !st) return config_error(st.error().message);
    if (auto st = ops.check_anchor(paths.fip_anchor, file); !st) return st;
    if (auto st = ops.load_anchor(paths.fip_anchor, file); !st) return st;

    if (auto st = save_pf_lkg(*text, paths.fip_lkg); !st) {
        log::warn(kLogApply, "Failed to save floating IP LKG: {}", st.error().message);
    }
    return {};
}

PfStatus apply_user_rules(PfctlOps& ops, const PfPaths& paths, const DeployData& data) {
    // Legacy texts go into the rule file as they are; nothing unchecked may reach it.
    if (auto problems = validate_legacy_rules(data)) {
        return config_error(legacy_validation_failed(*problems));
    }
    auto file = write_user_rules(data, paths.user_tmp_prefix);
    if (!file) return config_error(file.error().message);

    if (auto st = ops.check_anchor(paths.user_anchor, *file); !st) return st;
    if (auto st = ops.load_anchor(paths.user_anchor, *file); !st) return st;

    detail::save_loaded_file_as_lkg(*file, paths.user_lkg, "user");
    return {};
}

}  // namespace zelkor::pf
