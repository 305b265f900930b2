#include "cli/command_line.hpp"

#include <gtest/gtest.h>

#include "harness/process.hpp"
#include "harness/terminal.hpp"

namespace lumbra {
namespace {

// The exact help for the default program name. Tests that pass another argv[0] search for the
// usage line instead of comparing with this.
const std::string kHelp =
    "Lumbra Pi edge binary OTA (invoked by keelhub AdminService.RunLumbraEdgeUpdater)\n"
    "\n"
    "Usage: lumbra-edge-updater [OPTIONS] <--all|--binary <BINARY>>\n"
    "\n"
    "Options:\n"
    "      --all                  Update every supported Lumbra edge binary (`keelhub` is always done last)\n"
    "      --binary <BINARY>      One or more binaries. Repeat the flag and/or use commas: `--binary a,b --binary "
    "c`\n"
    "      --base-url <BASE_URL>  Optional; else `LUMBRA_FIRMWARE_BASE_URL` or default Lumbra CDN\n"
    "  -h, --help                 Print help\n";

// The usage for errors about a single argument. Errors about the target group name the options
// that were given instead of "[OPTIONS]", and a missing value brings no usage at all, so those
// cases spell out their text. The leading newline makes the blank line after the message.
const std::string kHelpUsage = "\nUsage: lumbra-edge-updater [OPTIONS] <--all|--binary <BINARY>>\n";
const std::string kMoreInformation = "\nFor more information, try '--help'.\n";

// The expected report for an argument the parser does not accept. `shown` must already be in its
// displayed form, with control characters written out, since nothing is escaped here. Without a
// tip, the blank line before the tip goes too.
std::string unexpected(const std::string& shown, const std::string& tip = "") {
  return "error: unexpected argument '" + shown + "' found\n" + (tip.empty() ? "" : "\n  tip: " + tip + "\n") +
         kHelpUsage + kMoreInformation;
}

std::variant<Cli, CliExit> parse(const std::vector<std::string>& args, CliColour colour = {},
                                 const char* program = "lumbra-edge-updater") {
  // The pointers borrow from `args`, which must outlive the parse; the result owns its strings and
  // may be kept. The closing null is not counted: {"--all"} makes three pointers and an argc of 2.
  std::vector<const char*> argv{program};
  for (const auto& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  return parse_command_line(static_cast<int>(argv.size() - 1), argv.data(), colour);
}

// Brackets keep empty arguments and spaces visible in a failure: {"--base-url", ""} becomes "
// [--base-url] []".
std::string describe(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args) text += " [" + arg + "]";
  return text;
}

TEST(CommandLine, AcceptsValidLines) {
  struct Case {
    std::vector<std::string> args;
    bool all;
    std::vector<std::string> binary;
    std::optional<std::string> base_url;
  };
  // Values must arrive untouched: commas, spaces, duplicates and order are all kept. An empty
  // value still counts as given, so "--binary=" alone satisfies the target group and yields one
  // empty string.
  const Case cases[] = {
      {{"--all"}, true, {}, std::nullopt},
      {{"--binary", "mosaic-host,keelhub", "--binary=lumbra-finder"},
       false,
       {"mosaic-host,keelhub", "lumbra-finder"},
       std::nullopt},
      {{"--base-url=https://h/fw/", "--all"}, true, {}, "https://h/fw/"},
      {{"--binary", "mosaic-host", "--base-url", ""}, false, {"mosaic-host"}, ""},
      {{"--binary=", "--base-url="}, false, {""}, ""},
      {{"--binary", "a", "--binary", "a"}, false, {"a", "a"}, std::nullopt},
      // A lone "-" is a value; anything else starting with "-" only attached.
      {{"--binary", "-"}, false, {"-"}, std::nullopt},
      {{"--binary=-x=y"}, false, {"-x=y"}, std::nullopt},
      // After "--" an option still waiting for its value takes anything.
      {{"--binary", "--", "-x"}, false, {"-x"}, std::nullopt},
      {{"--all", "--"}, true, {}, std::nullopt},
      {{"--binary", " spaced , list "}, false, {" spaced , list "}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.args));
    const auto result = parse(c.args);
    // The streamed text is evaluated only when the assertion fails, which is when the result does
    // hold a CliExit. The assertion also returns from the test then, so the std::get<Cli> below
    // cannot throw.
    ASSERT_TRUE(std::holds_alternative<Cli>(result)) << std::get<CliExit>(result).stderr_text;
    const Cli& cli = std::get<Cli>(result);
    EXPECT_EQ(cli.all, c.all);
    EXPECT_EQ(cli.binary, c.binary);
    EXPECT_EQ(cli.base_url, c.base_url);
  }
}

TEST(CommandLine, HelpWinsUnlessAnEarlierArgumentFailed) {
  // Reading stops at whichever comes first, help or an error. In "-hx" the cluster is read one
  // character at a time, so "h" ends it before the unknown "x" is looked up. In "--all --all -h"
  // the repeat fails before "-h" is reached.
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"-h"}, 0},
      {{"--help"}, 0},
      {{"--binary", "mosaic-host", "--help"}, 0},
      {{"--help", "bogus", "--all", "--all"}, 0},
      // The group rules are checked only once every argument is read.
      {{"--all", "--binary", "x", "-h"}, 0},
      {{"-hx"}, 0},
      {{"--all", "--all", "-h"}, 2},
      {{"bogus", "--help"}, 2},
  };
  for (const auto& [args, status] : cases) {
    SCOPED_TRACE(describe(args));
    const auto result = parse(args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(result));
    const auto& exit = std::get<CliExit>(result);
    EXPECT_EQ(exit.status, status);
    // Exactly one stream carries text: standard output for help, standard error for a failure.
    EXPECT_EQ(exit.stdout_text, status == 0 ? kHelp : "");
    EXPECT_EQ(exit.stderr_text.empty(), status == 0);
  }
}

