// Where the tool tells the user things: one-line errors and notes on
// stderr, naming the file they are about, and a progress line that shows
// on a terminal only and is cleared before any message.
#pragma once

#include <stddef.h>

#include <chrono>

#include <string>

#include "cli/exit_codes.h"
#include "cli/failure.h"

namespace velmoth_tool {

class Reporter {
public:
    Reporter() = default;
    // A reporter that tells nothing: for work whose failures are told, if
    // at all, when it is done again in order.
    struct Quiet {};
    explicit Reporter(Quiet) : quiet_(true) {}
    ~Reporter() { EndProgress(); }
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    void Report(const std::string& file, const std::string& message);
    // Messages about `path` name it `shown` (standard input's copy as "-").
    void ShowAs(const std::string& path, const std::string& shown) {
        shown_path_ = path;
        shown_as_ = shown;
    }
    const std::string& Shown(const std::string& path) const {
        return !shown_path_.empty() && path == shown_path_ ? shown_as_ : path;
    }
    // Reports and returns `code`, for `return reporter.Fail(...)`.
    ExitCode Fail(ExitCode code, const std::string& file, const std::string& reason);
    ExitCode Fail(const Failure& failure) { return Fail(failure.code, failure.file, failure.reason); }

    // A progress line for `total` steps, shown when stderr is a terminal
    // and there is more than one step.
    void BeginProgress(size_t total);
    // `name` as shown to the user (escaped already, see ShownName).
    void ShowProgress(size_t done, const std::string& name);
    // Whether progress is being drawn (only then is a name for it needed).
    bool progress_on() const { return progress_on_; }
    void EndProgress();

private:
    void ClearProgress();

    std::string shown_path_, shown_as_;
    bool quiet_ = false;
    bool progress_on_ = false;
    size_t progress_total_ = 0;
    size_t progress_shown_ = 0;                             // characters on the line now
    std::chrono::steady_clock::time_point progress_drawn_;  // when the line was last drawn
};

}  // namespace velmoth_tool
