// Replacing an archive on Linux: see archive_replace.h.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "output/archive_replace.h"
#include "output/file_io_os.h"
#include "output/interrupt_cleanup.h"
#include "output/partial_file.h"

namespace velmoth_tool {

namespace {

constexpr long kProcMagic = 0x9fa0;  // the file system of /proc
constexpr int kMostLinks = 40;       // links followed, as the kernel's own limit
constexpr int kMostTries = 5;        // takes of an archive replaced meanwhile by a finishing run

std::string ErrorText(int error) { return strerror(error); }

std::string FolderOf(const std::string& path) {
    const size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) return ".";
    return cut == 0 ? "/" : path.substr(0, cut);
}

// A descriptor that closes itself.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { Reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    void Reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `st` is the file of `read`, in that state.
bool InState(const struct stat& st, const FileState& read) { return os::StateOfStat(st).Same(read); }

}  // namespace

struct ArchiveReplacement::State : ReplacementFacts {
    std::string user_path;  // as the user named it, for messages
    std::string folder;
    std::string base;
    std::string temp;       // the moment's name in the folder, base.velmoth-partial-PID
    Descriptor folder_fd;   // the archive's folder, held: every name below is looked up in it
    Descriptor archive_fd;  // the archive, flocked for the run
    bool exists = false;
    struct stat taken_stat = {};
    Descriptor new_fd;   // the new file, flocked while it lives
    bool named = false;  // the new file has the temporary name (no unnamed files here)

    ~State() { DropNew(); }

    void DropNew() {
        if (!new_fd.valid()) return;
        if (named) {
            InterruptsHeld held;
            unlinkat(folder_fd.get(), temp.c_str(), 0);
            UnregisterForRemoval(kPartialFileSlot);
            named = false;
        }
        new_fd.Reset();
    }

    bool Resolve(const std::string& path, bool must_exist, ReplaceProblem* problem);
    bool Take(bool must_exist, bool break_links, ReplaceProblem* problem);
    void RemoveLeftovers();
    bool Name(ReplaceProblem* problem);
    bool KeepOwnerAndMode(ReplaceProblem* problem);
};

// Follows the links of `path` to the file they lead to, refusing the
// names of descriptors under /proc: a file reached through one has no
// folder of its own to write in, and its link is the system's.
bool ArchiveReplacement::State::Resolve(const std::string& path, bool must_exist, ReplaceProblem* problem) {
    const std::string procfs =
        "is a name of an open descriptor (as /dev/stdin is), whose link belongs to the system: name the "
        "archive's own file";
    std::string at = path;
    for (int hops = 0;; ++hops) {
        folder = FolderOf(at);
        base = BaseName(at);
        struct statfs fs;
        if (statfs(folder.c_str(), &fs) == 0 && fs.f_type == kProcMagic)
            return problem->Set(ReplaceProblem::kFile, user_path, procfs);
        if (base.empty() || base == "." || base == "..")
            return problem->Set(ReplaceProblem::kFile, user_path, "is not a regular file");
        struct stat st;
        if (lstat(at.c_str(), &st) != 0) {
            if (errno == ENOENT && !must_exist) {
                // Nothing is made where a link to nothing points: it may
                // point anywhere.
                if (hops > 0)
                    return problem->Set(ReplaceProblem::kExists, user_path,
                                        "exists as a link to nothing; remove it or name a file");
                break;
            }
            return problem->Set(ReplaceProblem::kFile, user_path, ErrnoText());
        }
        if (!S_ISLNK(st.st_mode)) break;
        if (hops == kMostLinks) return problem->Set(ReplaceProblem::kFile, user_path, ErrorText(ELOOP));
        std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = readlink(at.c_str(), &link[0], link.size());
        if (n < 0) return problem->Set(ReplaceProblem::kFile, user_path, ErrnoText());
        if (static_cast<size_t>(n) == link.size()) {  // grew meanwhile: look again
            --hops;
            continue;
        }
        link.resize(static_cast<size_t>(n));
        at = link[0] == '/' ? link : JoinPath(folder, link);
    }
    target = JoinPath(folder == "." ? std::string() : folder, base);
    return true;
}

