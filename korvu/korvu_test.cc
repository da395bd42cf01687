#include "korvu/korvu.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "korvu/build_config.h"
#include "tests/support/testing.h"

namespace korvu {
namespace {

// CMSG_NXTHDR as musl spells it compares a signed length with an unsigned
// one, inside the macro, which warns in the code that uses it.
cmsghdr* NextHeader(msghdr* m, cmsghdr* c) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
  return CMSG_NXTHDR(m, c);
#pragma GCC diagnostic pop
}

using testing_support::TempDir;

TEST(CleanPathTest, Cases) {
  struct Case {
    const char* path;
    const char* clean;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/usr/local/sbin/", "/usr/local/sbin"},
      {"/usr//local///sbin", "/usr/local/sbin"},
      {"/usr/./local/.", "/usr/local"},
      {"/usr/local/../sbin", "/usr/sbin"},
      {"/..", "/"},
      {"/../a/../..", "/"},
      {"a/b/../../..", ".."},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"./", "."},
      {"a/", "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.path), c.clean) << "path: \"" << c.path << "\"";
  }
}

TEST(RelativeFileTest, PlacesNameBesideExecutable) {
  struct Case {
    const char* executable;
    const char* path;
  } cases[] = {
      {"/opt/updater/korvu", "/opt/updater/korvu.ini"},
      {"/usr/local/sbin/korvu", "/usr/local/sbin/korvu.ini"},
      {"/korvu", "/korvu.ini"},
      {"//opt/./updater/../bin//korvu", "/opt/bin/korvu.ini"},
      {"korvu", "./korvu.ini"},
      {"", "korvu.ini"},  // the executable's path is unknown
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RelativeFileOf(c.executable, "korvu.ini"), c.path) << "executable: " << c.executable;
  }
}

// The way to start a program in a network namespace of its own, where nothing
// outside can be reached: as root `unshare -n`; otherwise `unshare -rn`, in a
// user namespace of its own too (which Debian allows by default). Empty when
// neither works here.
const std::vector<std::string>& Offline() {
  static const std::vector<std::string> prefix = [] {
    std::vector<std::string> unshare = {"/usr/bin/unshare", geteuid() == 0 ? "-n" : "-rn"};
    std::vector<std::string> probe = unshare;
    probe.push_back("/bin/true");
    return testing_support::Run(probe).status == 0 ? unshare : std::vector<std::string>{};
  }();
  return prefix;
}

// `argv` started through Offline().
std::vector<std::string> OfflineArgv(std::vector<std::string> argv) {
  argv.insert(argv.begin(), Offline().begin(), Offline().end());
  return argv;
}

// The real executable, started as a process.
class StartUpTest : public ::testing::Test {
 public:
  static std::string Banner() {
    std::string rule = "----------------------------------------\n";
    return std::string("welcome to our website ") + kWebAddress + "\n" + rule + "腾讯扣扣：" +
           kMessenger + "\n" + "电子邮箱：" + kEmail + "\n" + rule;
  }

 protected:
  // A copy of korvu in a directory of its own, so that its default
  // configuration path is known.
  std::string CopyKorvu() {
    std::string copy = dir_.path() + "/korvu";
    std::filesystem::copy_file(testing_support::KorvuPath(), copy);
    return copy;
  }

  TempDir dir_;
};

TEST_F(StartUpTest, HelpPrintsBannerThenUsageAndExitsTwo) {
  std::string korvu = CopyKorvu();
  for (const char* help : {"-h", "--h", "-help", "--help"}) {
    SCOPED_TRACE(help);
    auto r = testing_support::Run({korvu, "-c", "/elsewhere.ini", help});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, Banner());
    // The listing shows the default beside the executable, not the -c given.
    EXPECT_EQ(r.err, "Usage of " + korvu + ":\n  -c string\n        (default \"" + dir_.path() +
                         "/korvu.ini\")\n");
  }
}

TEST_F(StartUpTest, BadCommandLineNamesArgumentThenUsage) {
  std::string korvu = CopyKorvu();
  std::string usage =
      "Usage of " + korvu + ":\n  -c string\n        (default \"" + dir_.path() + "/korvu.ini\")\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x\n"},
      {{"-c"}, "flag needs an argument: -c\n"},
      {{"---c", "a"}, "bad flag syntax: ---c\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv{korvu};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testing_support::Run(argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, Banner());
    EXPECT_EQ(r.err, c.message + usage);
  }
}

