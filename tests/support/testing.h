// Test support shared by korvu's tests: temporary directories, child
// processes (the real korvu executable, the Python stand-in servers) and a
// throw-away certificate authority for the HTTPS stand-ins.

#ifndef TESTS_SUPPORT_TESTING_H_
#define TESTS_SUPPORT_TESTING_H_

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace testing_support {

// Paths fixed at build time.
std::string SourceDir();                             // the project's source tree
std::string PythonPath();                            // the Python 3 interpreter that runs stand-ins
std::string KorvuPath();                             // the built korvu executable
std::string StandInPath(const std::string& script);  // tests/standins/<script>

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name, written with `content` (created or replaced).
  std::string WriteFile(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

// A number field of /proc/self/status ("RssAnon", "VmHWM": KiB), or -1.
long ProcStatusField(const std::string& name);
// How many descriptors this process has open.
long OpenDescriptors();
// The emulator that runs this test, or "" when it runs natively. CTest runs
// a cross build's tests through qemu-user and says so in KORVU_TEST_EMULATOR.
// There /proc/self describes the emulator, and the emulator ignores
// RLIMIT_AS: tests that measure the process itself skip under one.
std::string Emulator();

// Moves the calling thread into a network namespace of its own, holding only
// loopback (brought up), and back to the one it was in when destroyed. Child
// processes started from the thread meanwhile share the new namespace, and
// what goes anywhere but loopback there fails at once and leaves nothing.
// Needs root: error() says why the move did not happen.
class ThreadNetworkNamespace {
 public:
  ThreadNetworkNamespace();
  ~ThreadNetworkNamespace();
  ThreadNetworkNamespace(const ThreadNetworkNamespace&) = delete;
  ThreadNetworkNamespace& operator=(const ThreadNetworkNamespace&) = delete;

  const std::string& error() const { return error_; }  // empty: in the new one

 private:
  int home_ = -1;
  std::string error_;
};

// A child process whose standard output and error go to files, so a chatty
// child never blocks on a full pipe. Its standard input is /dev/null. It runs
// in a process group of its own; the destructor kills the group and reaps it.
class Subprocess {
 public:
  struct Options {
    std::string cwd;                                       // empty: inherit
    std::vector<std::pair<std::string, std::string>> env;  // set in the child
    std::vector<std::string> unsetEnv;                     // removed in the child
  };

  Subprocess(const std::vector<std::string>& argv, const Options& options);
  explicit Subprocess(const std::vector<std::string>& argv) : Subprocess(argv, Options{}) {}
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until standard output holds a line that starts with `prefix` and
  // returns the rest of that line; nothing when the child ends or `timeout`
  // passes first.
  std::optional<std::string> WaitForLine(const std::string& prefix,
                                         std::chrono::milliseconds timeout);

  // Sends `signal` to the child's process group.
  void Kill(int signal);
  // Waits for the child and returns its exit status, or 128 + the signal that
  // ended it; -1 when `timeout` passes first (the child keeps running).
  int Wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs `argv` to its end and returns {exit status, stdout, stderr}.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};
RunResult Run(const std::vector<std::string>& argv, const Subprocess::Options& options = {});

// A certificate authority made for one test, with one server certificate
// (EC P-256) valid for localhost, 127.0.0.1, ::1 and the given extra names.
// `caDir` is a hashed directory, like /etc/ssl/certs, that trusts the CA alone.
struct TestCa {
  std::string caFile;    // the CA certificate, PEM
  std::string caDir;     // hashed directory holding the CA certificate
  std::string certFile;  // the server certificate, PEM
  std::string keyFile;   // the server key, PEM
};
TestCa MakeTestCa(const std::string& dir, const std::vector<std::string>& extraNames = {});

}  // namespace testing_support

#endif  // TESTS_SUPPORT_TESTING_H_
