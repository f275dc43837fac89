#pragma once
// A pf host for the deploy tests: every file in one scratch directory (temporary files under
// "tmp/", LKG copies under "lkg/"), and pfctl operations recorded as "op [anchor] [table] file"
// with the directory cut off; the calls listed in `failing` fail with stderr "rejected".

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/refused_rename.hpp"
#include "fakes.hpp"
#include "pf/paths.hpp"

namespace zelkor::pf::fixtures {

using zelkor::testing::LogCapture;
using zelkor::testing::MockPfctlOps;
using zelkor::testing::nonzero_pfctl;
using zelkor::testing::read_file;
using zelkor::testing::TempDir;

class DeployTest : public ::testing::Test {
protected:
    DeployTest() {
        std::filesystem::create_directory(dir.file("tmp"));
        std::filesystem::create_directory(dir.file("lkg"));
        paths = default_pf_paths();
        paths.system_conf_tmp = dir.file("tmp/system.conf");
        paths.user_tmp_prefix = dir.file("tmp/user");
        paths.tmp_prefix = dir.file("tmp/pf");
        paths.nat_tmp_prefix = dir.file("tmp/nat");
        paths.fip_tmp_prefix = dir.file("tmp/fip");
        lkg_into("lkg");
        paths.pass_all_conf = dir.file("tmp/pf.conf");

        using ::testing::_;
        using ::testing::Invoke;
        ON_CALL(ops, check_rules(_)).WillByDefault(Invoke([this](auto& f) { return record("check_rules", {f}); }));
        ON_CALL(ops, load_rules(_)).WillByDefault(Invoke([this](auto& f) { return record("load_rules", {f}); }));
        ON_CALL(ops, check_anchor(_, _))
            .WillByDefault(Invoke([this](auto& a, auto& f) { return record("check_anchor", {a, f}); }));
        ON_CALL(ops, load_anchor(_, _))
            .WillByDefault(Invoke([this](auto& a, auto& f) { return record("load_anchor", {a, f}); }));
        ON_CALL(ops, replace_table(_, _, _))
            .WillByDefault(Invoke([this](auto& a, auto& t, auto& f) { return record("replace_table", {a, t, f}); }));
        EXPECT_CALL(ops, kill_table(_, _)).Times(0);
        EXPECT_CALL(ops, dump_states()).Times(0);
        EXPECT_CALL(ops, kill_states_by_id(_)).Times(0);
        EXPECT_CALL(ops, kill_src_nodes(_)).Times(0);
    }

    // Puts every LKG file under `sub` ("missing/..." makes every save fail).
    void lkg_into(const std::string& sub) {
        paths.system_lkg = dir.file(sub + "/system.conf");
        paths.user_lkg = dir.file(sub + "/user.conf");
        paths.policy_lkg_prefix = dir.file(sub + "/policy");
        paths.nat_lkg = dir.file(sub + "/nat.conf");
        paths.fip_lkg = dir.file(sub + "/fip.conf");
        paths.default_lkg = dir.file(sub + "/default.conf");
        paths.tcp_strict_lkg = dir.file(sub + "/tcp-strict.conf");
    }

    // Content of a file named relative to the scratch directory; "<none>" when it does not exist.
    std::string file(const std::string& rel) const {
        const auto p = dir.file(rel);
        return std::filesystem::exists(p) ? read_file(p) : "<none>";
    }
    // Every file under "lkg/" with its content.
    std::map<std::string, std::string> lkg_files() const {
        std::map<std::string, std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir.file("lkg"))) {
            out[e.path().filename().string()] = read_file(e.path().string());
        }
        return out;
    }
    // An LKG copy from an earlier deploy, to see that a failed deploy leaves it alone.
    void seed_lkg(const std::string& name) { dir.write("lkg/" + name, "old\n"); }
    // The copy "lkg/{name}" cannot be saved: a directory that is not empty, and cannot be moved
    // aside, stands where its sibling goes, as a full or read-only disk would refuse it.
    void block_lkg_save(const std::string& name) {
        std::filesystem::create_directory(dir.file("lkg/" + name + ".tmp"));
        dir.write("lkg/" + name + ".tmp/in-the-way", "");
        refused.refuse(dir.file("lkg/" + name + ".tmp"));
    }

    std::string display(const PfStatus& st) const { return st ? "ok" : display_pf_error(st.error()); }

    TempDir dir;
    zelkor::testing::RefusedRenames refused;
    PfPaths paths;
    ::testing::NiceMock<MockPfctlOps> ops;
    std::vector<std::string> calls;
    std::set<std::string> failing;

private:
    PfStatus record(const std::string& op, std::vector<std::string> args) {
        std::string call = op;
        for (auto& a : args) {
            if (a.rfind(dir.path() + "/", 0) == 0) a = a.substr(dir.path().size() + 1);
            call += " " + a;
        }
        calls.push_back(call);
        if (!failing.count(call)) return {};
        const auto err = nonzero_pfctl("...", 1, "rejected");
        const std::string file = dir.file(args.back());
        if (op == "check_rules") return tl::unexpected(PfError::syntax_check(file, err));
        if (op == "load_rules") return tl::unexpected(PfError::load(file, err));
        if (op == "check_anchor") return tl::unexpected(PfError::anchor_syntax_check(args[0], file, err));
        if (op == "load_anchor") return tl::unexpected(PfError::anchor_load(args[0], file, err));
        return tl::unexpected(PfError::table_replace(args[0], args[1], err));
    }
};

}  // namespace zelkor::pf::fixtures
