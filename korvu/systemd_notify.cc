#include "korvu/systemd_notify.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>

namespace korvu {
namespace {

// How long an exiting korvu waits for the service manager to read its last
// message.
constexpr int kBarrierMillis = 5000;

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Sends `state` to the service manager, with `passFd` (when not -1) as the
// message's one descriptor. The result is of no use: without a service
// manager listening, korvu runs as it would by hand.
void Send(const std::string& state, int passFd = -1) {
  const char* value = std::getenv("NOTIFY_SOCKET");
  if (!value) return;
  std::optional<std::string> path = NotifySocketPath(value);
  if (!path) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path->data(), path->size());
  Fd socketFd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socketFd.get() < 0) return;

  iovec data{const_cast<char*>(state.data()), state.size()};
  msghdr message{};
  message.msg_name = &address;
  message.msg_namelen =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path->size() + (path->front() != 0));
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (passFd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &passFd, sizeof passFd);
  }
  // A full socket buffer drops the message rather than stall a cycle.
  while (sendmsg(socketFd.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
}

std::string StatusAssignment(std::string_view status) {
  return "STATUS=" + std::string(status.substr(0, status.find('\n')));
}

}  // namespace

std::optional<std::string> NotifySocketPath(std::string_view value) {
  if (value.size() < 2 || (value[0] != '/' && value[0] != '@')) return std::nullopt;
  if (value.size() > sizeof(sockaddr_un::sun_path) - (value[0] == '/')) return std::nullopt;
  std::string path(value);
  if (path[0] == '@') path[0] = '\0';
  return path;
}

void NotifyReady(std::string_view status) { Send("READY=1\n" + StatusAssignment(status)); }

void NotifyReadyBeforeExit(std::string_view status) {
  NotifyReady(status);
  if (!std::getenv("NOTIFY_SOCKET")) return;
  // The barrier: the manager closes the descriptor it receives once it has
  // read every message before it, which the pipe's other end sees as a
  // hang-up.
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return;
  Fd readEnd(ends[0]);
  Fd writeEnd(ends[1]);
  Send("BARRIER=1", writeEnd.get());
  writeEnd.reset();
  pollfd hangUp{readEnd.get(), 0, 0};
  while (poll(&hangUp, 1, kBarrierMillis) < 0 && errno == EINTR) {
  }
}

void NotifyStatus(std::string_view status) { Send(StatusAssignment(status)); }

void NotifyWatchdog() { Send("WATCHDOG=1"); }

void NotifyStopping() { Send("STOPPING=1"); }

std::optional<std::chrono::microseconds> WatchdogInterval() {
  auto number = [](const char* text) -> std::optional<unsigned long long> {
    if (!text) return std::nullopt;
    const std::string_view digits(text);
    unsigned long long value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  };
  const std::optional<unsigned long long> usec = number(std::getenv("WATCHDOG_USEC"));
  if (!usec || *usec == 0) return std::nullopt;
  if (const char* pidText = std::getenv("WATCHDOG_PID")) {
    const std::optional<unsigned long long> pid = number(pidText);
    if (!pid || *pid != static_cast<unsigned long long>(getpid())) return std::nullopt;
  }
  return std::chrono::microseconds(*usec);
}

}  // namespace korvu
