// How fast quirel loads, queries and renders documents: the size of a korvu
// configuration (a handful of domain sections), and a generated 50 MiB file
// that is also parsed by inih, as a baseline, in the same run.
//
// Goals for the 50 MiB file: LoadFile at least 100 MB/s and no slower than
// inih's ini_parse with a handler that only counts; String() at least
// 200 MB/s; peak memory while loading at most 4 times the file's size
// (BM_LoadFilePeakMemory reports it as peak_ratio). Minor page faults per
// load are shown as minflt, since a fresh page costs more than parsing it.

#include <ini.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "quirel/quirel.h"
#include "quirel/unicode.h"

namespace {

// A configuration with `domains` domain sections after a "common" section,
// in the layout korvu reads, with a comment, quotes and Unicode white space.
std::string ConfigText(int domains) {
  std::string text = "# korvu configuration\n[common]\nid = 12345\ntoken = \"0123456789abcdef\"\n";
  for (int i = 0; i < domains; ++i) {
    text += "\n[domain<" + std::to_string(i) + ">]\r\n";
    text += "domain = example" + std::to_string(i) + ".org\r\n";
    text += "prefix\t=\xE3\x80\x80'home'\r\n";
    text += "; retired = yes\r\n";
  }
  return text;
}

// A deterministic pseudo-random sequence (splitmix64), so every run
// generates the same large file.
class Random {
 public:
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(Next() % n); }

 private:
  std::uint64_t state_ = 42;
};

// Appends every part to `text`. (Building lines with operator+ on
// temporaries trips a false -Wrestrict warning in g++ 12.)
template <typename... Parts>
void Append(std::string& text, const Parts&... parts) {
  (text.append(std::string_view(parts)), ...);
}

// About `size` bytes of INI text: many sections of mixed key/value lines,
// comments, blank lines, quoting, CRLF endings, space separators, a few
// repeated keys and sections, and multi-byte UTF-8 in names and values.
std::string LargeText(std::size_t size) {
  static const char* const kWords[] = {
      "alpha",
      "bravo",
      "charlie",
      "delta",
      "echo",
      "foxtrot",
      "golf",
      "hotel",
      "\xE5\x9F\x9F\xE5\x90\x8D",  // 域名
      "\xE8\xAE\xB0\xE5\xBD\x95",  // 记录
      "\xC3\xA9t\xC3\xA9",         // été
      "\xD0\xBC\xD0\xB8\xD1\x80",  // мир
  };
  Random random;
  auto word = [&] { return kWords[random.Below(std::size(kWords))]; };
  auto number = [](std::uint64_t n) { return std::to_string(n); };
  std::string text;
  text.reserve(size + 4096);
  text += "; generated benchmark file\nversion = 1\n";
  for (std::size_t section = 0; text.size() < size; ++section) {
    switch (random.Below(10)) {
      case 0:
        Append(text, "\n[ domain<", number(section), "> ]\n");
        break;
      case 1:
        Append(text, "[", word(), " ", number(section), "]\r\n");
        break;
      case 2:  // a section seen before gets more keys
        Append(text, "[section", number(random.Below(section + 1)), "]\n");
        break;
      default:
        Append(text, "[section", number(section), "]\n");
    }
    const std::size_t lines = 2 + random.Below(24);
    for (std::size_t i = 0; i < lines; ++i) {
      const std::string key = "key" + number(random.Below(lines * 2));
      switch (random.Below(12)) {
        case 0:
          Append(text, "; ", word(), " ", word(), " = ", word(), "\n");
          break;
        case 1:
          Append(text, "# comment ", number(i), "\n\n");
          break;
        case 2:
          Append(text, key, " = \"  ", word(), " ", word(), " \"\n");
          break;
        case 3:
          Append(text, key, "='", word(), "'\r\n");
          break;
        case 4:
          Append(text, "  ", key, " ", word(), "\n");
          break;
        case 5:
          Append(text, word(), "_", key, " = ", word(), ",", word(), ",", word(), "\n");
          break;
        case 6:
          Append(text, key, "\t= `", number(random.Next()), "`\n");
          break;
        default:
          Append(text, key, " = ", word(), "-", number(random.Below(100000)), "\n");
      }
    }
  }
  return text;
}

