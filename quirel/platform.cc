#include "quirel/platform.h"

#include <sys/mman.h>

namespace quirel::platform {

void AdviseHugePages(void* begin, std::size_t length) {
#if defined(MADV_HUGEPAGE)
  // Linux. FreeBSD and DragonFly promote suitably aligned mappings to
  // superpages by themselves and have no advice for it.
  madvise(begin, length, MADV_HUGEPAGE);
#else
  (void)begin;
  (void)length;
#endif
}

}  // namespace quirel::platform