TEST(CommandLine, ReportsEachParserError) {
  // Ends right after the program name, because the rest of the usage depends on which options were
  // given; each case adds its own.
  const std::string kMissing =
      "error: the following required arguments were not provided:\n  <--all|--binary <BINARY>>\n\nUsage: "
      "lumbra-edge-updater ";
  struct Case {
    std::vector<std::string> args;
    std::string stderr_text;
  };
  // Errors met while reading come before the check of the target group. With "--base-url=u
  // --binary bogus --all --binary x" the options are recorded at their first occurrence, as
  // base-url, binary, all; the group members are then binary and all, so the report names
  // "--binary" first and the usage keeps "--base-url". A repeat is noticed only once the option
  // has its value, so a trailing second "--base-url" is reported as a missing value. "-all" is a
  // cluster of short switches and fails at "a".
  const Case cases[] = {
      {{}, kMissing + "<--all|--binary <BINARY>>\n" + kMoreInformation},
      {{"--base-url", "https://h/"}, kMissing + "--base-url <BASE_URL> <--all|--binary <BINARY>>\n" + kMoreInformation},
      {{"--all", "--binary", "mosaic-host"},
       "error: the argument '--all' cannot be used with '--binary <BINARY>'\n\nUsage: lumbra-edge-updater "
       "<--all|--binary <BINARY>>\n" +
           kMoreInformation},
      {{"--base-url=u", "--binary", "bogus", "--all", "--binary", "x"},
       "error: the argument '--binary <BINARY>' cannot be used with '--all'\n\nUsage: lumbra-edge-updater --base-url "
       "<BASE_URL> <--all|--binary <BINARY>>\n" +
           kMoreInformation},
      {{"--all", "--all"},
       "error: the argument '--all' cannot be used multiple times\n" + kHelpUsage + kMoreInformation},
      {{"--base-url", "a", "--binary", "x", "--base-url=b"},
       "error: the argument '--base-url <BASE_URL>' cannot be used multiple times\n" + kHelpUsage + kMoreInformation},
      {{"--binary"}, "error: a value is required for '--binary <BINARY>' but none was supplied\n" + kMoreInformation},
      {{"--all", "--base-url", "--binary", "x"},
       "error: a value is required for '--base-url <BASE_URL>' but none was supplied\n" + kMoreInformation},
      // "-h" here stands where a value belongs: the missing value wins.
      {{"--binary", "-h"},
       "error: a value is required for '--binary <BINARY>' but none was supplied\n" + kMoreInformation},
      {{"--base-url", "a", "--all", "--base-url"},
       "error: a value is required for '--base-url <BASE_URL>' but none was supplied\n" + kMoreInformation},
      {{"--all=yes"},
       "error: unexpected value 'yes' for '--all' found; no more were expected\n" + kHelpUsage + kMoreInformation},
      {{"--help="},
       "error: unexpected value '' for '--help' found; no more were expected\n" + kHelpUsage + kMoreInformation},
      {{"mosaic-host"}, unexpected("mosaic-host")},
      {{"--binaries", "x"}, unexpected("--binaries", "a similar argument exists: '--binary'")},
      {{"--all", "--base_url=x"}, unexpected("--base_url", "a similar argument exists: '--base-url'")},
      {{"--hlep"}, unexpected("--hlep", "a similar argument exists: '--help'")},
      {{"--al"}, unexpected("--al", "a similar argument exists: '--all'")},
      {{"--verbose", "--all"}, unexpected("--verbose")},
      // An unknown option where a value was expected is reported as itself.
      {{"--binary", "--bogus"}, unexpected("--bogus")},
      {{"-x", "--all"}, unexpected("-x")},
      {{"-all"}, unexpected("-a")},
      {{"--all", "-"}, unexpected("-")},
      {{"--all", "--", "--help"}, unexpected("--help")},
      {{"--all", "mosaic-host", "--help"}, unexpected("mosaic-host")},
      {{"--all", "\xff-x"}, unexpected("\xEF\xBF\xBD-x")},
      // Control characters come back visible, never as raw escape sequences.
      {{"--all", "x\x1b[31m\r\x7f\xc2\x9b\tz"}, unexpected("x\\u{1b}[31m\\u{d}\\u{7f}\\u{9b}\tz")},
      {{"--all=\x1b"},
       "error: unexpected value '\\u{1b}' for '--all' found; no more were expected\n" + kHelpUsage + kMoreInformation},
      {{"-\x01"}, unexpected("-\\u{1}")},
      {{"--binary", "mosaic-\xff"},
       "error: invalid UTF-8 was detected in one or more arguments\n" + kHelpUsage + kMoreInformation},
      {{"--base-url=\xfe", "--all", "--help"},
       "error: invalid UTF-8 was detected in one or more arguments\n" + kHelpUsage + kMoreInformation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.args));
    const auto result = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(result));
    const auto& exit = std::get<CliExit>(result);
    // The status is the same for every parser error, so only the text tells them apart.
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.stdout_text, "");
    EXPECT_EQ(exit.stderr_text, c.stderr_text);
  }
}

