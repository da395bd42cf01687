// The IPv6 address that AAAA records take from a network interface: which of
// the interface's addresses korvu publishes, and how it reads them from the
// kernel (Linux: a netlink dump; FreeBSD and DragonFly: getifaddrs and the
// in6 ioctls). No network traffic.

#ifndef KORVU_NET_INTERFACE_ADDRESS_H_
#define KORVU_NET_INTERFACE_ADDRESS_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvu/address.h"
#include "korvu/error.h"

namespace korvu {

// A preferred lifetime that never runs out (a static address).
inline constexpr std::uint32_t kInfiniteLifetime = std::numeric_limits<std::uint32_t>::max();

// One IPv6 address of an interface as the kernel reports it.
struct InterfaceAddress {
  AddressBytes bytes{};
  bool temporary = false;   // privacy extensions: gone within a day
  bool deprecated = false;  // preferred lifetime over
  bool tentative = false;   // duplicate address detection still running
  bool optimistic = false;  // in use before detection has ended
  bool dadFailed = false;   // another host holds it
  // Seconds left of its preferred lifetime; kInfiniteLifetime: no end.
  std::uint32_t preferredLifetime = kInfiniteLifetime;
};

// True when `address` may be published: global unicast (2000::/3), not
// temporary, deprecated, tentative, optimistic or a detected duplicate, and
// with preferred lifetime left. Stable-privacy and EUI-64 addresses both
// count; the prefix length does not matter.
bool IsCandidate(const InterfaceAddress& address);

// The address to publish among `addresses`, as canonical text, or the empty
// text when none is a candidate. `kept` (canonical text, may be empty) is the
// address the records were last set to: it stays while it is a candidate
// whose preferred lifetime is at most an hour shorter than the longest, so a
// second prefix or a new address does not make the records flap, while a
// prefix no longer advertised loses within an hour. Otherwise the candidate
// with the longest preferred lifetime wins (a freshly advertised prefix beats
// one left from before a re-dial); ties go to the numerically lowest. `kept`
// may instead name a /64 ("2001:db8:1:2::/64", what the hosts' records behind
// the router held at start): the best candidate within it stays, by the
// same margin.
std::string ChooseAddress(const std::vector<InterfaceAddress>& addresses, std::string_view kept);

// The most addresses one interface's dump may hold; a larger dump fails the
// lookup rather than growing without bound.
inline constexpr std::size_t kMaxInterfaceAddresses = 65536;

#if defined(__linux__)
// The RTM_NEWADDR messages in one netlink datagram of an address dump
// (Linux), appended to `out` when they are IPv6 addresses of the interface
// `index`. An address is the machine's own end (IFA_LOCAL when the message
// has it, as a point-to-point address does; else IFA_ADDRESS), never the
// peer's. Returns true once the dump's end (NLMSG_DONE) is read, false when
// more datagrams follow. Fails on anything truncated or malformed, a message
// of another request (`sequence`), an error reply or an end that carries an
// error, an interrupted dump, or more than kMaxInterfaceAddresses addresses
// in `out`.
std::expected<bool, Error> ParseAddressDump(std::span<const std::byte> datagram,
                                            std::uint32_t sequence, unsigned index,
                                            std::vector<InterfaceAddress>& out);
#endif

// The seconds left of a preferred lifetime as the BSD kernels report it
// (SIOCGIFALIFETIME_IN6): `preferredEnd` (ia6t_preferred) is when it runs
// out, on the clock the kernel keeps it on, 0 for never; `lifetime`
// (ia6t_pltime) is the whole preferred lifetime, 0xffffffff for infinite;
// `clockNow` is that same clock's reading now. Never more than `lifetime`, so
// a clock read wrongly cannot make an address outlast its lifetime; 0 once
// the end has passed.
std::uint32_t PreferredLifetimeLeft(std::int64_t preferredEnd, std::uint32_t lifetime,
                                    std::int64_t clockNow);

// The IPv6 addresses of the interface `name`, read from the kernel. Fails
// when the interface does not exist (yet) or the kernel's answer cannot be
// read. Thread-safe.
std::expected<std::vector<InterfaceAddress>, Error> ReadInterfaceAddresses(const std::string& name);

// What keeps `name` from ever naming a network interface, or nothing: the
// rules the kernel applies to the names it gives. A name that merely does
// not exist yet (a PPPoE link still down) is fine. The text quotes the name.
std::optional<std::string> InterfaceNameProblem(std::string_view name);

// The address to publish from the interface `name` (ChooseAddress over
// ReadInterfaceAddresses), or an error saying why there is none.
std::expected<std::string, Error> LookupInterfaceAddress(const std::string& name,
                                                         std::string_view kept);

}  // namespace korvu

#endif  // KORVU_NET_INTERFACE_ADDRESS_H_
