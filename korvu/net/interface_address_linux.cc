// The interface's addresses on Linux: one RTM_GETADDR dump over a netlink
// socket, which gives each address's flags and lifetimes at once.

#if defined(__linux__)

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <system_error>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "korvu/net/interface_address.h"

namespace korvu {
namespace {

// One datagram of a dump; the kernel fills up to about a page per datagram
// unless told of a larger buffer, and never more than this.
constexpr std::size_t kDatagramSize = 32 * 1024;
// A kernel that does not answer within this long is not going to.
constexpr int kReceiveLimitSeconds = 2;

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

// Reads a T from `bytes` at `offset`, which the caller has checked to be in
// range: netlink data in a byte buffer need not be aligned for T.
template <typename T>
T ReadAt(std::span<const std::byte> bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

std::expected<void, Error> ParseAddressMessage(std::span<const std::byte> payload, unsigned index,
                                               std::vector<InterfaceAddress>& out) {
  const Error malformed("malformed address message");
  if (payload.size() < sizeof(ifaddrmsg)) return std::unexpected(malformed);
  const auto header = ReadAt<ifaddrmsg>(payload, 0);
  InterfaceAddress address;
  std::uint32_t flags = header.ifa_flags;
  bool haveAddress = false;
  // On a point-to-point address (PPPoE, a tunnel) IFA_ADDRESS is the far
  // end and IFA_LOCAL the machine's own; elsewhere the two are equal, or
  // IFA_LOCAL is left out.
  AddressBytes local{};
  bool haveLocal = false;
  for (std::size_t at = NLMSG_ALIGN(sizeof(ifaddrmsg)); at < payload.size();) {
    if (payload.size() - at < sizeof(rtattr)) return std::unexpected(malformed);
    const auto attribute = ReadAt<rtattr>(payload, at);
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > payload.size() - at) {
      return std::unexpected(malformed);
    }
    const std::span<const std::byte> data =
        payload.subspan(at + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0));
    switch (attribute.rta_type) {
      case IFA_ADDRESS:
      case IFA_LOCAL:
        if (header.ifa_family == AF_INET6) {
          if (data.size() != address.bytes.size()) return std::unexpected(malformed);
          const bool isLocal = attribute.rta_type == IFA_LOCAL;
          std::memcpy((isLocal ? local : address.bytes).data(), data.data(), data.size());
          (isLocal ? haveLocal : haveAddress) = true;
        }
        break;
      case IFA_FLAGS:  // all 32 bits; ifa_flags holds the low 8 only
        if (data.size() != sizeof(std::uint32_t)) return std::unexpected(malformed);
        flags = ReadAt<std::uint32_t>(data, 0);
        break;
      case IFA_CACHEINFO:
        if (data.size() != sizeof(ifa_cacheinfo)) return std::unexpected(malformed);
        address.preferredLifetime = ReadAt<ifa_cacheinfo>(data, 0).ifa_prefered;
        break;
      default:
        break;
    }
    at += RTA_ALIGN(attribute.rta_len);
  }
  if (header.ifa_family != AF_INET6 || header.ifa_index != index) return {};
  if (haveLocal) {
    address.bytes = local;
  } else if (!haveAddress) {
    return std::unexpected(malformed);
  }
  address.temporary = flags & IFA_F_TEMPORARY;
  address.deprecated = flags & IFA_F_DEPRECATED;
  address.tentative = flags & IFA_F_TENTATIVE;
  address.optimistic = flags & IFA_F_OPTIMISTIC;
  address.dadFailed = flags & IFA_F_DADFAILED;
  if (out.size() >= kMaxInterfaceAddresses) {
    return std::unexpected(Error("more addresses than korvu reads"));
  }
  out.push_back(address);
  return {};
}

}  // namespace

std::expected<bool, Error> ParseAddressDump(std::span<const std::byte> datagram,
                                            std::uint32_t sequence, unsigned index,
                                            std::vector<InterfaceAddress>& out) {
  const Error malformed("malformed netlink reply");
  if (datagram.empty()) return std::unexpected(malformed);
  for (std::size_t at = 0; at < datagram.size();) {
    if (datagram.size() - at < sizeof(nlmsghdr)) return std::unexpected(malformed);
    const auto header = ReadAt<nlmsghdr>(datagram, at);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > datagram.size() - at) {
      return std::unexpected(malformed);
    }
    if (header.nlmsg_seq != sequence)
      return std::unexpected(Error("netlink reply to another request"));
    if (header.nlmsg_flags & NLM_F_DUMP_INTR) {
      // The addresses changed during the dump: what was read may be neither
      // the old set nor the new one.
      return std::unexpected(Error("the interface's addresses changed while being read"));
    }
    const std::span<const std::byte> payload =
        datagram.subspan(at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    switch (header.nlmsg_type) {
      case NLMSG_DONE: {
        // The dump's own error, when it failed part-way: what came before is
        // not the whole list.
        if (payload.size() >= sizeof(int)) {
          const int error = ReadAt<int>(payload, 0);
          if (error < 0) return std::unexpected(SystemError("netlink", -error));
        }
        return true;
      }
      case NLMSG_ERROR: {
        if (payload.size() < sizeof(int)) return std::unexpected(malformed);
        const int error = ReadAt<int>(payload, 0);
        return std::unexpected(SystemError("netlink", error < 0 ? -error : error));
      }
      case RTM_NEWADDR:
        if (auto parsed = ParseAddressMessage(payload, index, out); !parsed) {
          return std::unexpected(parsed.error());
        }
        break;
      default:  // NLMSG_NOOP and what a later kernel may add
        break;
    }
    at += NLMSG_ALIGN(header.nlmsg_len);
  }
  return false;
}

std::expected<std::vector<InterfaceAddress>, Error> ReadInterfaceAddresses(
    const std::string& name) {
  const unsigned index = if_nametoindex(name.c_str());
  if (index == 0) return std::unexpected(Error("no interface named " + name));
  Descriptor socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (socket.get() < 0) return std::unexpected(SystemError("netlink socket", errno));
  const timeval limit{.tv_sec = kReceiveLimitSeconds, .tv_usec = 0};
  setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Asks the kernel to send this interface's addresses alone (Linux 4.20 and
  // later); an older one sends all, which the parser filters.
  const int on = 1;
  setsockopt(socket.get(), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof on);

  static std::atomic<std::uint32_t> lastSequence{0};
  const std::uint32_t sequence = ++lastSequence;
  struct {
    nlmsghdr header;
    ifaddrmsg message;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  request.message.ifa_family = AF_INET6;
  request.message.ifa_index = index;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(socket.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    return std::unexpected(SystemError("netlink request", errno));
  }

  std::vector<InterfaceAddress> addresses;
  std::vector<std::byte> buffer(kDatagramSize);
  for (;;) {
    sockaddr_nl from{};
    iovec part{.iov_base = buffer.data(), .iov_len = buffer.size()};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t n = recvmsg(socket.get(), &message, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError("netlink reply", errno));
    }
    if (message.msg_flags & MSG_TRUNC) return std::unexpected(Error("netlink reply truncated"));
    // Only the kernel speaks for the interface's addresses.
    if (from.nl_pid != 0) continue;
    std::expected<bool, Error> done =
        ParseAddressDump(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(n)),
                         sequence, index, addresses);
    if (!done) return std::unexpected(done.error());
    if (*done) return addresses;
  }
}

}  // namespace korvu

#endif  // __linux__
