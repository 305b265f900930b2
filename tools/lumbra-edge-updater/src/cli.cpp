// Placeholder until the command-line parser lands.
#include "cli.hpp"

namespace lumbra {

std::variant<Cli, CliExit> parse_command_line(int, const char* const*) {
  return CliExit{2, "", "error: the command line parser is not implemented yet\n"};
}

}  // namespace lumbra
