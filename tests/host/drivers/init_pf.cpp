// Runs the pf start-up restore as the daemon does, with the host's real paths and programs, and
// prints its outcome as one JSON object on standard output; log events go to standard error.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_sinks.h>

#include "pf/init.hpp"
#include "pf/paths.hpp"
#include "pf/pfctl.hpp"
#include "utils/log.hpp"

int main() {
    using namespace zelkor;
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_pattern("%l %n: %v");
    log::outputs()->add_sink(err);

    auto ops = std::make_shared<pf::Pfctl>();
    const auto result = pf::init_pf(*ops, pf::default_pf_paths());

    nlohmann::ordered_json out;
    out["ok"] = result.has_value();
    if (result) {
        out["is_v2"] = result->is_v2;
        out["fip_error"] = result->fip_error ? nlohmann::json(*result->fip_error) : nlohmann::json(nullptr);
        if (result->fw_error) out["fw_error"] = *result->fw_error;
        if (result->nat_error) out["nat_error"] = *result->nat_error;
    } else {
        out["error"] = result.error().message;
    }
    std::puts(out.dump().c_str());
    std::fflush(stdout);
    // The outcome is out; leave without the exit-time work (static destructors, the sanitizer
    // build's leak scan), which has nothing left to tell the test.
    std::_Exit(result ? 0 : 1);
}
