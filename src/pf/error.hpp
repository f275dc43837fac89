#pragma once
// The error of every pfctl operation: which step failed, on what, and the command runner's error.

#include <optional>
#include <string>

#include "utils/command.hpp"
#include "utils/error.hpp"

namespace zelkor::pf {

struct PfError {
    enum class Kind {
        SyntaxCheck,
        Load,
        AnchorSyntaxCheck,
        AnchorLoad,
        TableReplace,
        TableKill,
        StateDump,
        StateKill,
        SrcNodeKill,
        Enable,
        Config,
    };
    Kind kind = Kind::Config;
    std::string file;
    std::string anchor;
    std::string table;
    std::string id;
    std::string addr;
    std::string text;  // Enable and Config
    std::optional<utils::CommandError> source;

    static PfError syntax_check(std::string file, utils::CommandError src);
    static PfError load(std::string file, utils::CommandError src);
    static PfError anchor_syntax_check(std::string anchor, std::string file, utils::CommandError src);
    static PfError anchor_load(std::string anchor, std::string file, utils::CommandError src);
    static PfError table_replace(std::string anchor, std::string table, utils::CommandError src);
    static PfError table_kill(std::string anchor, std::string table, utils::CommandError src);
    static PfError state_dump(utils::CommandError src);
    static PfError state_kill(std::string id, utils::CommandError src);
    static PfError src_node_kill(std::string addr, utils::CommandError src);
    static PfError enable(std::string text);
    static PfError config(std::string text);
};

std::string display_pf_error(const PfError& err);
std::string debug_pf_error(const PfError& err);
// As a general error: the display text, with the command error as its cause where there is one.
Error pf_error_to_error(const PfError& err);

}  // namespace zelkor::pf
