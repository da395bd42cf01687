/*
 * Scans the arguments once from left to right and returns the configuration path or the reason for
 * refusal; a separate function builds the usage text.
 */
#include "korvu/flags.h"

namespace korvu {

std::expected<Flags, FlagError> ParseFlags(const std::vector<std::string>& args,
                                           const std::string& defaultConfigPath) {
  Flags flags{defaultConfigPath};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    if (arg == "--") break;
    std::string_view name(arg);
    // Strips one dash or two. "---c" leaves "-c", which the next test refuses because a dash
    // remains.
    name.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return std::unexpected(FlagError{"bad flag syntax: " + arg});
    }
    std::string_view value;
    bool hasValue = false;
    // Only the first "=" splits, so "-c=a=b" gives the value "a=b", and "-c=" gives an empty value
    // rather than a missing one.
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name != "c") {
      if (name == "h" || name == "help") return std::unexpected(FlagError{});
      return std::unexpected(FlagError{"flag provided but not defined: -" + std::string(name)});
    }
    if (!hasValue) {
      if (i + 1 == args.size()) return std::unexpected(FlagError{"flag needs an argument: -c"});
      // Moving i on keeps the value from being read again as an option.
      value = args[++i];
    }
    flags.configPath = std::string(value);
  }
  return flags;
}

std::string Usage(std::string_view program, std::string_view defaultConfigPath) {
  std::string usage = "Usage of ";
  usage += program;
  usage += ":\n  -c string\n        (default \"";
  usage += defaultConfigPath;
  usage += "\")\n";
  return usage;
}

}  // namespace korvu
