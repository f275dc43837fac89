#pragma once
// The steps every deploy handler is built from. A handler reads top to bottom:
//
//     log::info(kNat.target, "Deploying NAT");
//     if (auto problems = pf::validate_nat_data(data)) {
//         auto refused = refuse_deploy(state, kNat, &DeployRecord::nat_incarnation, data.incarnation,
//                                      fmt::format("NAT validation failed: {}", *problems));
//         co_return failed(co_await std::move(refused));
//     }
//     auto entering = enter_deploy(state, kNat, &DeployRecord::nat_incarnation, data.incarnation);
//     auto run = co_await std::move(entering);       // deploy_lock held, both gates passed
//     if (!run) co_return failed(std::move(run.error()));
//     auto applying = run->apply(std::move(job));    // on the blocking pool, the lock travelling along
//     auto applied = co_await std::move(applying);
//     co_return failed(run->record(std::move(applied)));
//
// `record` stores the incarnation and the component status while the lock is still held; the lock
// is given up when the run ends (or earlier with `release`). A handler aborted while its blocking
// work runs keeps the lock until that work has ended.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "amqp/rpc.hpp"
#include "amqp/state.hpp"
#include "utils/async/run_blocking.hpp"
#include "utils/log.hpp"
#include "utils/log_text.hpp"

