// The command-line parser on any argument vector: it never crashes, it is
// deterministic, and it ends in exactly one of a usable Cli, the help text
// (status 0) or a parser error report (status 2).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command_line.hpp"
#include "fuzz_check.hpp"

namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool any_argument_starts_with(const std::vector<std::string>& args, std::string_view prefix) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (starts_with(args[i], prefix)) return true;
  }
  return false;
}

bool same(const std::variant<lumbra::Cli, lumbra::CliExit>& a, const std::variant<lumbra::Cli, lumbra::CliExit>& b) {
  if (a.index() != b.index()) return false;
  if (const auto* cli = std::get_if<lumbra::Cli>(&a)) {
    const auto& other = std::get<lumbra::Cli>(b);
    return cli->all == other.all && cli->binary == other.binary && cli->base_url == other.base_url;
  }
  const auto& exit = std::get<lumbra::CliExit>(a);
  const auto& other = std::get<lumbra::CliExit>(b);
  return exit.status == other.status && exit.stdout_text == other.stdout_text && exit.stderr_text == other.stderr_text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Plain text whatever the fuzzer's own streams are, so the checks below
  // can read the reports.
  setenv("NO_COLOR", "1", 1);  // NOLINT(concurrency-mt-unsafe): before any thread
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Arguments separated by NUL bytes, the program name first.
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  std::vector<const char*> argv;
  for (const auto& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());

  const auto parsed = lumbra::parse_command_line(argc, argv.data(), lumbra::ColourEnv{});
  FUZZ_CHECK(same(parsed, lumbra::parse_command_line(argc, argv.data(), lumbra::ColourEnv{})));

  if (const auto* cli = std::get_if<lumbra::Cli>(&parsed)) {
    FUZZ_CHECK(cli->all != !cli->binary.empty());
    if (cli->all) FUZZ_CHECK(any_argument_starts_with(args, "--all"));
    if (!cli->binary.empty()) FUZZ_CHECK(any_argument_starts_with(args, "--binary"));
    if (cli->base_url) FUZZ_CHECK(any_argument_starts_with(args, "--base-url"));
    return 0;
  }

  const auto& exit = std::get<lumbra::CliExit>(parsed);
  if (exit.status == 0) {
    FUZZ_CHECK(exit.stderr_text.empty());
    FUZZ_CHECK(starts_with(exit.stdout_text, "Lumbra Pi edge binary OTA"));
    FUZZ_CHECK(any_argument_starts_with(args, "-h") || any_argument_starts_with(args, "--help"));
  } else {
    FUZZ_CHECK(exit.status == 2);
    FUZZ_CHECK(exit.stdout_text.empty());
    FUZZ_CHECK(starts_with(exit.stderr_text, "error: "));
    FUZZ_CHECK(ends_with(exit.stderr_text, "\n\nFor more information, try '--help'.\n"));
    // Plain text, and control characters from the arguments are shown
    // escaped, so no escape byte ever reaches the terminal.
    FUZZ_CHECK(exit.stderr_text.find('\x1b') == std::string::npos);
  }
  return 0;
}
