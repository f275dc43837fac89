/*
 * Writes rule text to a new file readable and writable by its owner only.
 */
#include "pf/rule_file.hpp"

#include "utils/fs.hpp"

namespace zelkor::pf {

Status write_rule_file(const std::string& path, std::string_view text) {
    return utils::write_new_file(path, text, 0600);
}

}  // namespace zelkor::pf
