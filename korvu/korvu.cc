#include "korvu/korvu.h"

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "korvu/build_config.h"
#include "korvu/config.h"
#include "korvu/daemon.h"
#include "korvu/flags.h"
#include "korvu/platform.h"
#include "korvu/stop_signal.h"
#include "korvu/systemd_notify.h"

namespace korvu {

void Welcome() {
  static constexpr char kRule[] = "----------------------------------------\n";
  std::string banner = std::string("welcome to our website ") + kWebAddress + "\n" + kRule +
                       "腾讯扣扣：" + kMessenger + "\n" + "电子邮箱：" + kEmail + "\n" + kRule;
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  // Flushed at once: the banner comes first, also before a usage listing on
  // standard error, and standard output may be a file or a pipe.
  std::fflush(stdout);
}

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> elements;
  std::size_t leadingDotDots = 0;  // ".." that a relative path cannot resolve
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (element != "..") {
      elements.push_back(element);
    } else if (elements.size() > leadingDotDots) {
      elements.pop_back();
    } else if (!rooted) {
      elements.push_back(element);
      ++leadingDotDots;
    }
  }
  std::string clean = rooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) clean += '/';
    clean += elements[i];
  }
  return clean.empty() ? "." : clean;
}

std::string RelativeFileOf(std::string_view executablePath, const std::string& name) {
  if (executablePath.empty()) return name;
  std::size_t slash = executablePath.rfind('/');
  // The directory part keeps its final "/", so that the root stays the root.
  std::string dir =
      CleanPath(slash == std::string_view::npos ? "" : executablePath.substr(0, slash + 1));
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string RelativeFile(const std::string& name) {
  // Asked once, at start: the path of the executable as it was started.
  static const std::string executable = platform::ExecutablePath();
  return RelativeFileOf(executable, name);
}

int Main(int argc, char** argv) {
  platform::UseOneHeap();
  Welcome();
  const std::string defaultPath = RelativeFile("korvu.ini");
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto flags = ParseFlags(args, defaultPath);
  if (!flags) {
    std::string out = flags.error().message;
    if (!out.empty()) out += '\n';
    out += Usage(argc > 0 ? argv[0] : "korvu", defaultPath);
    std::fwrite(out.data(), 1, out.size(), stderr);
    return 2;
  }

  const Config config = GetIniConfig(flags->configPath, WingSettingChecks());
  // A value that cannot be used is the one kind of problem of the file that
  // korvu names: the operator asked for something it will not do.
  if (!config.StartError.empty()) {
    const std::string line = config.StartError + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 2;
  }
  if (config.Empty()) {
    // Not a failed start: an install without a token stays "inactive" with
    // no error, and its status says why.
    NotifyReadyBeforeExit(
        "nothing to do: the configuration has no token or API key, or no [domain<...>] entry");
    return 0;
  }

  // A peer that drops a connection must not end a daemon that runs for
  // months: writes to it fail with EPIPE instead. Interrupt and termination
  // end the schedule, so that the notifications it holds can go out.
  signal(SIGPIPE, SIG_IGN);
  CatchStopSignals();
  RunDaemon(config);
}

}  // namespace korvu
