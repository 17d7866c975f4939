#pragma once

#include "base/files.h"
#include "systools/groupend.h"
#include "systools/spawn.h"

// What the client tells its guard program: each child it has just started, with what proves
// that it is still that child (its pidfd, handed over as it is). One message a run, over a
// socket pair whose other end is the guard's standard input; the guard keeps the latest. When
// the client ends, however it ends, its end closes and the guard reads the end of the stream.
namespace quorell {

// A close-on-exec socket pair; the client's end never blocks.
SpawnFailure MakeGuardLink(UniqueFd &clientEnd, UniqueFd &guardEnd);

// Tells the guard of a child; it never blocks and never raises SIGPIPE. False when the guard
// could not be told: it has gone, or is not reading (stopped, say).
bool TellGuard(int clientEnd, const ChildHandle &child);

// The guard's side: waits for the next message. A child (its pidfd, if one came, in pidfd,
// which is closed or replaced otherwise), the end of the stream (the client has ended), or a
// failure of the socket.
enum class Heard { Child, End, Failed };
Heard HearFromClient(int guardEnd, ChildHandle &child, UniqueFd &pidfd);

} // namespace quorell