// A directory under $TMPDIR (or /tmp) that holds the benchmark's files while
// the object lives.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    path_ = std::string(base && *base ? base : "/tmp") + "/quirel-bench-XXXXXX";
    if (mkdtemp(path_.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  }
  ~TempDir() {
    for (const std::string& file : files_) std::remove(file.c_str());
    rmdir(path_.c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string Write(const std::string& name, const std::string& content) {
    std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary) << content;
    files_.push_back(file);
    return file;
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

TempDir& Dir() {
  static TempDir dir;
  return dir;
}

struct File {
  std::string path;
  std::int64_t size;
};

// A file with `text`, written once per process and named by `name`.
File SmallFile(int domains) {
  std::string text = ConfigText(domains);
  return {Dir().Write("config" + std::to_string(domains) + ".ini", text),
          static_cast<std::int64_t>(text.size())};
}

const File& LargeFile() {
  static const File file = [] {
    std::string text = LargeText(std::size_t{50} << 20);
    return File{Dir().Write("large.ini", text), static_cast<std::int64_t>(text.size())};
  }();
  return file;
}

quirel::Quirel Loaded(const std::string& path) {
  quirel::Quirel ini;
  if (quirel::Error error = ini.LoadFile(path)) throw std::runtime_error(error.message());
  return ini;
}

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Minor page faults per iteration, counted around the benchmark's loop.
class FaultCounter {
 public:
  explicit FaultCounter(benchmark::State& state) : state_(state), start_(MinorFaults()) {}
  ~FaultCounter() {
    state_.counters["minflt"] = benchmark::Counter(static_cast<double>(MinorFaults() - start_),
                                                   benchmark::Counter::kAvgIterations);
  }
  FaultCounter(const FaultCounter&) = delete;
  FaultCounter& operator=(const FaultCounter&) = delete;

 private:
  benchmark::State& state_;
  long start_;
};

void BM_LoadFile(benchmark::State& state) {
  const File file = SmallFile(static_cast<int>(state.range(0)));
  FaultCounter faults(state);
  for (auto _ : state) {
    quirel::Quirel ini;
    quirel::Error error = ini.LoadFile(file.path);
    benchmark::DoNotOptimize(error);
  }
  state.SetBytesProcessed(state.iterations() * file.size);
}
BENCHMARK(BM_LoadFile)->Arg(4)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_LoadFileLarge(benchmark::State& state) {
  const File& file = LargeFile();
  FaultCounter faults(state);
  for (auto _ : state) {
    quirel::Quirel ini;
    quirel::Error error = ini.LoadFile(file.path);
    benchmark::DoNotOptimize(error);
  }
  state.SetBytesProcessed(state.iterations() * file.size);
}
BENCHMARK(BM_LoadFileLarge)->Unit(benchmark::kMillisecond)->MinTime(2);

// inih's ini_parse on the same file, with a handler that only counts: the
// speed a reader that builds no document reaches.
void BM_InihParseLarge(benchmark::State& state) {
  const File& file = LargeFile();
  FaultCounter faults(state);
  std::int64_t pairs = 0;
  for (auto _ : state) {
    pairs = 0;
    int result = ini_parse(
        file.path.c_str(),
        [](void* user, const char*, const char*, const char*) {
          ++*static_cast<std::int64_t*>(user);
          return 1;
        },
        &pairs);
    if (result < 0) state.SkipWithError("ini_parse could not read the file");
    benchmark::DoNotOptimize(pairs);
  }
  state.counters["pairs"] = static_cast<double>(pairs);
  state.SetBytesProcessed(state.iterations() * file.size);
}
BENCHMARK(BM_InihParseLarge)->Unit(benchmark::kMillisecond)->MinTime(2);

// The VmHWM or VmRSS line of /proc/self/status, in bytes.
std::int64_t StatusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
      return std::stoll(line.substr(length + 1)) * 1024;
    }
  }
  return -1;
}