TEST(CommandLine, ProgramNameIsTheLastPathComponent) {
  // One invalid byte anywhere in argv[0] brings the default name, even when it sits in a directory
  // and the last component is fine. The literal with "\x07" is split because a hex escape takes
  // every hex digit that follows, and would swallow the "da" of "dater".
  const std::pair<const char*, std::string> cases[] = {
      {"/usr/local/bin/edge-update", "edge-update"},
      {"./bin/updater/", "updater"},
      {"bin/updater/.", "updater"},
      {"updater", "updater"},
      {"", "lumbra-edge-updater"},
      {"/", "lumbra-edge-updater"},
      {"bin/..", "lumbra-edge-updater"},
      {"/opt/\xff/updater", "lumbra-edge-updater"},
      {"bin/up\x1b]0;x\x07"
       "dater",
       "up\\u{1b}]0;x\\u{7}dater"},
      {nullptr, "lumbra-edge-updater"},
  };
  for (const auto& [argv0, name] : cases) {
    EXPECT_EQ(program_name(argv0), name) << (argv0 ? argv0 : "(none)");
  }

  // The newlines around the searched text pin the whole line, so a directory left in front of the
  // name would fail. The error usage has no "[OPTIONS]" because no option was given.
  const auto help = std::get<CliExit>(parse({"-h"}, {}, "/opt/edge/edge-update"));
  EXPECT_NE(help.stdout_text.find("\nUsage: edge-update [OPTIONS] <--all|--binary <BINARY>>\n"), std::string::npos);
  const auto error = std::get<CliExit>(parse({}, {}, "/opt/edge/edge-update"));
  EXPECT_NE(error.stderr_text.find("\nUsage: edge-update <--all|--binary <BINARY>>\n"), std::string::npos);

  // An argc of 0 is possible, and then there is not even a program name to read. The default name
  // is used, and the empty line fails for want of a target.
  const char* const no_arguments[] = {nullptr};
  const auto unnamed = std::get<CliExit>(parse_command_line(0, no_arguments, CliColour{}));
  EXPECT_NE(unnamed.stderr_text.find("Usage: lumbra-edge-updater <--all"), std::string::npos);
}

// Removes each sequence from ESC "[" up to the next "m", so "\x1b[33mx\x1b[0m" becomes "x". An ESC
// not followed by "[" is kept and shows up in the comparison; a sequence with no "m" drops the
// rest of the text.
std::string strip_escapes(const std::string& text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // Leaves `i` on the "m" itself; the loop's own increment then steps past it.
      i = text.find('m', i);
      if (i == std::string::npos) break;
      continue;
    }
    plain += text[i];
  }
  return plain;
}

