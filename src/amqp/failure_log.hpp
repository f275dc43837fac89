#pragma once
// The error line of a failed deploy method.

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "amqp/rpc.hpp"
#include "utils/log.hpp"
#include "utils/log_text.hpp"

namespace zelkor::amqp {

// An outcome of the method, logged at error with the method's failure text when it is an error.
// The error text carries controller input (rule names, interfaces, ...): it is quoted, so that it
// stays within its line; the reply keeps it whole.
inline tl::expected<nlohmann::json, RpcError> log_quoted_failure(tl::expected<nlohmann::json, RpcError> outcome,
                                                                std::string_view target,
                                                                fmt::format_string<std::string> failure_log) {
    if (!outcome) log::error(target, failure_log, log::quoted(display_rpc_error(outcome.error())));
    return outcome;
}

}  // namespace zelkor::amqp
