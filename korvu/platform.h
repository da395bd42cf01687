// The one thing korvu asks of the operating system that POSIX does not
// cover: where its own executable lies. Linux answers through /proc, the
// BSDs through sysctl.

#ifndef KORVU_PLATFORM_H_
#define KORVU_PLATFORM_H_

#include <string>

namespace korvu::platform {

// The absolute path of the running executable as the system reports it, or
// the empty text when the system does not say (no /proc mounted, a path
// longer than the system's limit, a system this file does not know).
std::string ExecutablePath();

}  // namespace korvu::platform

#endif  // KORVU_PLATFORM_H_
