/*
 * Builds a PfError for each kind of failed pf step and turns it into text. Each factory sets the
 * kind and then the fields that kind uses: file, anchor, table, id or addr. Command-based kinds
 * also keep the CommandError as their source, while Enable and Config carry only a text.
 * display_pf_error gives the message shown to users, and debug_pf_error gives a struct-like form
 * with quoted fields. pf_error_to_error wraps the display text into an Error and adds the command
 * failure as a cause.
 */
#include "pf/error.hpp"

#include <fmt/format.h>

namespace zelkor::pf {

using utils::CommandError;

namespace {
// Sets only the kind and the source. Each factory then fills the fields its kind uses, and the
// rest stay default.
PfError make(PfError::Kind kind, CommandError src) {
    PfError e;
    e.kind = kind;
    e.source = std::move(src);
    return e;
}
}  // namespace

PfError PfError::syntax_check(std::string file, CommandError src) {
    auto e = make(Kind::SyntaxCheck, std::move(src));
    e.file = std::move(file);
    return e;
}
PfError PfError::load(std::string file, CommandError src) {
    auto e = make(Kind::Load, std::move(src));
    e.file = std::move(file);
    return e;
}
PfError PfError::anchor_syntax_check(std::string anchor, std::string file, CommandError src) {
    auto e = make(Kind::AnchorSyntaxCheck, std::move(src));
    e.anchor = std::move(anchor);
    e.file = std::move(file);
    return e;
}
PfError PfError::anchor_load(std::string anchor, std::string file, CommandError src) {
    auto e = make(Kind::AnchorLoad, std::move(src));
    e.anchor = std::move(anchor);
    e.file = std::move(file);
    return e;
}
PfError PfError::table_replace(std::string anchor, std::string table, CommandError src) {
    auto e = make(Kind::TableReplace, std::move(src));
    e.anchor = std::move(anchor);
    e.table = std::move(table);
    return e;
}
PfError PfError::table_kill(std::string anchor, std::string table, CommandError src) {
    auto e = make(Kind::TableKill, std::move(src));
    e.anchor = std::move(anchor);
    e.table = std::move(table);
    return e;
}
// StateDump has no subject, so only the source is kept.
PfError PfError::state_dump(CommandError src) { return make(Kind::StateDump, std::move(src)); }
PfError PfError::state_kill(std::string id, CommandError src) {
    auto e = make(Kind::StateKill, std::move(src));
    e.id = std::move(id);
    return e;
}
PfError PfError::src_node_kill(std::string addr, CommandError src) {
    auto e = make(Kind::SrcNodeKill, std::move(src));
    e.addr = std::move(addr);
    return e;
}
// Enable and Config carry no source, so their text is the whole detail.
PfError PfError::enable(std::string text) {
    PfError e;
    e.kind = Kind::Enable;
    e.text = std::move(text);
    return e;
}
PfError PfError::config(std::string text) {
    PfError e;
    e.kind = Kind::Config;
    e.text = std::move(text);
    return e;
}

std::string display_pf_error(const PfError& e) {
    const std::string src = e.source ? utils::display_command_error(*e.source) : std::string();
    switch (e.kind) {
        case PfError::Kind::SyntaxCheck: return fmt::format("PF syntax check failed for {}: {}", e.file, src);
        case PfError::Kind::Load: return fmt::format("Failed to load PF rules from {}: {}", e.file, src);
        case PfError::Kind::AnchorSyntaxCheck:
            return fmt::format("PF anchor '{}' syntax check failed for {}: {}", e.anchor, e.file, src);
        case PfError::Kind::AnchorLoad:
            return fmt::format("Failed to load PF anchor '{}' rules from {}: {}", e.anchor, e.file, src);
        case PfError::Kind::TableReplace:
            return fmt::format("Failed to replace table '{}' in anchor '{}': {}", e.table, e.anchor, src);
        case PfError::Kind::TableKill:
            return fmt::format("Failed to kill table '{}' in anchor '{}': {}", e.table, e.anchor, src);
        case PfError::Kind::StateDump: return fmt::format("Failed to dump PF states: {}", src);
        case PfError::Kind::StateKill: return fmt::format("Failed to kill PF state {}: {}", e.id, src);
        case PfError::Kind::SrcNodeKill:
            return fmt::format("Failed to kill PF source-tracking nodes towards {}: {}", e.addr, src);
        case PfError::Kind::Enable: return fmt::format("Failed to enable PF: {}", e.text);
        case PfError::Kind::Config: return e.text;
    }
    // Reached only for a kind value outside the enumerators, in which case the plain text is
    // returned.
    return e.text;
}

// `{:?}` prints a string quoted and escaped, and `{{ }}` print literal braces. Config with text x
// gives Config("x").
std::string debug_pf_error(const PfError& e) {
    const std::string src = e.source ? utils::debug_command_error(*e.source) : std::string();
    switch (e.kind) {
        case PfError::Kind::SyntaxCheck:
            return fmt::format("SyntaxCheck {{ file: {:?}, source: {} }}", e.file, src);
        case PfError::Kind::Load: return fmt::format("Load {{ file: {:?}, source: {} }}", e.file, src);
        case PfError::Kind::AnchorSyntaxCheck:
            return fmt::format("AnchorSyntaxCheck {{ anchor: {:?}, file: {:?}, source: {} }}", e.anchor, e.file, src);
        case PfError::Kind::AnchorLoad:
            return fmt::format("AnchorLoad {{ anchor: {:?}, file: {:?}, source: {} }}", e.anchor, e.file, src);
        case PfError::Kind::TableReplace:
            return fmt::format("TableReplace {{ anchor: {:?}, table: {:?}, source: {} }}", e.anchor, e.table, src);
        case PfError::Kind::TableKill:
            return fmt::format("TableKill {{ anchor: {:?}, table: {:?}, source: {} }}", e.anchor, e.table, src);
        case PfError::Kind::StateDump: return fmt::format("StateDump {{ source: {} }}", src);
        case PfError::Kind::StateKill: return fmt::format("StateKill {{ id: {:?}, source: {} }}", e.id, src);
        case PfError::Kind::SrcNodeKill:
            return fmt::format("SrcNodeKill {{ addr: {:?}, source: {} }}", e.addr, src);
        case PfError::Kind::Enable: return fmt::format("Enable({:?})", e.text);
        case PfError::Kind::Config: return fmt::format("Config({:?})", e.text);
    }
    // Here an unknown kind gives an empty string, unlike display_pf_error, which falls back to the
    // text.
    return {};
}

// When a source exists, the command error appears both inside the message and again as a cause.
// Config and Enable errors get no causes.
Error pf_error_to_error(const PfError& e) {
    Error err(display_pf_error(e));
    if (e.source) err.causes.push_back(utils::display_command_error(*e.source));
    return err;
}

}  // namespace zelkor::pf
