// How fast quirel loads, queries and renders documents the size of a korvu
// configuration (a handful of domain sections) and far larger ones.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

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

// A file under $TMPDIR (or /tmp) that holds `content` while the object lives.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    const char* base = getenv("TMPDIR");
    path_ = std::string(base && *base ? base : "/tmp") + "/quirel-bench-XXXXXX";
    int fd = mkstemp(path_.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

quirel::Quirel Loaded(const TempFile& file) {
  quirel::Quirel ini;
  if (quirel::Error error = ini.LoadFile(file.path())) throw std::runtime_error(error.message());
  return ini;
}

void BM_LoadFile(benchmark::State& state) {
  const std::string text = ConfigText(static_cast<int>(state.range(0)));
  TempFile file(text);
  for (auto _ : state) {
    quirel::Quirel ini;
    quirel::Error error = ini.LoadFile(file.path());
    benchmark::DoNotOptimize(error);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_LoadFile)->Arg(4)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// What korvu does at start: load, read the token, list and read the domains.
void BM_ReadKorvuConfig(benchmark::State& state) {
  TempFile file(ConfigText(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    quirel::Quirel ini;
    quirel::Error error = ini.LoadFile(file.path());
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
  TempFile file(ConfigText(1000));
  const quirel::Quirel ini = Loaded(file);
  for (auto _ : state) benchmark::DoNotOptimize(ini.GetString("domain<500>", "prefix"));
}
BENCHMARK(BM_GetString);

void BM_GetNames(benchmark::State& state) {
  TempFile file(ConfigText(static_cast<int>(state.range(0))));
  const quirel::Quirel ini = Loaded(file);
  for (auto _ : state) benchmark::DoNotOptimize(ini.GetNames("^domain<.+>$"));
}
BENCHMARK(BM_GetNames)->Arg(4)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_String(benchmark::State& state) {
  TempFile file(ConfigText(static_cast<int>(state.range(0))));
  const quirel::Quirel ini = Loaded(file);
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text = ini.String();
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_String)->Arg(4)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_TrimWhiteSpace(benchmark::State& state) {
  const std::string line = "\xE3\x80\x80\t prefix = home \xC2\xA0\r";
  for (auto _ : state) benchmark::DoNotOptimize(quirel::TrimWhiteSpace(line));
}
BENCHMARK(BM_TrimWhiteSpace);

}  // namespace

BENCHMARK_MAIN();
