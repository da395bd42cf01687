/*
 * Gives tests their scratch files, child processes and process measurements. Subprocess is the
 * centre: it forks a child into its own process group with output sent to files in a TempDir, and
 * WaitForLine() and Wait() poll those files and waitpid(). Whichever of them reaps the child
 * records its status in status_, after which the pid is no longer signalled or waited for.
 */
#include "tests/support/testing.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <sys/wait.h>

namespace testing_support {

std::string SourceDir() { return KORVU_TEST_SOURCE_DIR; }
std::string PythonPath() { return KORVU_TEST_PYTHON; }
std::string KorvuPath() { return KORVU_TEST_KORVU; }
std::string StandInPath(const std::string& script) {
  return SourceDir() + "/tests/standins/" + script;
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp() replaces the X's in place, so it needs this
  // writable string.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/korvu-test-XXXXXX";
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::WriteFile(const std::string& name, const std::string& content) const {
  std::string path = path_ + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

// A file that can't be opened reads as empty, so callers may poll one that does not exist yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

long ProcStatusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The colon makes the whole field name match; stol then skips the blanks before the number and
    // ignores a unit after it.
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

std::string Emulator() {
  const char* emulator = std::getenv("KORVU_TEST_EMULATOR");
  return emulator ? emulator : "";
}

long OpenDescriptors() {
  long n = 0;
  // The iterator's own descriptor is counted too, so compare two results rather than read one as
  // exact.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

ThreadNetworkNamespace::ThreadNetworkNamespace() {
  // Namespaces belong to threads, hence thread-self. The descriptor is the way back, and
  // close-on-exec keeps it from child programs.
  home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home_ < 0) {
    error_ = std::string("/proc/thread-self/ns/net: ") + strerror(errno);
  } else if (unshare(CLONE_NEWNET) != 0) {
    error_ = std::string("unshare: ") + strerror(errno);
    close(home_);
    // Marks that the thread never moved, so the destructor does nothing. If only the loopback step
    // fails, home_ stays open and the thread is still moved back.
    home_ = -1;
  } else if (RunResult up = Run({"/bin/sh", "-ec", "ip link set lo up"}); up.status != 0) {
    error_ = "ip link set lo up: " + up.err;
  }
}

ThreadNetworkNamespace::~ThreadNetworkNamespace() {
  if (home_ < 0) return;
  // Acts on the calling thread, so the object must be destroyed on the thread that made it.
  setns(home_, CLONE_NEWNET);
  close(home_);
}

Subprocess::Subprocess(const std::vector<std::string>& argv, const Options& options) {
  std::string out = dir_.path() + "/stdout";
  std::string err = dir_.path() + "/stderr";
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork: " + std::string(strerror(errno)));
  // The child leaves by execv() or _exit(), so it doesn't run the parent's exit handlers or flush
  // its copied buffers. Status 126 means setup failed, 127 that execv() did. execv() doesn't
  // search PATH, so argv[0] must be a path.
  if (pid_ == 0) {
    setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || o < 0 || e < 0) _exit(126);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
    // Runs after the additions, so a name in both lists ends up unset.
    for (const auto& name : options.unsetEnv) unsetenv(name.c_str());
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  setpgid(pid_, pid_);  // also from here, so Kill() works before the child ran
}

Subprocess::~Subprocess() {
  if (!status_) {
    Kill(SIGKILL);
    Wait();
  }
}

std::string Subprocess::Stdout() const { return ReadFile(dir_.path() + "/stdout"); }
std::string Subprocess::Stderr() const { return ReadFile(dir_.path() + "/stderr"); }

std::optional<std::string> Subprocess::WaitForLine(const std::string& prefix,
                                                   std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::istringstream lines(Stdout());
    for (std::string line; std::getline(lines, line);) {
      // eof() here means the line has no newline yet. Without this test "READY 80", read while
      // "READY 8080" is being written, would return port 80.
      if (line.rfind(prefix, 0) == 0 && !lines.eof()) return line.substr(prefix.size());
    }
    // Checked after the scan, so once the child's end is noticed below, its final output still
    // gets one more look.
    if (status_ || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Subprocess::Kill(int signal) {
  // A negative pid signals the whole group. Once the child is reaped its number may be reused,
  // hence the check on status_.
  if (pid_ > 0 && !status_) kill(-pid_, signal);
}

// A child ended by SIGKILL gives 128 + 9 = 137. Later calls return the recorded status at once.
int Subprocess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Whatever the child left running in its group goes with it.
      kill(-pid_, SIGKILL);
      break;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return *status_;
}

RunResult Run(const std::vector<std::string>& argv, const Subprocess::Options& options) {
  Subprocess p(argv, options);
  // On a timeout this is -1, the output so far is returned, and the destructor of p kills the
  // group.
  int status = p.Wait();
  return {status, p.Stdout(), p.Stderr()};
}

TestCa MakeTestCa(const std::string& dir, const std::vector<std::string>& extraNames) {
  // The shell splits this line at spaces, so the directory and each name must be single plain
  // words.
  std::string command = "bash " + SourceDir() + "/tests/make_ca.sh " + dir;
  for (const std::string& name : extraNames) command += " " + name;
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  return {dir + "/ca.pem", dir + "/certs", dir + "/server.pem", dir + "/server.key"};
}

}  // namespace testing_support
