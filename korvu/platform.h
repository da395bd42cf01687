// What korvu asks of the operating system that POSIX does not cover: where
// its own executable lies (Linux answers through /proc, the BSDs through
// sysctl), and one heap for all its threads.

#ifndef KORVU_PLATFORM_H_
#define KORVU_PLATFORM_H_

#include <string>

namespace korvu::platform {

// The absolute path of the running executable as the system reports it, or
// the empty text when the system does not say (no /proc mounted, a path
// longer than the system's limit, a system this file does not know).
std::string ExecutablePath();

// Makes every thread allocate from one heap. glibc gives each new thread an
// arena of its own and keeps what a thread freed there: the sender's thread,
// once it has delivered a message, and each cycle's thread would hold on to
// memory the idle daemon never needs again. korvu's few threads allocate
// little and seldom at once, so sharing one heap costs nothing measurable.
// Elsewhere (musl, the BSDs) the allocator keeps no such arenas: nothing to do.
void UseOneHeap();

}  // namespace korvu::platform

#endif  // KORVU_PLATFORM_H_
