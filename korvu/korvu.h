// korvu's start-up: the banner, where the configuration file lies, the
// command line and the decision whether there is anything to do.

#ifndef KORVU_KORVU_H_
#define KORVU_KORVU_H_

#include <string>
#include <string_view>

namespace korvu {

// Writes the five-line start-up banner to standard output and flushes it.
void Welcome();

// The path of `name` in the directory of the running executable, or `name`
// itself when the executable's path is unknown. Never fails.
std::string RelativeFile(const std::string& name);

// RelativeFile for an executable at `executablePath` (empty: unknown).
std::string RelativeFileOf(std::string_view executablePath, const std::string& name);

// `path` cleaned lexically: runs of "/" become one, "." elements go, ".."
// removes the element before it (".." right after the root goes), no trailing
// "/" but for the root itself, and an empty result becomes ".".
std::string CleanPath(std::string_view path);

// The program's entry. Returns the exit status when there is nothing to do
// (0), or when the command line was refused or the configuration holds a
// value it cannot use (2: StartError); otherwise runs the update schedule and
// never returns.
int Main(int argc, char** argv);

}  // namespace korvu

#endif  // KORVU_KORVU_H_
