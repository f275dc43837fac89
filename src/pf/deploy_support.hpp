#pragma once
// Steps shared by the deploy bodies (not for use outside src/pf).

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "pf/error.hpp"

namespace zelkor::pf::detail {

inline tl::unexpected<PfError> config_error(std::string text) {
    return tl::unexpected(PfError::config(std::move(text)));
}

// Keeps the content of a file pf has just loaded as its LKG copy. `what` names the copy in the
// warning ("user", "system"); a file that cannot be read back leaves the previous copy.
void save_loaded_file_as_lkg(const std::string& file, const std::string& lkg_path, std::string_view what);

}  // namespace zelkor::pf::detail
