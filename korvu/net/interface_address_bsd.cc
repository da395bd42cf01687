// The interface's addresses on FreeBSD and DragonFly: getifaddrs lists them,
// and two ioctls on an IPv6 socket give each one's flags and lifetimes.

#if defined(__FreeBSD__) || defined(__DragonFly__)

// The in6 headers need the types and the socket declarations first.
// clang-format off
#include <sys/types.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/in_var.h>
#include <netinet6/in6_var.h>
#include <time.h>
#include <unistd.h>
// clang-format on

#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>

#include "korvu/net/interface_address.h"

namespace korvu {
namespace {

struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error SystemError(const char* what, int error) {
  return Error(std::string(what) + ": " + std::generic_category().message(error));
}

// The clock on which the kernel puts the end of an address's preferred
// lifetime (ia6t_preferred), in seconds. FreeBSD keeps it on time_uptime, the
// seconds since boot (in6.c, since 2014), which CLOCK_UPTIME reads; DragonFly
// on time_second, the wall clock.
std::int64_t KernelClockNow() {
#if defined(__FreeBSD__)
  timespec now{};
  clock_gettime(CLOCK_UPTIME, &now);
  return now.tv_sec;
#else
  return time(nullptr);
#endif
}

}  // namespace

std::expected<std::vector<InterfaceAddress>, Error> ReadInterfaceAddresses(
    const std::string& name) {
  if (if_nametoindex(name.c_str()) == 0)
    return std::unexpected(Error("no interface named " + name));
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return std::unexpected(SystemError("getifaddrs", errno));
  const std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
  Descriptor socket(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return std::unexpected(SystemError("socket", errno));

  std::vector<InterfaceAddress> addresses;
  for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET6 || name != entry->ifa_name) {
      continue;
    }
    in6_ifreq request{};
    std::strncpy(request.ifr_name, entry->ifa_name, sizeof request.ifr_name - 1);
    std::memcpy(&request.ifr_addr, entry->ifa_addr, sizeof(sockaddr_in6));
    InterfaceAddress address;
    std::memcpy(address.bytes.data(), &request.ifr_addr.sin6_addr, address.bytes.size());

    if (ioctl(socket.get(), SIOCGIFAFLAG_IN6, &request) != 0) {
      return std::unexpected(SystemError("SIOCGIFAFLAG_IN6", errno));
    }
    const int flags = request.ifr_ifru.ifru_flags6;
    address.temporary = flags & IN6_IFF_TEMPORARY;
    address.deprecated = flags & IN6_IFF_DEPRECATED;
    address.tentative = flags & IN6_IFF_TENTATIVE;
    address.dadFailed = flags & IN6_IFF_DUPLICATED;
#ifdef IN6_IFF_OPTIMISTIC
    address.optimistic = flags & IN6_IFF_OPTIMISTIC;
#endif

    std::memcpy(&request.ifr_addr, entry->ifa_addr, sizeof(sockaddr_in6));
    if (ioctl(socket.get(), SIOCGIFALIFETIME_IN6, &request) != 0) {
      return std::unexpected(SystemError("SIOCGIFALIFETIME_IN6", errno));
    }
    const in6_addrlifetime& lifetime = request.ifr_ifru.ifru_lifetime;
    address.preferredLifetime =
        PreferredLifetimeLeft(lifetime.ia6t_preferred, lifetime.ia6t_pltime, KernelClockNow());
    if (addresses.size() >= kMaxInterfaceAddresses) {
      return std::unexpected(Error("more addresses than korvu reads"));
    }
    addresses.push_back(address);
  }
  return addresses;
}

}  // namespace korvu

#endif  // __FreeBSD__ || __DragonFly__
