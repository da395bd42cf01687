// korvu's command line: one option, -c, the path of the configuration file.

#ifndef KORVU_FLAGS_H_
#define KORVU_FLAGS_H_

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace korvu {

struct Flags {
  std::string configPath;
};

// Why the command line was refused. `message` is the one-line complaint that
// precedes the usage listing; it is empty for a help request (-h, -help).
struct FlagError {
  std::string message;
};

// Parses the arguments after the program name. The option is written -c path,
// -c=path, --c path or --c=path; the argument after a bare -c is its value even
// when it begins with a dash, and the last -c counts. Parsing stops at the
// first argument that is not an option, or after a lone "--"; what follows is
// ignored.
std::expected<Flags, FlagError> ParseFlags(const std::vector<std::string>& args,
                                           const std::string& defaultConfigPath);

// The usage listing: a heading that names `program` as it was invoked, then
// the entry for -c with its default path.
std::string Usage(std::string_view program, std::string_view defaultConfigPath);

}  // namespace korvu

#endif  // KORVU_FLAGS_H_
