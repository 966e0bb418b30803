// Files that an interrupt removes before the tool ends: SIGINT, SIGTERM or
// SIGHUP, or Ctrl-C or closing the console on Windows. The tool then ends
// by the signal itself (a shell reports 128 + its number; on Windows the
// status is STATUS_CONTROL_C_EXIT). Each kind of temporary file has a slot
// of its own, kept where a signal handler can read it without allocating.
#pragma once

#include <string>

#ifndef _WIN32
#include <signal.h>
#endif

namespace velmoth_tool {

enum CleanupSlot {
    kPartialFileSlot,    // the file being written under its temporary name
    kStdinCopySlot,      // standard input copied for the module to open
    kPrivateFolderSlot,  // the run's own folder of files being written (Windows), once they are gone
    kCleanupSlots
};

// Installs the handlers; once, later calls do nothing. A signal ignored at
// start (nohup) stays ignored.
void RemoveFilesOnInterrupt();

// While it lives, interrupts wait (natively) or the handler waits (on
// Windows), so that a slot and the file it names change together. Natively,
// a thread started meanwhile holds them back for all its life.
class InterruptsHeld {
public:
    InterruptsHeld();
    ~InterruptsHeld();
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;

private:
#ifndef _WIN32
    sigset_t saved_;  // the signal mask in force before
#endif
};

// Names the file an interrupt removes from `slot`; false when the path is
// too long to keep. On Windows, `open_handle` is the file's handle while it
// is open (an open file is removed through it); null otherwise. Natively,
// with `dir_fd` other than -1, `path` is a name in the folder of that
// descriptor (a held output folder), wherever that folder is now. Call
// these with interrupts held.
bool RegisterForRemoval(CleanupSlot slot, const std::string& path, void* open_handle = nullptr,
                        int dir_fd = -1);
void SetOpenHandle(CleanupSlot slot, void* open_handle);
void UnregisterForRemoval(CleanupSlot slot);

}  // namespace velmoth_tool