namespace zelkor::amqp {

namespace asio = boost::asio;

using MethodResult = tl::expected<ReplyBody, RpcError>;
using ApplyResult = tl::expected<void, RpcError>;

// What a deploy method is called in the log, the status map and its replies.
struct DeployMethod {
    std::string_view target;     // the method's log target
    std::string_view component;  // key of the component-status map
    std::string_view done;       // the success reply
    std::string_view contract;   // the refusal without contract v2; empty when v1 will do
    fmt::format_string<std::uint64_t, std::uint64_t> skipping;  // a request not newer than the stored one
};

// An outcome of the method, logged at error with the method's failure text when it is an error.
// The error text carries controller input (rule names, interfaces, ...): it is quoted, so that it
// stays within its line; the reply keeps it whole.
inline MethodResult log_failure(MethodResult outcome, std::string_view target,
                                fmt::format_string<std::string> failure_log) {
    if (!outcome) log::error(target, failure_log, log::quoted(display_rpc_error(outcome.error())));
    return outcome;
}

// A deploy step's outcome as the apply's: its value is dropped, its error becomes the RpcError
// that `to_rpc` makes of it.
template <class T, class E, class ToRpc>
ApplyResult applied(tl::expected<T, E> outcome, ToRpc to_rpc) {
    if (!outcome) return tl::unexpected(to_rpc(std::move(outcome.error())));
    return {};
}
template <class T>
ApplyResult applied(tl::expected<T, RpcError> outcome) {
    return applied(std::move(outcome), [](RpcError err) { return err; });
}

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
        outcome.emplace(tl::unexpected(RpcError::task_join_error(std::current_exception())));
    } catch (...) {
        outcome.emplace(tl::unexpected(RpcError::task_join_error(std::current_exception())));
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

// deploy_lock held for writing, shared with blocking work (see share_guard).
using DeployGuard = std::shared_ptr<utils::AsyncRwLockOf<DeployRecord>::WriteGuard>;

inline asio::awaitable<DeployGuard> hold_deploy_lock(std::shared_ptr<DaemonState> state) {
    auto acquired = co_await state->deploy_lock.write();
    co_return share_guard(std::move(state), std::move(acquired));
}

// One deploy past its gates, with its lock held. `Guard` is what `share_guard` made of the lock
// the method deploys under; `stored` is the method's stored incarnation behind that lock.
template <class Guard>
class DeployRun {
public:
    DeployRun(std::shared_ptr<DaemonState> state, const DeployMethod& method, std::uint64_t incarnation,
              std::shared_ptr<Guard> guard, std::uint64_t& stored)
        : state_(std::move(state)), method_(&method), incarnation_(incarnation), guard_(std::move(guard)),
          stored_(&stored) {}

    // What the lock guards, for the method's own reads and updates while it is held.
    auto& held() { return **guard_; }

    // The blocking apply, with the lock travelling along.
    template <class Apply>
    asio::awaitable<ApplyResult> apply(Apply job) {
        return run_apply(std::move(job), guard_);
    }

    // Records the outcome of the apply while the lock is held: on success the stored incarnation
    // becomes the request's and the component reads SUCCESS; on failure it reads FAILURE with the
    // error's text. Gives the method's reply.
    MethodResult record(ApplyResult outcome) {
        if (!outcome) {
            state_->record_component_failure(method_->component, incarnation_, display_rpc_error(outcome.error()));
            return tl::unexpected(std::move(outcome.error()));
        }
        *stored_ = incarnation_;
        state_->record_component_success(method_->component, incarnation_);
        return nlohmann::json(std::string(method_->done));
    }
    // The same for an apply whose success has its own reply text (one that names what it found).
    MethodResult record(ApplyResult outcome, std::string done) {
        auto reply = record(std::move(outcome));
        if (!reply) return reply;
        return nlohmann::json(std::move(done));
    }

    void release() { guard_.reset(); }

private:
    std::shared_ptr<DaemonState> state_;
    const DeployMethod* method_;
    std::uint64_t incarnation_;
    std::shared_ptr<Guard> guard_;
    std::uint64_t* stored_;
};

// A refusal before the apply is recorded only for a request newer than the stored one.
inline RpcError record_refusal(DaemonState& state, const DeployMethod& method, std::uint64_t incarnation,
                               std::uint64_t stored, RpcError err) {
    if (incarnation > stored) state.record_component_failure(method.component, incarnation, display_rpc_error(err));
    return err;
}

// The two gates under a held lock: the contract (for v2 methods), then the incarnation. The
// error side holds the reply to give at once: the contract refusal (recorded), or the success
// reply of a request that is not newer than the stored one (logged, nothing recorded).
template <class Guard>
tl::expected<DeployRun<Guard>, MethodResult> pass_gates(std::shared_ptr<DaemonState> state,
                                                       const DeployMethod& method, std::uint64_t incarnation,
                                                       std::shared_ptr<Guard> guard, std::uint64_t& stored) {
    if (!method.contract.empty() && !state->is_bootstrapped_v2()) {
        auto err = RpcError::invalid_params(std::string(method.contract));
        return tl::unexpected(MethodResult(tl::unexpected(record_refusal(*state, method, incarnation, stored, err))));
    }
    if (incarnation <= stored) {
        // Passed as values: the format was checked for two numbers where the method was declared.
        log::info(method.target, method.skipping, std::uint64_t{incarnation}, std::uint64_t{stored});
        return tl::unexpected(MethodResult(nlohmann::json(std::string(method.done))));
    }
    return DeployRun<Guard>(std::move(state), method, incarnation, std::move(guard), stored);
}

// Takes deploy_lock for writing and passes the gates of a method that deploys under it.
inline asio::awaitable<tl::expected<DeployRun<DeployGuard::element_type>, MethodResult>> enter_deploy(
    std::shared_ptr<DaemonState> state, const DeployMethod& method, std::uint64_t DeployRecord::*stored,
    std::uint64_t incarnation) {
    auto holding = hold_deploy_lock(state);
    DeployGuard guard = co_await std::move(holding);
    DeployRecord& record = **guard;
    co_return pass_gates(std::move(state), method, incarnation, std::move(guard), record.*stored);
}

// A request refused by its validator before any lock: recorded under deploy_lock held shared
// when it is newer than the stored incarnation.
inline asio::awaitable<MethodResult> refuse_deploy(std::shared_ptr<DaemonState> state, const DeployMethod& method,
                                                   std::uint64_t DeployRecord::*stored, std::uint64_t incarnation,
                                                   std::string problems) {
    auto reading = state->deploy_lock.read();
    auto record = co_await std::move(reading);
    co_return tl::unexpected(
        record_refusal(*state, method, incarnation, (*record).*stored, RpcError::invalid_params(std::move(problems))));
}

}  // namespace zelkor::amqp
