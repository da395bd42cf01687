// The few calls quirel makes that differ between the systems it builds on
// (Linux, the BSDs). Everything else in the library is standard C++ and POSIX.

#ifndef QUIREL_PLATFORM_H_
#define QUIREL_PLATFORM_H_

#include <cstddef>

namespace quirel::platform {

// Asks the system to back [begin, begin + length) with huge pages, where it
// has them (Linux's transparent huge pages). Only a hint: where the system
// has no such thing, or refuses, the memory simply has ordinary pages.
void AdviseHugePages(void* begin, std::size_t length);

}  // namespace quirel::platform

#endif  // QUIREL_PLATFORM_H_
