#include "korvu/platform.h"

#include <climits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__linux__)
#include <unistd.h>
#elif defined(__FreeBSD__) || defined(__DragonFly__)
// sys/sysctl.h needs the types declared first.
// clang-format off
#include <sys/types.h>
#include <sys/sysctl.h>
// clang-format on
#endif

namespace korvu::platform {

void UseOneHeap() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 1);
#endif
}

#if defined(__linux__)

std::string ExecutablePath() {
  std::string buffer(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
  // A result that fills the buffer may have been cut short.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::string();
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

#elif defined(__FreeBSD__) || defined(__DragonFly__)

std::string ExecutablePath() {
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PATHNAME, -1};  // -1: this process
  std::string buffer(PATH_MAX, '\0');
  std::size_t length = buffer.size();
  if (sysctl(name, 4, buffer.data(), &length, nullptr, 0) != 0 || length <= 1) {
    return std::string();
  }
  buffer.resize(length - 1);  // the length counts the final NUL
  return buffer;
}

#else

std::string ExecutablePath() { return std::string(); }

#endif

}  // namespace korvu::platform