TEST(CommandLine, ColouredTextIsThePlainTextStyled) {
  // Each line must end in help or an error, since the std::get<CliExit> below throws for a line
  // that parses.
  const std::vector<std::string> lines[] = {
      {"--help"},     {},          {"--base-url", "u"}, {"--all", "--binary", "x"},
      {"--binaries"}, {"--all=1"}, {"--binary"},        {"--all", "--all"},
  };
  for (const auto& args : lines) {
    SCOPED_TRACE(describe(args));
    const auto plain = std::get<CliExit>(parse(args, {false, false}));
    const auto coloured = std::get<CliExit>(parse(args, {true, true}));
    EXPECT_EQ(coloured.status, plain.status);
    EXPECT_EQ(strip_escapes(coloured.stdout_text), plain.stdout_text);
    EXPECT_EQ(strip_escapes(coloured.stderr_text), plain.stderr_text);
    // Only one of the two streams has text, so joining them lets the same check serve help and
    // errors.
    EXPECT_EQ((plain.stdout_text + plain.stderr_text).find('\x1b'), std::string::npos);
    EXPECT_NE((coloured.stdout_text + coloured.stderr_text).find('\x1b'), std::string::npos);
  }

  // Each stream is coloured on its own.
  EXPECT_EQ(std::get<CliExit>(parse({"-h"}, {false, true})).stdout_text, kHelp);
  EXPECT_EQ(std::get<CliExit>(parse({}, {true, false})).stderr_text.find('\x1b'), std::string::npos);

  const auto help = std::get<CliExit>(parse({"-h"}, {true, false})).stdout_text;
  EXPECT_NE(help.find("\x1b[1m\x1b[4mUsage:\x1b[0m \x1b[1mlumbra-edge-updater\x1b[0m"), std::string::npos);
  EXPECT_NE(help.find("\x1b[1m\x1b[4mOptions:\x1b[0m"), std::string::npos);
  const auto tip = std::get<CliExit>(parse({"--binaries"}, {false, true})).stderr_text;
  // A search with rfind from position 0 can match only at the start, so this checks the prefix of
  // the report.
  EXPECT_EQ(tip.rfind("\x1b[1m\x1b[31merror:\x1b[0m unexpected argument '\x1b[33m--binaries\x1b[0m' found", 0), 0u);
  EXPECT_NE(tip.find("\x1b[32mtip:\x1b[0m"), std::string::npos);
}

// The shipped program, as keelhub or a person starts it.
class ToolCommandLine : public ::testing::Test {
 protected:
  // Clears the variables that would sway colour or progress output and sets a TERM other than
  // "dumb", so that a terminal alone brings colour and a pipe brings none. Tests add their own
  // variables on top.
  static testing::Environment plain_env() {
    auto env = testing::Environment::inherited();
    for (const char* name : {"NO_COLOR", "CLICOLOR_FORCE", "CLICOLOR", "CI", "LUMBRA_EDGE_UPDATER_PROGRESS_JSONL"}) {
      env.unset(name);
    }
    return env.set("TERM", "xterm-256color");
  }
  // The default environment is built again for each call, so a variable set for one run does not
  // reach the next.
  static testing::ProcessResult run(const std::vector<std::string>& args, testing::Environment env = plain_env()) {
    testing::RunOptions options;
    options.env = std::move(env);
    options.timeout_seconds = 10;
    return testing::run_process(testing::tool_path(), args, options);
  }
};

