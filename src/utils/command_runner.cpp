#include "utils/command_runner.hpp"

namespace zelkor::utils {

const CommandRunner& system_command_runner() {
    static const CommandRunner runner{run_command, run_command_output};
    return runner;
}

}  // namespace zelkor::utils