bool ArchiveReplacement::State::Take(bool must_exist, bool break_links, ReplaceProblem* problem) {
    folder_fd = Descriptor(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd.valid()) return problem->Set(ReplaceProblem::kFile, folder, ErrnoText());
    // Not blocking: a FIFO's open would wait for a writer.
    archive_fd =
        Descriptor(openat(folder_fd.get(), base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!archive_fd.valid()) {
        if (errno == ENOENT && !must_exist) return true;
        if (errno == ELOOP) return problem->Set(ReplaceProblem::kFile, user_path, "became a link meanwhile");
        return problem->Set(ReplaceProblem::kFile, user_path, ErrnoText());
    }
    if (fstat(archive_fd.get(), &taken_stat) != 0)
        return problem->Set(ReplaceProblem::kFile, user_path, ErrnoText());
    if (!S_ISREG(taken_stat.st_mode)) return problem->Set(ReplaceProblem::kFile, user_path, kNotRegularText);
    if (flock(archive_fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return problem->Set(ReplaceProblem::kFile, user_path,
                            "another run is updating it: try again once it has ended");
    exists = true;
    taken.known = true;
    taken.volume = static_cast<uint64_t>(taken_stat.st_dev);
    taken.index = static_cast<uint64_t>(taken_stat.st_ino);
    if (taken_stat.st_nlink > 1 && !break_links)
        return problem->Set(ReplaceProblem::kLinked, user_path,
                            "has " + std::to_string(taken_stat.st_nlink) +
                                " hard links: the new archive would have this name alone, the other names "
                                "keeping the old one (--break-links writes it so)");
    return true;
}

// Removes what a run that ended before its commit left: the name of its
// new file, held by no one (a live writer holds an flock on it).
void ArchiveReplacement::State::RemoveLeftovers() {
    const int listing_fd = dup(folder_fd.get());
    if (listing_fd < 0) return;
    DIR* dir = fdopendir(listing_fd);
    if (dir == nullptr) {
        close(listing_fd);
        return;
    }
    const std::string prefix = base + kPartialMark;
    std::vector<std::string> names;
    while (const struct dirent* entry = readdir(dir))
        if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back(entry->d_name);
    closedir(dir);
    for (const std::string& name : names) {
        Descriptor fd(openat(folder_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st, again;
        if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its writer lives
        if (fstatat(folder_fd.get(), name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(st, again))
            continue;
        if (unlinkat(folder_fd.get(), name.c_str(), 0) == 0)
            notes.push_back("removed '" + JoinPath(folder == "." ? std::string() : folder, name) +
                            "', left by a run that ended before it finished");
    }
}

ArchiveReplacement::ArchiveReplacement() : state_(new State), facts_(state_.get()) {}
ArchiveReplacement::~ArchiveReplacement() = default;

bool ArchiveReplacement::Begin(const std::string& path, bool must_exist, bool break_links,
                               ReplaceProblem* problem) {
    State& s = *state_;
    s.user_path = path;
    for (int tries = 1;; ++tries) {
        if (!s.Resolve(path, must_exist, problem) || !s.Take(must_exist, break_links, problem)) return false;
        if (!s.exists) break;
        // A run that finished between the open and the lock left another
        // file under the name: that one is taken instead.
        struct stat now;
        if (fstatat(s.folder_fd.get(), s.base.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            SameFile(now, s.taken_stat) && stat(path.c_str(), &now) == 0 && SameFile(now, s.taken_stat))
            break;
        s.archive_fd.Reset();
        s.exists = false;
        s.taken = FileIdentity();
        if (tries == kMostTries)
            return problem->Set(ReplaceProblem::kFile, path,
                                "is being replaced again and again: not updated");
    }
    s.temp = PartialPath(s.base);
    s.RemoveLeftovers();
    return true;
}

bool ArchiveReplacement::Create(ReplaceProblem* problem) {
    State& s = *state_;
    s.DropNew();
    // Private until its mode is set from the old archive's.
    if (TryUnnamed()) {
        s.new_fd = Descriptor(openat(s.folder_fd.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        if (!s.new_fd.valid() && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return problem->Set(ReplaceProblem::kFile, s.user_path, ErrnoText());
    }
    if (!s.new_fd.valid()) {
        InterruptsHeld held;
        s.new_fd = Descriptor(openat(s.folder_fd.get(), s.temp.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!s.new_fd.valid()) return problem->Set(ReplaceProblem::kFile, s.user_path, ErrnoText());
        s.named = true;
        RegisterForRemoval(kPartialFileSlot, JoinPath(s.folder, s.temp));
    }
    // Held while it lives, so that no later run takes its name for a leftover.
    flock(s.new_fd.get(), LOCK_EX | LOCK_NB);
    return true;
}

bool ArchiveReplacement::Write(const void* data, size_t n) {
    State& s = *state_;
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const size_t chunk = n > (size_t{1} << 30) ? (size_t{1} << 30) : n;
        const ssize_t written = write(s.new_fd.get(), p, chunk);
        if (written <= 0) {
            if (written < 0 && errno == EINTR) continue;
            s.write_error = ErrorText(written == 0 ? EIO : errno);
            return false;
        }
        p += written;
        n -= static_cast<size_t>(written);
    }
    return true;
}

// The old archive's owner and group where this process may give them, and
// its permission bits: a private archive stays private.
bool ArchiveReplacement::State::KeepOwnerAndMode(ReplaceProblem* problem) {
    mode_t mode;
    if (exists) {
        mode = taken_stat.st_mode & 07777;
        struct stat mine;
        if (fstat(new_fd.get(), &mine) != 0)
            return problem->Set(ReplaceProblem::kFile, user_path, ErrnoText());
        if (mine.st_uid != taken_stat.st_uid || mine.st_gid != taken_stat.st_gid) {
            if (fchown(new_fd.get(), taken_stat.st_uid, taken_stat.st_gid) != 0) {
                const bool group_kept = fchown(new_fd.get(), static_cast<uid_t>(-1), taken_stat.st_gid) == 0;
                notes.push_back(std::string("the new archive is owned by this user") +
                                (group_kept ? "" : " and group") + ", not by the old archive's owner" +
                                (group_kept ? "" : " and group") + ": this process may not give files away");
                mode &= 0777;  // no set-id bits for another owner's file
            }
        }
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    if (fchmod(new_fd.get(), mode) != 0) return problem->Set(ReplaceProblem::kFile, user_path, ErrnoText());
    return true;
}

// Gives the new file the moment's name, where it has none.
bool ArchiveReplacement::State::Name(ReplaceProblem* problem) {
    if (named) return true;
    int rc = linkat(new_fd.get(), "", folder_fd.get(), temp.c_str(), AT_EMPTY_PATH);
    if (rc != 0 && (errno == ENOENT || errno == EPERM)) {
        const std::string self = "/proc/self/fd/" + std::to_string(new_fd.get());
        rc = linkat(AT_FDCWD, self.c_str(), folder_fd.get(), temp.c_str(), AT_SYMLINK_FOLLOW);
    }
    if (rc != 0) return problem->Set(ReplaceProblem::kFile, user_path, ErrnoText());
    named = true;
    RegisterForRemoval(kPartialFileSlot, JoinPath(folder, temp));
    return true;
}

bool ArchiveReplacement::Commit(const FileState& read, ReplaceProblem* problem) {
    State& s = *state_;
    const char* changed = kReplacedMeanwhileText;
    // Synced before it has a name, its owner and mode with it: a power
    // loss then leaves the old archive or the new one whole, and the
    // exchange below has nothing left to write out.
    if (!s.KeepOwnerAndMode(problem)) return false;
    if (fsync(s.new_fd.get()) != 0) return problem->Set(ReplaceProblem::kFile, s.user_path, ErrnoText());
    const int dir = s.folder_fd.get();
    const char* base = s.base.c_str();
    const char* temp = s.temp.c_str();
    InterruptsHeld held;
    if (!s.Name(problem)) return false;
    bool done = false;
    if (!s.exists) {
        if (renameat2(dir, temp, dir, base, RENAME_NOREPLACE) == 0) {
            done = true;
        } else if (errno == EEXIST) {
            s.DropNew();
            return problem->Set(ReplaceProblem::kFile, s.user_path,
                                "was made by someone else meanwhile: not replaced");
        }
    } else if (renameat2(dir, temp, dir, base, RENAME_EXCHANGE) == 0) {
        // What came out must be what was read (the file taken: the caller
        // compares them once it has read); else it goes back.
        struct stat out;
        if (fstatat(dir, temp, &out, AT_SYMLINK_NOFOLLOW) != 0 || !InState(out, read)) {
            if (renameat2(dir, temp, dir, base, RENAME_EXCHANGE) != 0) {
                const int error = errno;
                UnregisterForRemoval(kPartialFileSlot);
                s.named = false;
                return problem->Set(ReplaceProblem::kFile, s.user_path,
                                    std::string(changed) + "; but it could not be put back (" +
                                        ErrorText(error) + "): it is now named '" +
                                        JoinPath(s.folder, s.temp) + "'");
            }
            s.DropNew();
            return problem->Set(ReplaceProblem::kFile, s.user_path, changed);
        }
        done = true;  // the old archive now has the moment's name, removed below
    }
    if (!done) {
        // No exchange on this file system: the name is checked, then renamed
        // over, under the run's lock.
        struct stat now;
        const bool same = !s.exists || (fstatat(dir, base, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                                        SameFile(now, s.taken_stat) && InState(now, read));
        if (!same) {
            s.DropNew();
            return problem->Set(ReplaceProblem::kFile, s.user_path, changed);
        }
        if ((s.exists ? renameat(dir, temp, dir, base) : linkat(dir, temp, dir, base, 0)) != 0) {
            const int error = errno;
            s.DropNew();
            return problem->Set(
                ReplaceProblem::kFile, s.user_path,
                error == EEXIST ? "was made by someone else meanwhile: not replaced" : ErrorText(error));
        }
        if (!s.exists) unlinkat(dir, temp, 0);
    } else if (s.exists) {
        unlinkat(dir, temp, 0);
    }
    UnregisterForRemoval(kPartialFileSlot);
    s.named = false;
    s.new_fd.Reset();
    // The new name itself made durable.
    if (fsync(dir) != 0 && errno != EINVAL)
        s.notes.push_back("the archive's folder could not be synced: " + ErrnoText());
    return true;
}

}  // namespace velmoth_tool
