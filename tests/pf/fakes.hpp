/*
 * Supplies gmock doubles for the three pf seams (pfctl operations, stats reading, host
 * preparation), a scripted command runner, a guard that lowers the log threshold, and builders for
 * CommandError values. Tests script the mocks with ON_CALL or EXPECT_CALL, or replace
 * FakeRunner::answer before passing runner() to the code under test, then inspect calls or
 * argvs(). non_zero_error is where NonZero errors are put together, and nonzero_pfctl pins their
 * program to pf::kPfctlPath.
 */
#pragma once
// Fakes of the host seams and a log capture shared by the pf tests.

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "../support/log_capture.hpp"
#include "../support/temp_dir.hpp"

#include "pf/init.hpp"
#include "pf/pfctl.hpp"
#include "pf/stats_source.hpp"
#include "utils/command_runner.hpp"
#include "utils/log.hpp"

namespace zelkor::testing {

using pf::PfctlOps;
using pf::PfError;
using pf::PfHost;
using pf::PfStatus;
using pf::StatsSource;
using pf::StatsText;

// Mocks every operation that pf code reaches through PfctlOps. The init tests wrap it in NiceMock
// or StrictMock and wire behaviour per test.
class MockPfctlOps : public PfctlOps {
public:
    MOCK_METHOD(PfStatus, check_rules, (const std::string&), (override));
    MOCK_METHOD(PfStatus, load_rules, (const std::string&), (override));
    MOCK_METHOD(PfStatus, check_anchor, (const std::string&, const std::string&), (override));
    MOCK_METHOD(PfStatus, load_anchor, (const std::string&, const std::string&), (override));
    MOCK_METHOD(PfStatus, replace_table, (const std::string&, const std::string&, const std::string&), (override));
    MOCK_METHOD(PfStatus, kill_table, (const std::string&, const std::string&), (override));
    MOCK_METHOD((tl::expected<std::string, PfError>), dump_states, (), (override));
    MOCK_METHOD(PfStatus, kill_states_by_id, (const std::vector<std::string>&), (override));
    MOCK_METHOD(PfStatus, kill_src_nodes, (const boost::asio::ip::address&), (override));
};

class MockStatsSource : public StatsSource {
public:
    // read_rules and read_interfaces hand the show_ readers' texts on unless a test says otherwise.
    MockStatsSource() {
        ON_CALL(*this, read_rules)
            .WillByDefault([this](pf::RuleListing which, const std::string& anchor, const utils::OutputSink& sink) {
                return StatsSource::read_rules(which, anchor, sink);
            });
        ON_CALL(*this, read_interfaces).WillByDefault([this](const utils::OutputSink& sink) {
            return StatsSource::read_interfaces(sink);
        });
    }
    MOCK_METHOD(StatsText, show_nat_rules, (), (override));
    MOCK_METHOD(StatsText, show_anchor_nat_rules, (const std::string&), (override));
    MOCK_METHOD(StatsText, show_filter_rules, (), (override));
    MOCK_METHOD(StatsText, show_anchor_filter_rules, (const std::string&), (override));
    MOCK_METHOD((tl::expected<bool, utils::CommandError>), read_rules,
                (pf::RuleListing, const std::string&, const utils::OutputSink&), (override));
    MOCK_METHOD(StatsText, show_interfaces, (), (override));
    MOCK_METHOD((tl::expected<void, utils::CommandError>), read_interfaces, (const utils::OutputSink&), (override));
    MOCK_METHOD(StatsText, show_table, (const std::string&, const std::string&), (override));
};

// Host steps that init_pf performs before any rule restore, in the order the init tests enforce.
class MockPfHost : public PfHost {
public:
    MOCK_METHOD(Status, load_kernel_module, (const std::string&), (override));
    MOCK_METHOD(Status, set_sysctl, (const std::string&, std::int32_t), (override));
    MOCK_METHOD(PfStatus, enable_pf, (), (override));
};

// args is a single space-joined string, not an argv. Fields not set here keep their defaults.
inline utils::CommandError non_zero_error(std::string program, std::string args, int code, std::string err) {
    utils::CommandError e;
    e.kind = utils::CommandError::Kind::NonZero;
    e.program = std::move(program);
    e.args = std::move(args);
    e.code = code;
    e.stderr_text = std::move(err);
    return e;
}

// A command runner that runs nothing: it records every spec and answers from a script.
class FakeRunner {
public:
    using Answer = tl::expected<utils::CommandOutput, utils::CommandError>;

