#include "quirel/quirel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <re2/re2.h>
#include <sys/stat.h>

#include "quirel/unicode.h"

namespace quirel {

namespace {

// Closes the descriptor on every path out of ReadWholeFile.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error SystemError(const char* operation, const std::string& path, int code) {
  return Error(std::string(operation) + " " + path + ": " +
               std::error_code(code, std::system_category()).message());
}

// Reads the file at `path` to its end into `text`. The size that fstat
// reports is only a first guess: files under /proc and pipes report none.
Error ReadWholeFile(const std::string& path, std::string& text) {
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return SystemError("open", path, errno);
  struct stat info;
  std::size_t capacity = 4096;
  if (fstat(fd.get(), &info) == 0 && info.st_size > 0) {
    // One byte more, so the read that meets the end needs no larger buffer.
    capacity = static_cast<std::size_t>(info.st_size) + 1;
  }
  text.clear();
  std::size_t size = 0;
  for (;;) {
    if (size == text.size()) text.resize(size < capacity ? capacity : size * 2);
    ssize_t n = read(fd.get(), text.data() + size, text.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", path, errno);
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  text.resize(size);
  return Error();
}

// True when `value` is enclosed in one pair of equal quote characters, which
// the reader takes away.
bool IsQuoted(std::string_view value) {
  return value.size() >= 2 && value.front() == value.back() &&
         (value.front() == '"' || value.front() == '\'' || value.front() == '`');
}

std::string_view Unquote(std::string_view value) {
  return IsQuoted(value) ? value.substr(1, value.size() - 2) : value;
}

// The members of `list` in which `pattern` finds a match, in list order. The
// pattern is compiled once for the whole list, which answers exactly as
// compiling it for each member would. RE2's own logging stays off: the
// library prints nothing, and a bad pattern simply matches nothing.
std::vector<std::string> Filter(const std::vector<std::string>& list, std::string_view pattern) {
  if (pattern.empty()) return list;
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
  std::vector<std::string> matched;
  if (!re.ok()) return matched;
  for (const std::string& item : list) {
    if (RE2::PartialMatch(item, re)) matched.push_back(item);
  }
  return matched;
}

// The characters of RE2's \s class (tab, line feed, form feed, carriage
// return, space). They are all ASCII, so one byte at either end of a value
// decides whether "^\s|\s$" matches it, whatever the rest holds.
bool IsRegexpSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

void AppendValue(std::string& text, std::string_view value) {
  if (!value.empty() && (IsRegexpSpace(value.front()) || IsRegexpSpace(value.back()))) {
    // Unquoted, the reader would cut this white space away.
    text += '"';
    text += value;
    text += '"';
  } else if (IsQuoted(value)) {
    // The reader would take this pair of quotes away; a pair of another kind
    // around it is taken instead.
    char quote = value.front() == '"' ? '`' : '"';
    text += quote;
    text += value;
    text += quote;
  } else {
    text += value;
  }
}

}  // namespace

Quirel::Quirel() : commonField("BuiltCommon") {}

Error Quirel::LoadFile(const std::string& path) {
  std::string text;
  if (Error error = ReadWholeFile(path, text)) return error;
  std::string_view trimmed = TrimWhiteSpace(text);
  auto start = static_cast<std::size_t>(trimmed.data() - text.data());
  text.resize(start + trimmed.size());
  text.erase(0, start);
  data = std::move(text);
  parse();
  return Error();
}

void Quirel::parse() {
  TextMap<TextMap<std::string>> sections;
  std::vector<std::string> names;
  TextMap<std::vector<std::string>> keyLists;

  // The current section. Elements of an unordered_map stay where they are
  // when it grows, so these pointers outlive later insertions.
  const std::string* name = nullptr;
  TextMap<std::string>* values = nullptr;
  std::vector<std::string>* keys = nullptr;  // created with the section's first key
  auto enter = [&](std::string_view section) {
    auto found = sections.find(section);
    if (found == sections.end()) {
      found = sections.try_emplace(std::string(section)).first;
      names.push_back(found->first);
      keys = nullptr;
    } else {
      auto list = keyLists.find(section);
      keys = list == keyLists.end() ? nullptr : &list->second;
    }
    name = &found->first;
    values = &found->second;
  };
  enter(commonField);

  // Only a line feed ends a line; a carriage return before it is white space
  // that trimming removes.
  const std::string_view text = data;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimWhiteSpace(text.substr(start, end - start));
    start = end + 1;

    if (line.size() < 3 || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      std::string_view section = TrimWhiteSpace(line.substr(1, line.size() - 2));
      if (!section.empty()) enter(section);
      continue;
    }
    std::size_t separator = line.find('=');
    if (separator == std::string_view::npos) separator = line.find(' ');
    if (separator == std::string_view::npos) continue;
    std::string_view key = TrimWhiteSpace(line.substr(0, separator));
    if (key.empty()) continue;
    auto [entry, added] = values->try_emplace(std::string(key));
    if (!added) continue;  // the first occurrence of a key wins
    entry->second = Unquote(TrimWhiteSpace(line.substr(separator + 1)));
    if (keys == nullptr) keys = &keyLists[*name];
    keys->push_back(entry->first);
  }

  dataMap = std::move(sections);
  nameList = std::move(names);
  dataKeyList = std::move(keyLists);
}

std::string Quirel::GetString(std::string_view section, std::string_view key) const {
  auto found = dataMap.find(section.empty() ? std::string_view(commonField) : section);
  if (found == dataMap.end()) return std::string();
  auto value = found->second.find(key);
  return value == found->second.end() ? std::string() : value->second;
}

std::vector<std::string> Quirel::GetNames(std::string_view pattern) const {
  return Filter(nameList, pattern);
}

std::vector<std::string> Quirel::GetNameKeys(std::string_view section,
                                             std::string_view pattern) const {
  auto found = dataKeyList.find(section.empty() ? std::string_view(commonField) : section);
  if (found == dataKeyList.end()) return {};
  return Filter(found->second, pattern);
}

std::string Quirel::String() const {
  std::string text;
  text.reserve(data.size() + data.size() / 4);
  for (const std::string& name : nameList) {
    if (name != commonField) {
      // An empty line sets each header apart from what stands before it.
      if (!text.empty()) text += "\n\n";
      text += '[';
      text += name;
      text += ']';
    }
    auto keys = dataKeyList.find(name);
    if (keys == dataKeyList.end()) continue;
    const TextMap<std::string>& values = dataMap.find(name)->second;
    for (const std::string& key : keys->second) {
      if (!text.empty()) text += '\n';
      text += key;
      text += " = ";
      AppendValue(text, values.find(key)->second);
    }
  }
  return text;
}

}  // namespace quirel
