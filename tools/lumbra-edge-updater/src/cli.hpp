// The command line: options, help, and the parser's own error reports.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace lumbra {

struct Cli {
  bool all = false;
  std::vector<std::string> binary;      // one raw value per --binary, commas not yet split
  std::optional<std::string> base_url;  // --base-url unchanged; empty is present
};

// The process ends here: a help request or a parser error, with the text to
// write (already styled for the stream it goes to) and the exit status.
struct CliExit {
  int status = 0;
  std::string stdout_text;
  std::string stderr_text;
};

[[nodiscard]] std::variant<Cli, CliExit> parse_command_line(int argc, const char* const* argv);

}  // namespace lumbra
