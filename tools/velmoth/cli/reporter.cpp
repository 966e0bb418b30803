#include "cli/reporter.h"

#include <stdio.h>

#include "names/entry_names.h"
#include "output/file_io.h"
#include "output/std_streams.h"

namespace velmoth_tool {

void Reporter::Report(const std::string& file, const std::string& message) {
    // Silences the message only: Fail still returns its code.
    if (quiet_) return;
    ClearProgress();
    if (file == kStandardOutput) NoteStdoutReported();
    fprintf(stderr, "velmoth: %s: %s\n", Shown(file).c_str(), message.c_str());
}

ExitCode Reporter::Fail(ExitCode code, const std::string& file, const std::string& reason) {
    Report(file, reason);
    return code;
}

void Reporter::BeginProgress(size_t total) {
    EndProgress();
    progress_on_ = total > 1 && StderrIsTerminal();
    progress_total_ = total;
    progress_drawn_ = std::chrono::steady_clock::time_point();  // the first step is drawn at once
}

void Reporter::ShowProgress(size_t done, const std::string& name) {
    if (!progress_on_) return;
    // About ten redraws a second at most, and the last step always: more is
    // only output for the terminal to scroll through.
    const auto now = std::chrono::steady_clock::now();
    // Of 500 steps, step 7 arriving 40 ms after the last drawing is skipped, while step 500 is
    // drawn at any time.
    if (done < progress_total_ && now - progress_drawn_ < std::chrono::milliseconds(100)) return;
    progress_drawn_ = now;
    std::string line =
        "extracting " + std::to_string(done) + "/" + std::to_string(progress_total_) + ": " + name;
    // Must run before progress_shown_ takes the new length: a shorter name would otherwise leave
    // the end of the old line standing.
    ClearProgress();
    fputs(line.c_str(), stderr);
    fflush(stderr);
    progress_shown_ = line.size();
}

void Reporter::EndProgress() {
    ClearProgress();
    progress_on_ = false;
}

void Reporter::ClearProgress() {
    if (progress_shown_ == 0) return;
    // Prints an empty string padded to the old length: for 20 characters, back to the line's
    // start, 20 spaces, and back again.
    fprintf(stderr, "\r%*s\r", static_cast<int>(progress_shown_), "");
    progress_shown_ = 0;
}

}  // namespace velmoth_tool