TEST_F(ToolCommandLine, WritesHelpAndParserErrorsExactly) {
  const auto help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, kHelp);
  EXPECT_EQ(help.err, "");

  // JSON Lines progress changes nothing about help.
  const auto json_help = run({"-h"}, plain_env().set("LUMBRA_EDGE_UPDATER_PROGRESS_JSONL", "1"));
  EXPECT_EQ(json_help.exit_code, 0);
  EXPECT_EQ(json_help.out, kHelp);

  // Standard error is a pipe here, so TERM alone brings no colour.
  const auto missing = run({});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "error: the following required arguments were not provided:\n"
            "  <--all|--binary <BINARY>>\n"
            "\n"
            "Usage: lumbra-edge-updater <--all|--binary <BINARY>>\n"
            "\n"
            "For more information, try '--help'.\n");

  // The progress variable must not change parser errors either: the report stays plain text.
  // "--binary" comes first on the line, so it is named first.
  const auto conflict =
      run({"--binary", "mosaic-host", "--all"}, plain_env().set("LUMBRA_EDGE_UPDATER_PROGRESS_JSONL", "1"));
  EXPECT_EQ(conflict.exit_code, 2);
  EXPECT_EQ(conflict.out, "");
  EXPECT_EQ(conflict.err,
            "error: the argument '--binary <BINARY>' cannot be used with '--all'\n"
            "\n"
            "Usage: lumbra-edge-updater <--all|--binary <BINARY>>\n"
            "\n"
            "For more information, try '--help'.\n");

  const auto tip = run({"--binaries", "x"});
  EXPECT_EQ(tip.exit_code, 2);
  EXPECT_EQ(tip.err, unexpected("--binaries", "a similar argument exists: '--binary'"));

  // CLICOLOR_FORCE brings colour although standard error is no terminal. Equal text after
  // stripping shows that the words are the same, and unequal raw text shows that escapes were
  // really written.
  const auto forced = run({"--binaries", "x"}, plain_env().set("CLICOLOR_FORCE", "1"));
  EXPECT_EQ(forced.exit_code, 2);
  EXPECT_EQ(strip_escapes(forced.err), tip.err);
  EXPECT_NE(forced.err, tip.err);
}

TEST_F(ToolCommandLine, SelectionErrorIsTheMessageAlone) {
  // The parser accepts both lines, as it neither splits at commas nor checks names; the failure
  // comes later, when the binaries are selected. That is why these messages have no "error:"
  // prefix, usage or help hint, though the exit code is 2 as well.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--binary", "Mosaic-Host"},
       "Unsupported binary 'Mosaic-Host'. Allowed: keelhub, lumbra-finder, lumbra-waygate-daemon, mosaic-host, "
       "mosaic-warmer, path-planner\n"},
      {{"--binary=,"}, "No binaries to update (use --all or --binary <name>)\n"},
  };
  for (const auto& [args, message] : cases) {
    for (const char* json : {"0", "1"}) {
      SCOPED_TRACE(describe(args) + " json=" + json);
      // Colour is forced so that the exact comparison also proves that this message is never
      // styled.
      const auto result =
          run(args, plain_env().set("LUMBRA_EDGE_UPDATER_PROGRESS_JSONL", json).set("CLICOLOR_FORCE", "1"));
      EXPECT_EQ(result.exit_code, 2);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, message);
    }
  }
}

TEST_F(ToolCommandLine, ColourFollowsTheTerminalAndTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> set;
    bool coloured;
  };
  // Each entry is applied over plain_env(), so {"TERM", "dumb"} replaces the TERM set there. An
  // empty NO_COLOR counts as not set, while an empty CI counts as set and gives colour even with a
  // dumb TERM.
  const Case cases[] = {
      {"TERM on a terminal", {}, true},
      {"NO_COLOR", {{"NO_COLOR", "1"}}, false},
      {"empty NO_COLOR", {{"NO_COLOR", ""}}, true},
      {"CLICOLOR=0", {{"CLICOLOR", "0"}}, false},
      {"dumb TERM", {{"TERM", "dumb"}}, false},
      {"dumb TERM in CI", {{"TERM", "dumb"}, {"CI", ""}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = plain_env();
    for (const auto& [name, value] : c.set) env.set(name, value);
    const auto help = testing::run_on_terminal(testing::tool_path(), {"--help"}, env);
    EXPECT_EQ(help.exit_code, 0);
    // The text must be the same in every case; the next check looks at colour alone.
    EXPECT_EQ(strip_escapes(help.terminal), kHelp);
    EXPECT_EQ(help.terminal.find('\x1b') != std::string::npos, c.coloured);
  }

  // Standard output on the terminal, standard error in a file: the error is plain.
  const auto split = testing::run_on_terminal(testing::tool_path(), {"--bogus"}, plain_env(), false);
  EXPECT_EQ(split.exit_code, 2);
  // An error writes nothing to standard output, so the terminal stays empty and the whole report
  // is in the other stream.
  EXPECT_EQ(split.terminal, "");
  EXPECT_EQ(split.piped_err, unexpected("--bogus"));

  // The same line with standard error on the terminal too: now the report is coloured, and without
  // its escapes it matches the plain one above.
  const auto on_terminal = testing::run_on_terminal(testing::tool_path(), {"--bogus"}, plain_env());
  EXPECT_EQ(on_terminal.exit_code, 2);
  EXPECT_EQ(strip_escapes(on_terminal.terminal), unexpected("--bogus"));
  EXPECT_NE(on_terminal.terminal.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace lumbra
