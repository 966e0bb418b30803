// Several host threads call the four archive functions on two archives in
// turn, so that nearly every request replaces the cache another thread has
// just filled. Every answer is compared with what a lone host receives,
// worked out before the threads start. A watchdog ends the process if the
// threads do not finish in time, so a deadlock fails instead of hanging.
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/module_fixture.h"

namespace velmoth_test {
namespace {

using velmoth::kFlagIgnoreCase;

using Archive = ExpectedArchive;
using Entry = ExpectedArchive::Entry;

// Collects mismatches from the worker threads for the main thread to report.
class Mismatches {
public:
    void Add(const std::string& what) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (list_.size() < 10) list_.push_back(what);
        ++count_;
    }
    unsigned count() const { return count_; }
    const std::vector<std::string>& list() const { return list_; }

private:
    std::mutex mutex_;
    std::vector<std::string> list_;
    unsigned count_ = 0;
};

// One call of the kind `step` selects, checked against the lone host's answer.
void CallAndCheck(const Archive& a, unsigned step, Mismatches& bad) {
    auto& m = TheModule();
    const Entry& e = a.entries[step % a.entries.size()];
    const std::string where = a.path + " step " + std::to_string(step) + ": ";
    switch (step % 4) {
        case 0:
            if (m.IsSupported(a.path.c_str(), 0) != 1) bad.Add(where + "IsSupported");
            break;
        case 1: {
            Listing l = ListArchive(a.path);
            if (l.result != 0 || l.block.bytes != a.listing)
                bad.Add(where + "GetArchiveInfo " + std::to_string(l.result));
            break;
        }
        case 2: {
            EntryInfo info;
            std::memset(&info, 0, sizeof info);
            // Alternate the two case modes; names differ from the stored ones in case.
            std::string wanted = e.name;
            UINT flags = 0;
            if (step & 4) {
                for (char& c : wanted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                flags = kFlagIgnoreCase;
            }
            int r = m.GetFileInfo(a.path.c_str(), 0, wanted.c_str(), flags, &info);
            if (r != 0 || RecordBytes(info) != e.record) bad.Add(where + "GetFileInfo " + std::to_string(r));
            break;
        }
        default: {
            Extraction x = ExtractAt(a.path, e.position);
            if (x.result != 0 || x.block.bytes != e.output)
                bad.Add(where + "GetFile " + std::to_string(x.result));
            break;
        }
    }
}

TEST(Concurrency, ThreadsAlternatingTwoArchivesGetTheLoneHostsAnswers) {
    const Archive archives[2] = {
        MakeExpectedArchive("threads-a", {{"notes.txt", Text("first archive, ordinary entry")},
                                          {"pic.gt", GtImage(3, 2, 5)},
                                          {"small", Bytes{1, 2, 3}}}),
        MakeExpectedArchive("threads-b", {{"wide.gt", GtImage(7, 3, 11)}, {"data.bin", Bytes(40, 0x77)}}),
    };
    constexpr unsigned kThreads = 4;
    constexpr unsigned kStepsPerThread = 500;

    Mismatches bad;
    std::mutex done_mutex;
    std::condition_variable done_signal;
    unsigned done = 0;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (unsigned i = 0; i < kStepsPerThread; ++i)
                CallAndCheck(archives[(i + t) & 1], i * 3 + t, bad);
            std::lock_guard<std::mutex> guard(done_mutex);
            ++done;
            done_signal.notify_all();
        });
    }

    {
        std::unique_lock<std::mutex> lock(done_mutex);
        const bool finished =
            done_signal.wait_for(lock, std::chrono::seconds(120), [&] { return done == kThreads; });
        if (!finished) {
            // Threads stuck in the module cannot be joined; end the process.
            ADD_FAILURE() << "threads did not finish within the deadline: " << done << " of " << kThreads;
            std::fflush(stdout);
            std::_Exit(1);
        }
    }
    for (std::thread& th : threads) th.join();

    EXPECT_EQ(bad.count(), 0u);
    for (const std::string& what : bad.list()) ADD_FAILURE() << what;
    // The module is still answering after the storm.
    EXPECT_EQ(ListArchive(archives[0].path).block.bytes, archives[0].listing);
}

}  // namespace
}  // namespace velmoth_test
