// A route list that validates gives /sbin/route argument vectors of four words: the verb, "-net",
// the network and the gateway, each an address form of digits, dots and at most one "/" prefix
// length: route reads a word beginning "-" as a modifier ("-interface", "-reject") and resolves a
// name, so anything else would change what the command does. No argument is empty or holds a NUL.
// Both readers feed it: the deploy params and a bare list (the LKG file's form).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "routes/ops.hpp"
#include "routes/records.hpp"
#include "routes/validate.hpp"

using namespace zelkor;

namespace {

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += a + '|';
    return out;
}

void check_address(const std::vector<std::string>& args, const std::string& arg, std::size_t max_slashes) {
    if (arg.empty() || arg.front() < '0' || arg.front() > '9') fuzz::fail_invariant("address argument", joined(args));
    std::size_t slashes = 0;
    for (const char c : arg) {
        if (c == '/') ++slashes;
        else if ((c < '0' || c > '9') && c != '.') fuzz::fail_invariant("address argument", joined(args));
    }
    if (slashes > max_slashes) fuzz::fail_invariant("address argument", joined(args));
}

void check(const std::vector<routes::StaticRoute>& list) {
    if (routes::validate_routes(list)) return;
    for (const auto& route : list) {
        for (const char* verb : {"add", "delete"}) {
            const auto args = routes::route_args(verb, route);
            if (args.size() != 4 || args[0] != verb || args[1] != "-net") {
                fuzz::fail_invariant("route arguments changed shape", joined(args));
            }
            check_address(args, args[2], 1);
            check_address(args, args[3], 0);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = fuzz::parse_input(data, size);
    if (!value) return 0;
    if (const auto params = routes::DeployRoutesParams::from_json(*value)) check(params->routes);
    if (const auto list = routes::StaticRoute::list_from_json(*value)) check(*list);
    return 0;
}
