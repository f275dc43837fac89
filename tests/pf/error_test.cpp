/*
 * Checks that each PfError variant renders both a user-facing text and a structured debug text,
 * and that turning one into the general error keeps its pfctl failure as the cause. Both tests
 * build that inner failure with nonzero_pfctl, so every expected string embeds the same pfctl
 * command line.
 */
#include "pf/error.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"

namespace zelkor::pf {
namespace {

using testing::nonzero_pfctl;

// One non-zero pfctl failure is shared by all the command-backed variants. Its display text
// follows each variant's own prefix, and its debug text nests as the "source" field. For example,
// load("/f", src) displays as "Failed to load PF rules from /f: /sbin/pfctl -x failed (code 1):
// bad".
TEST(PfError, DisplayAndDebugTextsOfEveryVariant) {
    const auto src = nonzero_pfctl("-x", 1, "bad");
    const std::string shown = "/sbin/pfctl -x failed (code 1): bad";
    const std::string dbg = R"(NonZero { program: "/sbin/pfctl", args: "-x", code: 1, stderr: "bad" })";
    struct Case {
        PfError err;
        std::string display;
        std::string debug;
    };
    const Case cases[] = {
        {PfError::syntax_check("/f", src), "PF syntax check failed for /f: " + shown,
         R"(SyntaxCheck { file: "/f", source: )" + dbg + " }"},
        {PfError::load("/f", src), "Failed to load PF rules from /f: " + shown,
         R"(Load { file: "/f", source: )" + dbg + " }"},
        {PfError::anchor_syntax_check("a", "/f", src), "PF anchor 'a' syntax check failed for /f: " + shown,
         R"(AnchorSyntaxCheck { anchor: "a", file: "/f", source: )" + dbg + " }"},
        {PfError::anchor_load("a", "/f", src), "Failed to load PF anchor 'a' rules from /f: " + shown,
         R"(AnchorLoad { anchor: "a", file: "/f", source: )" + dbg + " }"},
        {PfError::table_replace("a", "t", src), "Failed to replace table 't' in anchor 'a': " + shown,
         R"(TableReplace { anchor: "a", table: "t", source: )" + dbg + " }"},
        {PfError::table_kill("a", "t", src), "Failed to kill table 't' in anchor 'a': " + shown,
         R"(TableKill { anchor: "a", table: "t", source: )" + dbg + " }"},
        {PfError::state_dump(src), "Failed to dump PF states: " + shown, "StateDump { source: " + dbg + " }"},
        {PfError::state_kill("1/2", src), "Failed to kill PF state 1/2: " + shown,
         R"(StateKill { id: "1/2", source: )" + dbg + " }"},
        {PfError::src_node_kill("::1", src), "Failed to kill PF source-tracking nodes towards ::1: " + shown,
         R"(SrcNodeKill { addr: "::1", source: )" + dbg + " }"},
        {PfError::enable("pfctl: no pf\n"), "Failed to enable PF: pfctl: no pf\n", R"(Enable("pfctl: no pf\n"))"},
        {PfError::config("write /tmp/x: denied"), "write /tmp/x: denied", R"(Config("write /tmp/x: denied"))"},
    };
    // enable and config wrap a plain string, so no command text appears in them, and config
    // displays its string unchanged.
    for (const auto& c : cases) {
        EXPECT_EQ(display_pf_error(c.err), c.display);
        EXPECT_EQ(debug_pf_error(c.err), c.debug);
    }
}

// A variant wrapping a command error gives that error's display text as its single cause. enable
// holds only a string, so it gives no cause at all.
TEST(PfError, AsGeneralErrorKeepsTheCommandErrorAsCause) {
    const auto with_cause = pf_error_to_error(PfError::load("/f", nonzero_pfctl("-f /f", 2, "x")));
    EXPECT_EQ(with_cause.message, "Failed to load PF rules from /f: /sbin/pfctl -f /f failed (code 2): x");
    EXPECT_EQ(with_cause.causes, std::vector<std::string>{"/sbin/pfctl -f /f failed (code 2): x"});

    const auto without = pf_error_to_error(PfError::enable("off"));
    EXPECT_EQ(without.message, "Failed to enable PF: off");
    EXPECT_TRUE(without.causes.empty());
}

}  // namespace
}  // namespace zelkor::pf
