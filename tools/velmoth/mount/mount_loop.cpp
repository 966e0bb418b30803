#include "mount/mount_loop.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <fuse_lowlevel.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace velmoth_tool {

namespace {

// How often a sleeping turn looks whether a signal ended the session.
constexpr int kExitCheckMs = 100;

int64_t NowNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Which of the serving threads reads the device next: the one holding the
// turn, while the others wait for it.
struct TurnAtDevice {
    struct fuse_session* session = nullptr;
    int64_t spin_ns = 0;
    unsigned most = 0;  // serving threads at most
    std::mutex mutex;
    std::condition_variable let_go;  // the turn was let go, or serving ended
    std::condition_variable ended;   // serving ended (for the thread that joins)
    bool taken = false;              // a thread holds the turn
    unsigned waiting = 0;            // threads waiting for it
    bool done = false;
    int error = 0;
    std::vector<std::thread> threads;  // added to until done
};

thread_local TurnAtDevice* t_turn = nullptr;
// Needs no lock, being the thread's own. Serve tests it after each answer to learn whether
// LetTurnGo ran meanwhile.
thread_local bool t_has_turn = false;

void Serve(TurnAtDevice* turn);

// One more serving thread, with the lock held; none where none can be made
// (the process at its limit), and the turn waits for a thread to come back.
// It takes no signals: FUSE's handlers run on the thread that serves the
// session.
void StartThread(TurnAtDevice* turn) {
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
        turn->threads.emplace_back(Serve, turn);
    } catch (...) {}
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void Serve(TurnAtDevice* turn) {
    struct fuse_session* session = turn->session;
    const int64_t spin_ns = turn->spin_ns;
    t_turn = turn;
    struct fuse_buf buf;
    memset(&buf, 0, sizeof(buf));
    const int fd = fuse_session_fd(session);
    int64_t until = 0;
    for (;;) {
        if (!t_has_turn) {
            std::unique_lock<std::mutex> lock(turn->mutex);
            ++turn->waiting;
            turn->let_go.wait(lock, [turn] { return !turn->taken || turn->done; });
            --turn->waiting;
            if (turn->done) break;
            turn->taken = true;
            t_has_turn = true;
            until = NowNs() + spin_ns;
        }
        int got = -EAGAIN;
        while (!fuse_session_exited(session)) {
            got = fuse_session_receive_buf(session, &buf);
            if (got > 0 || (got != -EAGAIN && got != -EINTR)) break;
            if (got == -EINTR || NowNs() < until) continue;
            struct pollfd ready = {fd, POLLIN, 0};
            poll(&ready, 1, kExitCheckMs);
        }
        // 0: unmounted; below 0, other than these two: the device failed.
        if (got <= 0) {
            {
                std::lock_guard<std::mutex> lock(turn->mutex);
                turn->taken = false;
                turn->done = true;
                if (got != -EAGAIN && got != -EINTR && got != 0 && turn->error == 0) turn->error = got;
            }
            t_has_turn = false;
            turn->let_go.notify_all();
            turn->ended.notify_all();
            break;
        }
        fuse_session_process_buf(session, &buf);
        until = NowNs() + spin_ns;
    }
    free(buf.mem);
    t_turn = nullptr;
}

}  // namespace

void LetTurnGo() {
    TurnAtDevice* turn = t_turn;
    if (turn == nullptr || !t_has_turn) return;
    {
        std::lock_guard<std::mutex> lock(turn->mutex);
        turn->taken = false;
        if (turn->waiting == 0 && !turn->done && turn->threads.size() < turn->most) StartThread(turn);
    }
    t_has_turn = false;
    turn->let_go.notify_one();
}

int ServeSession(struct fuse_session* session, unsigned threads, unsigned most, unsigned spin_us) {
    const int fd = fuse_session_fd(session);
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -errno;
    TurnAtDevice turn;
    turn.session = session;
    turn.spin_ns = static_cast<int64_t>(spin_us) * 1000;
    turn.most = most;
    std::unique_lock<std::mutex> lock(turn.mutex);
    while (turn.threads.size() < threads) {
        const size_t before = turn.threads.size();
        StartThread(&turn);
        if (turn.threads.size() == before) break;  // fewer threads then
    }
    if (turn.threads.empty()) {
        // Where no thread could be made, this one serves alone.
        lock.unlock();
        Serve(&turn);
        lock.lock();
    }
    // Once serving has ended no thread is added: all can be joined.
    turn.ended.wait(lock, [&turn] { return turn.done; });
    lock.unlock();
    for (std::thread& thread : turn.threads) thread.join();
    fcntl(fd, F_SETFL, flags);
    return turn.error;
}

}  // namespace velmoth_tool
