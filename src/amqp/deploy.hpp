#pragma once
// The one shape every deploy handler shares: validate, take deploy_lock, check the contract and
// the incarnation, apply on the blocking pool while holding the lock, record the component status.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "amqp/rpc.hpp"
#include "amqp/state.hpp"
#include "utils/async/run_blocking.hpp"
#include "utils/log.hpp"

namespace zelkor::amqp {

namespace asio = boost::asio;

using MethodResult = tl::expected<nlohmann::json, RpcError>;
using ApplyResult = tl::expected<void, RpcError>;

// What differs between the deploys that run under deploy_lock.
struct DeploySpec {
    std::string_view target;          // the method's log target
    std::string_view start_text;      // logged at info when the handler starts
    std::string_view component;       // key of the component-status map
    std::uint64_t incarnation = 0;    // the request's
    std::uint64_t DeployRecord::*stored = nullptr;  // the stored incarnation of this method
    std::string_view contract_text;   // non-empty for methods that need contract v2
    std::string_view skip_text;       // "Skipping ... deploy: incarnation {} <= current {}"
    std::string_view failure_log;     // "Failed to deploy ...: {}", or empty for no failure log
    std::string_view success_reply;   // "Deploy ... done"
};

namespace detail {

inline std::string join_error_text(const std::exception_ptr& ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "task ended abnormally";
    }
}

inline tl::unexpected<RpcError> deploy_failed(const DeploySpec& spec, RpcError err) {
    if (!spec.failure_log.empty()) {
        log::error(spec.target, fmt::runtime(spec.failure_log), display_rpc_error(err));
    }
    return tl::unexpected(std::move(err));
}

}  // namespace detail

// Runs `job` on the blocking pool with `keep_alive` (lock guards) travelling along. A job that
// ends abnormally gives "Task join error: {}"; an abort of the calling task itself propagates.
template <class Job, class... Keep>
asio::awaitable<tl::expected<std::invoke_result_t<Job&>, RpcError>> run_job(Job job, Keep... keep_alive) {
    using Outcome = tl::expected<std::invoke_result_t<Job&>, RpcError>;
    std::optional<Outcome> outcome;
    try {
        auto blocking = utils::run_blocking(std::move(job), std::move(keep_alive)...);
        outcome.emplace(co_await std::move(blocking));
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;  // the task itself was aborted
        outcome.emplace(tl::unexpected(RpcError::internal(fmt::format("Task join error: {}", e.what()))));
    } catch (...) {
        outcome.emplace(tl::unexpected(RpcError::internal(
            fmt::format("Task join error: {}", detail::join_error_text(std::current_exception())))));
    }
    co_return std::move(*outcome);
}

// run_job for an apply step, whose own failure is already an RpcError.
template <class Apply, class... Keep>
asio::awaitable<ApplyResult> run_apply(Apply apply, Keep... keep_alive) {
    auto job = run_job(std::move(apply), std::move(keep_alive)...);
    auto outcome = co_await std::move(job);
    if (!outcome) co_return tl::unexpected(std::move(outcome.error()));
    co_return std::move(*outcome);
}

// `validate` gives nothing or the full InvalidParams text. `prepare` runs once the request has
// passed both gates, with the lock held, and gives the blocking work (which gets only copies,
// never the state); `on_success` makes the method's own updates of the record while the lock is
// still held; `after_release` runs once the lock is given up, only after a successful apply. The
// lock travels with the blocking work, so a handler aborted while it waits keeps deploy_lock until
// the work has ended.
template <class Prepare, class OnSuccess, class AfterRelease>
asio::awaitable<MethodResult> run_deploy_steps(std::shared_ptr<DaemonState> state, DeploySpec spec,
                                               std::optional<std::string> validation_error, Prepare prepare,
                                               OnSuccess on_success, AfterRelease after_release) {
    log::info(spec.target, "{}", spec.start_text);

    if (validation_error) {
        auto err = RpcError::invalid_params(std::move(*validation_error));
        {
            auto record = co_await state->deploy_lock.read();
            if (spec.incarnation > (*record).*spec.stored) {
                state->record_component_failure(spec.component, spec.incarnation, display_rpc_error(err));
            }
        }
        co_return detail::deploy_failed(spec, std::move(err));
    }
    auto record_acquired = co_await state->deploy_lock.write();
    auto record = share_guard(state, std::move(record_acquired));
    DeployRecord& rec = **record;

    if (!spec.contract_text.empty() && !state->is_bootstrapped_v2()) {
        auto err = RpcError::invalid_params(std::string(spec.contract_text));
        if (spec.incarnation > rec.*spec.stored) {
            state->record_component_failure(spec.component, spec.incarnation, display_rpc_error(err));
        }
        record.reset();
        co_return detail::deploy_failed(spec, std::move(err));
    }

    if (spec.incarnation <= rec.*spec.stored) {
        log::info(spec.target, fmt::runtime(spec.skip_text), spec.incarnation, rec.*spec.stored);
        co_return nlohmann::json(std::string(spec.success_reply));
    }

    auto apply = prepare(rec);
    auto step = run_apply(std::move(apply), record);
    ApplyResult outcome = co_await std::move(step);

    if (!outcome) {
        state->record_component_failure(spec.component, spec.incarnation, display_rpc_error(outcome.error()));
        record.reset();
        co_return detail::deploy_failed(spec, std::move(outcome.error()));
    }
    rec.*spec.stored = spec.incarnation;
    on_success(rec);
    state->record_component_success(spec.component, spec.incarnation);
    record.reset();
    after_release();
    co_return nlohmann::json(std::string(spec.success_reply));
}

// The common case: the blocking work is known before the lock is taken and nothing follows the
// release.
template <class Apply, class OnSuccess>
asio::awaitable<MethodResult> run_deploy(std::shared_ptr<DaemonState> state, DeploySpec spec,
                                         std::optional<std::string> validation_error, Apply apply,
                                         OnSuccess on_success) {
    auto prepare = [apply = std::move(apply)](DeployRecord&) mutable { return std::move(apply); };
    return run_deploy_steps(std::move(state), std::move(spec), std::move(validation_error), std::move(prepare),
                            std::move(on_success), [] {});
}

}  // namespace zelkor::amqp
