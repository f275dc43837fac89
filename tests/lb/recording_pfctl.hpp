/*
 * Stands in for PfctlOps in tests. It records each call as its operation name followed by its
 * arguments, in one list guarded by a mutex. Operations named through fail() return a config error
 * "<op> refused" until heal() removes them, and the call is recorded either way. load_anchor keeps
 * the loaded file's text for loaded(), replace_table records the table file's content instead of
 * its path, and dump_states answers with the public listing.
 */
#pragma once
// A PfctlOps that records every call as an argument list and answers from a script.

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pf/pfctl.hpp"

namespace zelkor::lb::udp_testing {

class RecordingPfctl : public pf::PfctlOps {
public:
    using Call = std::vector<std::string>;

    pf::PfStatus check_rules(const std::string& file) override { return record({"check_rules", file}); }
    pf::PfStatus load_rules(const std::string& file) override { return record({"load_rules", file}); }
    pf::PfStatus check_anchor(const std::string& anchor, const std::string& file) override {
        return record({"check_anchor", anchor, file});
    }
    // The file is read only after a successful record, so a refused load leaves the anchor's
    // previous rules in loaded().
    pf::PfStatus load_anchor(const std::string& anchor, const std::string& file) override {
        auto st = record({"load_anchor", anchor, file});
        if (st) {
            std::ifstream in(file);
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::lock_guard lock(mu_);
            loaded_[anchor] = std::move(content);
        }
        return st;
    }
    // The rules an anchor was last loaded with.
    std::string loaded(const std::string& anchor) const {
        std::lock_guard lock(mu_);
        const auto it = loaded_.find(anchor);
        return it == loaded_.end() ? std::string() : it->second;
    }
    // The recorded call carries the file's content, not its path, so tests compare table entries
    // directly.
    pf::PfStatus replace_table(const std::string& anchor, const std::string& table, const std::string& file) override {
        std::ifstream in(file);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return record({"replace_table", anchor, table, content});
    }
    pf::PfStatus kill_table(const std::string& anchor, const std::string& table) override {
        return record({"kill_table", anchor, table});
    }
    // A refused dump returns the recorded error; otherwise listing is copied under the mutex.
    tl::expected<std::string, pf::PfError> dump_states() override {
        if (auto st = record({"dump_states"}); !st) return tl::unexpected(st.error());
        std::lock_guard lock(mu_);
        return listing;
    }
    // The ids follow the name as separate arguments; an empty id list records just the name.
    pf::PfStatus kill_states_by_id(const std::vector<std::string>& ids) override {
        Call call{"kill_states_by_id"};
        call.insert(call.end(), ids.begin(), ids.end());
        return record(std::move(call));
    }
    pf::PfStatus kill_src_nodes(const boost::asio::ip::address& addr) override {
        return record({"kill_src_nodes", addr.to_string()});
    }

    // Returns a copy, so callers can inspect it while other threads keep recording.
    std::vector<Call> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        calls_.clear();
    }
    // Operations named here fail (as a command would), until removed.
    void fail(const std::string& op) {
        std::lock_guard lock(mu_);
        failing_.insert(op);
    }
    void heal(const std::string& op) {
        std::lock_guard lock(mu_);
        failing_.erase(op);
    }

    std::string listing;

private:
    // The name is copied before the call is moved into the list. Every call is recorded, refused
    // or not, and each caller passes a non-empty call with its name first.
    pf::PfStatus record(Call call) {
        std::lock_guard lock(mu_);
        const std::string op = call.front();
        calls_.push_back(std::move(call));
        if (!failing_.contains(op)) return {};
        return tl::unexpected(pf::PfError::config(op + " refused"));
    }

    // Mutable, so the const calls() and loaded() can lock it.
    mutable std::mutex mu_;
    std::vector<Call> calls_;
    std::map<std::string, std::string> loaded_;
    std::set<std::string> failing_;
};

}  // namespace zelkor::lb::udp_testing
