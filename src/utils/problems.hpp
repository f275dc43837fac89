#pragma once
// The problems a validator finds in one request, for one error text. A request may hold any
// number of faults (800,000 bad ports in one body): the text names the first few whole and only
// counts the rest, so a refusal stays a few KiB in the reply, the status and the log.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelkor::utils {

// How many problems an error text names before it only counts the rest: enough for the faults
// of one record side by side, few enough that the text stays within a few KiB.
inline constexpr std::size_t kShownProblemsMax = 16;

class ProblemList {
public:
    // A problem whose text is built already: kept while there is room, else only counted.
    void push_back(std::string text) {
        if (kept_.size() < kShownProblemsMax) kept_.push_back(std::move(text));
        else ++more_;
    }
    // A problem whose text `build()` gives, called only while there is room: past the bound a
    // problem costs a count, not a text.
    template <class Build>
    void add(Build&& build) {
        if (kept_.size() < kShownProblemsMax) kept_.push_back(std::forward<Build>(build)());
        else ++more_;
    }

    bool empty() const { return kept_.empty(); }
    // Every problem found, the counted ones included.
    std::size_t size() const { return kept_.size() + more_; }
    // The problems kept, in the order found.
    auto begin() const { return kept_.begin(); }
    auto end() const { return kept_.end(); }

    // Nothing without problems; else the kept ones joined by "; ", then "; and {} more
    // problems" when some were only counted.
    std::optional<std::string> joined() const;

private:
    std::vector<std::string> kept_;
    std::size_t more_ = 0;
};

}  // namespace zelkor::utils
