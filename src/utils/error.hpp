#pragma once
// Errors as values: a message with the chain of causes below it, outermost first.

#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace zelkor {

struct Error {
    std::string message;
    std::vector<std::string> causes;

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    Error(std::string msg, std::string cause) : message(std::move(msg)), causes{std::move(cause)} {}

    // Wraps this error under a new top-level message; the old message becomes the first cause.
    [[nodiscard]] Error context(std::string outer) const;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string msg) { return tl::unexpected(Error(std::move(msg))); }
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected(std::move(e)); }

// The report `main` writes to standard error when the daemon fails: "Error: {}" and, when the
// error has causes, a blank line, "Caused by:" and the causes (numbered when there are several).
std::string format_error_report(const Error& err);

// Text of errno `e` as the system gives it, with the number ("No such file or directory (os error 2)").
std::string errno_text(int e);

}  // namespace zelkor
