// The command line: options, help, and the parser's own error reports.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/colour.hpp"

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

// Whether the help (standard output) and a parser error (standard error) are
// written with colour.
struct CliColour {
  bool stdout_colour = false;
  bool stderr_colour = false;
};

// Parses argv (argv[0] included), deciding colour from the colour variables
// of the environment and from whether each stream is a terminal.
[[nodiscard]] std::variant<Cli, CliExit> parse_command_line(int argc, const char* const* argv,
                                                            const ColourEnv& colour_env);

// The same with the colour of each stream given.
[[nodiscard]] std::variant<Cli, CliExit> parse_command_line(int argc, const char* const* argv, CliColour colour);

// The name shown in usage lines: the last component of argv[0], or
// "lumbra-edge-updater" when there is none or it is not UTF-8.
[[nodiscard]] std::string program_name(const char* argv0);

}  // namespace lumbra