    // Default answer: exit 0 with empty output.
    std::function<Answer(const utils::CommandSpec&)> answer = [](const utils::CommandSpec&) {
        return Answer(utils::CommandOutput{});
    };
    // Every spec passed to either entry point, in call order, including those the script answers
    // with an error.
    std::vector<utils::CommandSpec> calls;

    // Both entry points share the script; `run` judges the exit code as run_command does.
    utils::CommandRunner runner() {
        // The first entry passes transport errors through, turns a non-zero exit into NonZero, and
        // otherwise yields stdout. The second yields the raw output with its code. An answer of
        // code 2 with stderr "x" for program /sbin/pfctl and args {"-f","/f"} gives NonZero{args
        // "-f /f", code 2, stderr "x"} from the first entry and the CommandOutput itself from the
        // second.
        return utils::CommandRunner{
            [this](const utils::CommandSpec& spec) -> tl::expected<std::string, utils::CommandError> {
                auto out = record(spec);
                if (!out) return tl::unexpected(out.error());
                if (out->code != 0) return tl::unexpected(non_zero(spec, out->code, out->stderr_text));
                return out->stdout_text;
            },
            [this](const utils::CommandSpec& spec) { return record(spec); },
        };
    }

    // Keeps only each call's args, dropping the program, in call order.
    std::vector<std::vector<std::string>> argvs() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& c : calls) out.push_back(c.args);
        return out;
    }

    static utils::CommandError non_zero(const utils::CommandSpec& spec, int code, std::string err) {
        return non_zero_error(spec.program, join(spec.args), code, std::move(err));
    }
    // secs is fixed at 30 rather than taken from the spec.
    static utils::CommandError timeout(const utils::CommandSpec& spec) {
        utils::CommandError e;
        e.kind = utils::CommandError::Kind::Timeout;
        e.program = spec.program;
        e.args = join(spec.args);
        e.secs = 30;
        return e;
    }
    // What the runner gives for a program that wrote past the bound of its CommandSpec.
    static utils::CommandError too_much_output(const utils::CommandSpec& spec) {
        utils::CommandError e;
        e.kind = utils::CommandError::Kind::OutputLimit;
        e.program = spec.program;
        e.args = join(spec.args);
        e.output_max = spec.output_max;
        return e;
    }
    // Joins with single spaces and no leading or trailing space, so {"-a","fip","-f"} becomes "-a
    // fip -f" and an empty vector becomes "".
    static std::string join(const std::vector<std::string>& args) {
        std::string s;
        for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
        return s;
    }

private:
    // Records before answering, so a call is listed even when the scripted answer is an error.
    Answer record(const utils::CommandSpec& spec) {
        calls.push_back(spec);
        return answer(spec);
    }
};

// Lets debug events through while alive.
class DebugThreshold {
public:
    // The destructor restores the saved level, so nested guards unwind in reverse order.
    DebugThreshold() : saved_(log::threshold()) { log::set_threshold(log::Level::Debug); }
    ~DebugThreshold() { log::set_threshold(saved_); }

private:
    log::Level saved_;
};

// Keeps only each event's text, in capture order, dropping level and target.
inline std::vector<std::string> texts(LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& e : logs.events()) out.push_back(e.text);
    return out;
}

// Lets test expectations spell the failure as "/sbin/pfctl <args> failed (code N): <stderr>", the
// form the error tests check.
inline utils::CommandError nonzero_pfctl(std::string args, int code, std::string err) {
    return non_zero_error(pf::kPfctlPath, std::move(args), code, std::move(err));
}

}  // namespace zelkor::testing
