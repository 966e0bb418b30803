// Serving a FUSE session on a few threads that take turns at the device.
// The thread whose turn it is reads the next request and answers it
// itself, then reads the next: most requests (an open, a release, a
// lookup) are answered in microseconds, and handing each to another thread
// would cost a wake-up every time. A request that may take long (a read,
// which may fetch a large entry) first hands the turn on, so that it holds
// up no other request; where no thread is left to take it (the others are
// in long requests too: a second read of a file whose fetch is under way
// waits for that fetch), one more is started, up to a bound. The thread
// whose turn it is looks for the next request without sleeping for a
// short while before it sleeps in poll(): a program that opens files one
// after the other sends the next request within microseconds, and waking
// a sleeping thread costs more than that.
#pragma once

struct fuse_session;

namespace velmoth_tool {

// Serves `session` on `threads` threads (more, up to `most`, while those
// are in long requests), each looking for requests for `spin_us`
// microseconds after its turn begins before it sleeps, until the folder
// is unmounted or a signal handler of FUSE's ends the session: 0 then, or
// a negated errno value when reading the device failed. Where no thread
// can be made, the calling thread serves alone.
int ServeSession(struct fuse_session* session, unsigned threads, unsigned most, unsigned spin_us);

// Called by a request's answer before work that may take long: the calling
// thread gives its turn at the device to another (once per request; on a
// thread that does not serve a session it does nothing).
void LetTurnGo();

}  // namespace velmoth_tool