// Loads `path` in this process and returns how much resident memory the
// load added at its peak, or -1. "5" in clear_refs resets VmHWM to VmRSS.
std::int64_t PeakOfOneLoad(const char* path) {
  if (FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", refs);
    std::fclose(refs);
  }
  const std::int64_t before = StatusBytes("VmRSS");
  quirel::Quirel ini;
  if (ini.LoadFile(path)) return -1;
  const std::int64_t peak = StatusBytes("VmHWM");
  return before < 0 || peak < 0 ? -1 : peak - before;
}

constexpr char kPeakOption[] = "--peak-of-one-load";

// Peak resident memory that loading the large file adds, measured in a
// fresh process (this executable with kPeakOption): a forked child would
// reuse memory that this process's allocator already holds and hide part of
// the peak.
void BM_LoadFilePeakMemory(benchmark::State& state) {
  const File& file = LargeFile();
  std::int64_t added = -1;
  for (auto _ : state) {
    added = -1;
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    pid_t child = fork();
    if (child == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      execl("/proc/self/exe", "quirel_bench", kPeakOption, file.path.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    if (FILE* output = fdopen(fds[0], "r")) {
      long long value = -1;
      if (std::fscanf(output, "%lld", &value) == 1) added = value;
      std::fclose(output);
    } else {
      close(fds[0]);
    }
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child || status != 0) added = -1;
    if (added < 0) state.SkipWithError("the child could not measure its peak memory");
  }
  state.counters["file_MiB"] = static_cast<double>(file.size) / (1 << 20);
  state.counters["peak_MiB"] = static_cast<double>(added) / (1 << 20);
  state.counters["peak_ratio"] = static_cast<double>(added) / static_cast<double>(file.size);
}
BENCHMARK(BM_LoadFilePeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

// What korvu does at start: load, read the token, list and read the domains.
void BM_ReadKorvuConfig(benchmark::State& state) {
  const File file = SmallFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    quirel::Quirel ini;
    quirel::Error error = ini.LoadFile(file.path);
    std::string token = ini.GetString("common", "id") + "," + ini.GetString("common", "token");
    std::size_t entries = 0;
    for (const std::string& name : ini.GetNames("^domain<.+>$")) {
      if (!ini.GetString(name, "domain").empty() && !ini.GetString(name, "prefix").empty()) {
        ++entries;
      }
    }
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(token);
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_ReadKorvuConfig)->Arg(4)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_GetString(benchmark::State& state) {
  const quirel::Quirel ini = Loaded(SmallFile(1000).path);
  for (auto _ : state) benchmark::DoNotOptimize(ini.GetString("domain<500>", "prefix"));
}
BENCHMARK(BM_GetString);

void BM_GetStringLarge(benchmark::State& state) {
  const quirel::Quirel ini = Loaded(LargeFile().path);
  for (auto _ : state) benchmark::DoNotOptimize(ini.GetString("section70000", "key3"));
}
BENCHMARK(BM_GetStringLarge);

void BM_GetNames(benchmark::State& state) {
  const quirel::Quirel ini = Loaded(SmallFile(static_cast<int>(state.range(0))).path);
  for (auto _ : state) benchmark::DoNotOptimize(ini.GetNames("^domain<.+>$"));
}
BENCHMARK(BM_GetNames)->Arg(4)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_String(benchmark::State& state) {
  const quirel::Quirel ini = Loaded(SmallFile(static_cast<int>(state.range(0))).path);
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text = ini.String();
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_String)->Arg(4)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_StringLarge(benchmark::State& state) {
  const quirel::Quirel ini = Loaded(LargeFile().path);
  std::size_t size = 0;
  FaultCounter faults(state);
  for (auto _ : state) {
    std::string text = ini.String();
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_StringLarge)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_TrimWhiteSpace(benchmark::State& state) {
  const std::string line = "\xE3\x80\x80\t prefix = home \xC2\xA0\r";
  for (auto _ : state) benchmark::DoNotOptimize(quirel::TrimWhiteSpace(line));
}
BENCHMARK(BM_TrimWhiteSpace);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == kPeakOption) {
    std::printf("%lld\n", static_cast<long long>(PeakOfOneLoad(argv[2])));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
