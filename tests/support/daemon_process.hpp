#pragma once
// Runs the real daemon binary in the background for a test: standard output and standard error
// go to files, the test waits for log lines, sends signals and collects the exit code.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

extern char** environ;

namespace zelkor::testing {

class DaemonProcess {
public:
    // Starts `binary` with `args`; `extra_env` entries ("NAME=value") are added to the environment.
    DaemonProcess(const std::string& binary, const std::vector<std::string>& args,
                  const std::vector<std::string>& extra_env = {"NO_COLOR=1"}) {
        out_path_ = dir_.file("stdout");
        err_path_ = dir_.file("stderr");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> argv_store{binary};
        argv_store.insert(argv_store.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_store) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_store;
        for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
        env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        for (auto& e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + binary);
    }

    ~DaemonProcess() {
        if (!exit_code_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const { return read_file(out_path_); }
    std::string err() const { return read_file(err_path_); }

    // Waits until standard output holds `text` (true) or the limit passes or the process ends (false).
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return wait_for_text(out_path_, text, limit);
    }
    // The same on standard error.
    bool wait_for_error(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return wait_for_text(err_path_, text, limit);
    }

    // Only while the process is ours: once reaped, its id may belong to someone else.
    void signal(int sig) const {
        if (!exit_code_) ::kill(pid_, sig);
    }

    // The exit code (128 + signal number when a signal ended it), or nothing within the limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!poll_exit()) {
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return exit_code_;
    }

private:
    bool wait_for_text(const std::string& path, const std::string& text, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (read_file(path).find(text) != std::string::npos) return true;
            if (poll_exit()) return read_file(path).find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    bool poll_exit() {
        if (exit_code_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        return false;
    }

    TempDir dir_;
    std::string out_path_;
    std::string err_path_;
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

}  // namespace zelkor::testing
