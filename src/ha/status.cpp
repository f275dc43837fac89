/*
 * Reads ifconfig output for CARP lines and link state, and builds the HA status JSON.
 * get_ha_status fetches each interface once through HaSystemOps, matches every configured vhid to
 * its "carp:" line, and adds the pf state count and the demotion value. interface_is_down decides
 * from the same kind of output whether an interface counts as down.
 */
#include <map>

#include "ha/ha.hpp"
#include "utils/text.hpp"

namespace zelkor::ha {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Example: "carp: MASTER vhid 1 advskew 100" gives ["carp:","MASTER","vhid","1","advskew","100"].
std::vector<std::string_view> tokens_of(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Lines without their line end.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!fn(line)) return;
    }
}

}  // namespace

// Only the first occurrence of the key counts. A missing, non-numeric or too-large value, such as
// "vhid 300", gives nullopt without looking further.
std::optional<std::uint8_t> find_u8_after(const std::vector<std::string_view>& tokens, std::string_view key) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i] != key) continue;
        if (i + 1 == tokens.size()) return std::nullopt;
        auto v = utils::parse_unsigned(tokens[i + 1], 255);
        if (!v) return std::nullopt;
        return static_cast<std::uint8_t>(*v);
    }
    return std::nullopt;
}

std::optional<CarpLine> parse_carp_status(std::string_view output, std::uint8_t vhid) {
    std::optional<CarpLine> found;
    for_each_line(output, [&](std::string_view line) {
        while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
        if (line.size() <= 4 || !line.starts_with("carp:")) return true;
        const auto tokens = tokens_of(line);
        // A missing vhid is nullopt, which never equals a number, so the line is skipped.
        if (find_u8_after(tokens, "vhid") != vhid) return true;
        // The word after "carp:" is the state, such as "MASTER". A missing advskew reads as 0.
        found = CarpLine{tokens.size() > 1 ? std::string(tokens[1]) : std::string(),
                         find_u8_after(tokens, "advskew").value_or(0)};
        // Stops at the first line with this vhid.
        return false;
    });
    return found;
}

// Calls show_interface once per distinct interface; each output is kept in `outputs` for the other
// vhids on it. Any failing command fails the whole status.
HaResult<nlohmann::json> get_ha_status(HaSystemOps& ops, const HaConfig& config) {
    std::map<std::string, std::string> outputs;
    std::vector<std::string> states;
    nlohmann::json carp = nlohmann::json::array();
    for (const auto& v : config.carp) {
        auto it = outputs.find(v.iface);
        if (it == outputs.end()) {
            auto shown = ops.show_interface(v.iface);
            if (!shown) return tl::unexpected(std::move(shown.error()));
            it = outputs.emplace(v.iface, std::move(*shown)).first;
        }
        const auto line = parse_carp_status(it->second, v.vhid);
        // No matching line gives "UNKNOWN", and advskew then falls back to the configured value.
        const std::string state = line ? line->state : "UNKNOWN";
        states.push_back(state);
        carp.push_back(nlohmann::json{{"vhid", v.vhid},
                                      {"iface", v.iface},
                                      {"state", state},
                                      {"advskew", line ? line->advskew : v.advskew}});
    }
    auto count = ops.pf_state_count();
    if (!count) return tl::unexpected(std::move(count.error()));
    auto demotion = ops.read_carp_demotion();
    if (!demotion) return tl::unexpected(std::move(demotion.error()));

    auto all = [&](std::string_view word) {
        for (const auto& s : states) {
            if (s != word) return false;
        }
        return true;
    };
    // Example: MASTER and MASTER give MASTER, MASTER and UNKNOWN give MIXED, and an empty carp
    // list gives MIXED.
    std::string consolidated = "MIXED";
    if (!states.empty() && all("MASTER")) consolidated = "MASTER";
    else if (!states.empty() && all("BACKUP")) consolidated = "BACKUP";

    nlohmann::json pfsync{{"state_count", *count}, {"syncdev", config.pfsync.syncdev}, {"syncpeer", nullptr}};
    // Null when unset, the multicast default.
    if (config.pfsync.syncpeer) pfsync["syncpeer"] = config.pfsync.syncpeer->to_string();
    return nlohmann::json{{"carp", std::move(carp)},
                          {"consolidated", consolidated},
                          {"demotion", *demotion},
                          {"pfsync", std::move(pfsync)}};
}

// Down when the first "flags=<...>" list lacks the exact word UP, or any status line says "no
// carrier". Example: "flags=8802<BROADCAST,SIMPLEX>" is down. Output with neither line counts as
// up.
bool interface_is_down(std::string_view output) {
    std::optional<bool> flags_down;
    bool no_carrier = false;
    for_each_line(output, [&](std::string_view line) {
        if (!flags_down) {
            const auto f = line.find("flags=");
            if (f != std::string_view::npos) {
                const auto lt = line.find('<', f);
                const auto gt = lt == std::string_view::npos ? lt : line.find('>', lt);
                if (gt != std::string_view::npos) {
                    bool up = false;
                    std::string_view list = line.substr(lt + 1, gt - lt - 1);
                    for (std::size_t pos = 0;;) {
                        const auto comma = list.find(',', pos);
                        // Whole-item compare, so an item that merely contains "UP" does not count.
                        if (list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos) ==
                            "UP") {
                            up = true;
                        }
                        if (comma == std::string_view::npos) break;
                        pos = comma + 1;
                    }
                    flags_down = !up;
                }
            }
        }
        std::string_view trimmed = line;
        while (!trimmed.empty() && is_blank(trimmed.front())) trimmed.remove_prefix(1);
        if (trimmed.size() > 6 && trimmed.starts_with("status:") && trimmed.find("no carrier") != std::string_view::npos) {
            no_carrier = true;
        }
        return true;
    });
    return flags_down.value_or(false) || no_carrier;
}

}  // namespace zelkor::ha