TEST_F(StartUpTest, UnusableConfigurationEndsSilentlyWithZero) {
  std::string korvu = CopyKorvu();
  std::string complete_common = "[common]\nid = 1\ntoken = t\n";
  std::string complete_domain = "[domain<1>]\ndomain = example.com\nprefix = www\n";
  dir_.WriteFile("no-domain.ini", complete_common);
  dir_.WriteFile("no-token.ini", complete_domain);
  static constexpr char kBinary[] = "\0\xff\xfe[common]\0id=1\n\x80";
  dir_.WriteFile("binary.ini", std::string(kBinary, sizeof kBinary - 1));
  std::filesystem::create_directory(dir_.path() + "/a-directory.ini");
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{}},  // no korvu.ini beside the executable
      {{"-c", dir_.path() + "/missing.ini"}},
      {{"-c="}},
      {{"-c", ""}},
      {{"-c", dir_.path() + "/no-domain.ini"}},
      {{"-c", dir_.path() + "/no-token.ini"}},
      {{"-c", dir_.path() + "/binary.ini"}},
      {{"-c", dir_.path() + "/a-directory.ini"}},
      {{"extra", "-c", dir_.path() + "/no-domain.ini"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{korvu};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
    auto r = testing_support::Run(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, Banner());
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(StartUpTest, UnusableIpEchoUrlRefusesToStart) {
  if (Offline().empty())
    GTEST_SKIP() << "needs a private network namespace: root, or user namespaces";
  std::string korvu = CopyKorvu();
  const std::string rest = "[domain<1>]\ndomain = example.com\nprefix = www\n";
  struct Case {
    std::string common;
    std::string err;
  } cases[] = {
      {"id = 1\ntoken = t\nip_echo_url = http://echo.example/\n",
       "ip_echo_url in [common]: \"http://echo.example/\" is not an https URL\n"},
      {"id = 1\ntoken = t\nip_echo_url =\n", "ip_echo_url in [common]: no URL given\n"},
      // Named even when there would be nothing to do; the password is not repeated.
      {"ip_echo_url = https://u:hunter2@echo.example/\n",
       "ip_echo_url in [common]: a URL holds a user name or password, and an echo URL carries "
       "no secret\n"},
      // Never the query, which may hold an access key.
      {"id = 1\ntoken = t\nip_echo_url = http://echo.example/ip?token=hunter2\n",
       "ip_echo_url in [common]: \"http://echo.example/ip\" is not an https URL\n"},
      {"ip_echo_url = https://[2001:db8::1]/\n",
       "ip_echo_url in [common]: \"https://[2001:db8::1]/\" names an IPv6 address, and the IPv4 "
       "services are reached over IPv4 only\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.common);
    auto r = testing_support::Run(
        OfflineArgv({korvu, "-c", dir_.WriteFile("k.ini", "[common]\n" + c.common + rest)}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, Banner());
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(StartUpTest, TwoCredentialsOrHalfAKeyRefuseToStart) {
  if (Offline().empty())
    GTEST_SKIP() << "needs a private network namespace: root, or user namespaces";
  std::string korvu = CopyKorvu();
  const std::string entry = "[domain<1>]\ndomain = example.com\nprefix = www\n";
  const std::string both =
      "[common] holds two kinds of credential, a token (id, token) and an API key "
      "(secret_id, secret_key): keep one\n";
  struct Case {
    std::string common;
    std::string rest;
    std::string err;
  } cases[] = {
      {"id = 1\ntoken = t\nsecret_id = AKIDx\nsecret_key = k3y5ecret\n", entry, both},
      // Refused even with nothing to do: the file is wrong either way.
      {"id = 1\ntoken = t\nsecret_id = AKIDx\nsecret_key = k3y5ecret\n", "", both},
      {"secret_id = AKIDx\n", entry, "secret_id in [common] needs secret_key, which is missing\n"},
      {"id =\ntoken =\nsecret_key = k3y5ecret\nsecret_id =\n", entry,
       "secret_key in [common] needs secret_id, which is missing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.common + c.rest);
    auto r = testing_support::Run(
        OfflineArgv({korvu, "-c", dir_.WriteFile("k.ini", "[common]\n" + c.common + c.rest)}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, Banner());
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(StartUpTest, UnusableIpv6KeysRefuseToStart) {
  if (Offline().empty())
    GTEST_SKIP() << "needs a private network namespace: root, or user namespaces";
  std::string korvu = CopyKorvu();
  const std::string common = "[common]\nid = 1\ntoken = t\n";
  const std::string entry = "[domain<1>]\ndomain = example.com\nprefix = www\n";
  struct Case {
    std::string file;
    std::string err;
  } cases[] = {
      {common + entry + "type = MX\n", "type in [domain<1>]: \"MX\" is not A or AAAA\n"},
      {common + entry + "type =\n", "type in [domain<1>]: \"\" is not A or AAAA\n"},
      {common + "ipv6_interface =\n" + entry, "ipv6_interface in [common]: no interface named\n"},
      {common + "ipv6_interface = eth0\nipv6_echo_url = https://echo.example/\n" + entry,
       "ipv6_interface and ipv6_echo_url in [common]: the IPv6 address comes from one of them, "
       "never both\n"},
      {common + "ipv6_echo_url = https://192.0.2.1/ip?key=hunter2\n" + entry,
       "ipv6_echo_url in [common]: \"https://192.0.2.1/ip\" names an IPv4 address, and the IPv6 "
       "services are reached over IPv6 only\n"},
      {common + "ipv6_interface = br-lan\n" + entry + "type = AAAA\nipv6_suffix = ::\n",
       "ipv6_suffix in [domain<1>]: \"::\" is zero, which names no host\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = testing_support::Run(OfflineArgv({korvu, "-c", dir_.WriteFile("k.ini", c.file)}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, Banner());
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(StartUpTest, UnusableNotifySectionRefusesToStart) {
  std::string korvu = CopyKorvu();
  const std::string rest =
      "[common]\nid = 1\ntoken = t\n[domain<1>]\ndomain = example.com\nprefix = www\n";
  struct Case {
    std::string section;
    std::string err;
  } cases[] = {
      {"[notify<1>]\ntype = wecom\n", "url in [notify<1>]: missing\n"},
      {"[notify<bot>]\ntype = dingtalk\nurl = http://oapi.dingtalk.com/robot/send?access_token="
       "hunter2\n",
       "url in [notify<bot>]: http is allowed only to an IP address in a loopback, private or "
       "unique-local range; use https\n"},
      {"[notify<1>]\ntype = serverchan\nurl = https://sctapi.ftqq.com/SCThunter2.send\n"
       "secret = hunter3\n",
       "secret in [notify<1>]: serverchan has no signing; only dingtalk and feishu take a "
       "secret\n"},
      {"[notify<1>]\ntype = webhook\nurl = https://hooks.example/hunter2\nbody = {\"a\":{text}}\n",
       "body in [notify<1>]: not valid JSON once its placeholders are filled in (each belongs "
       "inside a \"string\")\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    // Named even when there would be nothing to do.
    for (const std::string& file : {rest + c.section, c.section}) {
      auto r = testing_support::Run(
          {"/usr/bin/unshare", "-n", korvu, "-c", dir_.WriteFile("k.ini", file)});
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, Banner());
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// Each wing checks its own settings where the file's reading meets them, so a
// file with problems in several wings names the first one in the order the
// file is read: the echo services, the IPv6 source, the credential, the
// domain entries, then the channels.
TEST_F(StartUpTest, ProblemsInSeveralWingsNameTheFirstInReadingOrder) {
  if (Offline().empty())
    GTEST_SKIP() << "needs a private network namespace: root, or user namespaces";
  std::string korvu = CopyKorvu();
  const std::string badEcho = "ip_echo_url = http://echo.example/\n";
  const std::string badInterface = "ipv6_interface = br/lan\n";
  const std::string halfKey = "secret_id = AKID\n";
  const std::string entry = "[domain<1>]\ndomain = example.com\nprefix = www\n";
  const std::string badType = "type = MX\n";
  const std::string badChannel = "[notify<1>]\ntype = wecom\nurl = http://qyapi.example/\n";
  struct Case {
    std::string file;
    std::string err;
  } cases[] = {
      {"[common]\nid = 1\ntoken = t\n" + badEcho + entry + badType + badChannel,
       "ip_echo_url in [common]: \"http://echo.example/\" is not an https URL\n"},
      {"[common]\nid = 1\ntoken = t\n" + entry + badType + badChannel,
       "type in [domain<1>]: \"MX\" is not A or AAAA\n"},
      {"[common]\n" + badInterface + halfKey + entry + badChannel,
       "ipv6_interface in [common]: \"br/lan\" cannot name an interface\n"},
      {"[common]\n" + halfKey + entry + badChannel,
       "secret_id in [common] needs secret_key, which is missing\n"},
      {badChannel + "[common]\nid = 1\ntoken = t\n" + entry,
       "url in [notify<1>]: http is allowed only to an IP address in a loopback, private or "
       "unique-local range; use https\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = testing_support::Run(OfflineArgv({korvu, "-c", dir_.WriteFile("k.ini", c.file)}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, Banner());
    EXPECT_EQ(r.err, c.err);
  }
}

// What a service manager hears on NOTIFY_SOCKET: a datagram socket bound
// in a directory of the test's, each message read as systemd reads it, and
// any descriptor that comes with one (sd_notify_barrier's) closed at once,
// which is what the sender waits for.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    reader_ = std::thread([this] { Read(); });
  }
  ~NotifySocket() {
    stop_ = true;
    reader_.join();
    close(fd_);
  }
  const std::string& path() const { return path_; }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // Waits until a message starts with `prefix`.
  bool WaitFor(const std::string& prefix, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string& m : Messages()) {
        if (m.starts_with(prefix)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  void Read() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char data[4096];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
      iovec io{data, sizeof data};
      msghdr m{};
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      ssize_t n = recvmsg(fd_, &m, MSG_CMSG_CLOEXEC);
      if (n < 0) continue;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = NextHeader(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int received;
          std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
          close(received);
        }
      }
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.emplace_back(data, static_cast<std::size_t>(n));
    }
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> messages_;
  std::thread reader_;
};

// Nothing to do: READY=1 with a status that says why, then status 0 at once
// (no wait for a manager that read it all), so that systemd does not take the
// start for a failure. A configuration to run: READY=1 when the schedule
// starts, WATCHDOG=1 at its tick, and each cycle's status line.
TEST_F(StartUpTest, TheServiceManagerHearsReadyStatusAndWatchdog) {
  std::string korvu = CopyKorvu();
  NotifySocket manager(dir_.path() + "/notify");
  testing_support::Subprocess::Options options;
  options.env = {{"NOTIFY_SOCKET", manager.path()}, {"TZ", "UTC"}};
  const auto started = std::chrono::steady_clock::now();
  auto r = testing_support::Run(
      {korvu, "-c", dir_.WriteFile("k.ini", "[common]\nid = 1\ntoken = t\n")}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  std::vector<std::string> messages = manager.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0],
            "READY=1\nSTATUS=nothing to do: the configuration has no token or API key, or no "
            "[domain<...>] entry");
  EXPECT_EQ(messages[1], "BARRIER=1");

  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  NotifySocket running(dir_.path() + "/notify2");
  options.env[0].second = running.path();
  testing_support::Subprocess daemon(
      {"/usr/bin/unshare", "-n", korvu, "-c",
       dir_.WriteFile("k2.ini",
                      "[common]\nid = 1\ntoken = t\n[domain<1>]\ndomain = "
                      "example.com\nprefix = www\n")},
      options);
  // No network: the first cycle's lookup fails at once.
  ASSERT_TRUE(running.WaitFor("STATUS=A lookup failing since ", std::chrono::seconds(20)))
      << daemon.Stderr();
  messages = running.Messages();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0], "READY=1\nSTATUS=first cycle running: 1 A record");
  EXPECT_EQ(messages[1], "WATCHDOG=1");
  EXPECT_TRUE(messages[2].starts_with("STATUS=A lookup failing since ")) << messages[2];
  EXPECT_TRUE(messages[2].find(" · checked ") != std::string::npos) << messages[2];
}

// The watchdog's interval as the service manager gives it (WATCHDOG_USEC):
// a keep-alive at least at half of it between the 30-second ticks, none when
// WATCHDOG_PID names another process. SIGTERM then ends the schedule:
// STOPPING=1, and status 0 at once (no channels hold messages), without a
// line.
TEST_F(StartUpTest, TheWatchdogIsKeptAtHalfItsIntervalAndAStopEndsCleanly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  std::string korvu = CopyKorvu();
  const std::string file = dir_.WriteFile(
      "k.ini", "[common]\nid = 1\ntoken = t\n[domain<1>]\ndomain = example.com\nprefix = www\n");
  struct Case {
    const char* name;
    std::string pid;  // WATCHDOG_PID; "self": the daemon's own
    bool watched;
  } cases[] = {{"no WATCHDOG_PID", "", true},
               {"its own pid", "self", true},
               {"another process's pid", "1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotifySocket manager(dir_.path() + "/notify-" + std::to_string(&c - cases));
    testing_support::Subprocess::Options options;
    options.env = {{"NOTIFY_SOCKET", manager.path()}, {"WATCHDOG_USEC", "1000000"}};
    // unshare -n execs korvu: the pid started is the daemon's.
    std::vector<std::string> argv = {"/usr/bin/unshare", "-n", korvu, "-c", file};
    if (c.pid == "self")
      argv = {
          "/bin/sh", "-c", "WATCHDOG_PID=$$ exec \"$0\" \"$@\"", "/usr/bin/unshare", "-n", korvu,
          "-c",      file};
    if (c.pid == "1") options.env.emplace_back("WATCHDOG_PID", "1");
    testing_support::Subprocess daemon(argv, options);
    ASSERT_TRUE(manager.WaitFor("READY=1", std::chrono::seconds(20))) << daemon.Stderr();
    // One keep-alive at the first tick, then one each half second: five
    // within two seconds, or (not watched) the tick's alone.
    auto watchdogs = [&manager] {
      const std::vector<std::string> messages = manager.Messages();
      return std::count(messages.begin(), messages.end(), "WATCHDOG=1");
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (c.watched && watchdogs() < 5 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!c.watched) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    if (c.watched) {
      EXPECT_GE(watchdogs(), 5) << testing::PrintToString(manager.Messages());
    } else {
      EXPECT_EQ(watchdogs(), 1) << testing::PrintToString(manager.Messages());
    }
    ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
    EXPECT_EQ(daemon.Wait(std::chrono::seconds(10)), 0);
    EXPECT_EQ(daemon.Stderr(), "");
    // The daemon has ended, but its last datagrams may still wait in the
    // socket for the reader's next poll.
    manager.WaitFor("STOPPING=1", std::chrono::seconds(5));
    const std::vector<std::string> messages = manager.Messages();
    auto stopping = std::find(messages.begin(), messages.end(), "STOPPING=1");
    ASSERT_NE(stopping, messages.end()) << testing::PrintToString(messages);
    EXPECT_EQ(std::count(stopping, messages.end(), "WATCHDOG=1"), 0);
  }
}

// Starts `argv` in a network namespace of its own, where nothing outside can
// be reached, and tells whether it is still running after a while: a complete
// configuration goes on into the schedule and never ends by itself.
bool KeepsRunning(const std::vector<std::string>& argv, const std::string& cwd = "") {
  testing_support::Subprocess::Options options;
  options.cwd = cwd;
  testing_support::Subprocess p(OfflineArgv(argv), options);
  bool running = p.Wait(std::chrono::milliseconds(1500)) == -1;
  EXPECT_EQ(p.Stdout(), StartUpTest::Banner());
  EXPECT_EQ(p.Stderr(), "");  // a failed address lookup logs nothing
  return running;
}

TEST_F(StartUpTest, CompleteConfigurationStartsTheSchedule) {
  if (Offline().empty())
    GTEST_SKIP() << "needs a private network namespace: root, or user namespaces";
  const std::string config =
      "[common]\nid = 1\ntoken = t\n[domain<1>]\ndomain = example.com\n"
      "prefix = www\n";
  // A relative -c is taken from the working directory, not the executable's.
  std::string korvu = CopyKorvu();
  TempDir work;
  std::filesystem::create_directory(work.path() + "/conf");
  work.WriteFile("conf/korvu.ini", config);
  EXPECT_TRUE(KeepsRunning({korvu, "-c", "conf/korvu.ini"}, work.path()));
  EXPECT_FALSE(KeepsRunning({korvu, "-c", "conf/korvu.ini"}, dir_.path()));

  // Beside the executable by default.
  dir_.WriteFile("korvu.ini", config);
  EXPECT_TRUE(KeepsRunning({korvu}));

  // A pipe is read whole like any other file.
  EXPECT_TRUE(
      KeepsRunning({"/bin/bash", "-c", "exec \"$0\" -c <(printf '%s' \"$1\")", korvu, config}));
}

}  // namespace
}  // namespace korvu
