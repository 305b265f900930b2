#include "cli/command_line.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "base/hex.hpp"
#include "base/text.hpp"
#include "cli/colour.hpp"
#include "cli/option_table.hpp"
#include "cli/similarity.hpp"
#include "cli/texts.hpp"

namespace lumbra {
namespace {

constexpr std::string_view kDefaultProgramName = "lumbra-edge-updater";

// The known long name most similar to `name`, when similar enough to be
// what was meant; on a tie the later option in the table wins.
std::optional<std::string_view> similar_long_name(std::string_view name) {
  constexpr double kThreshold = 0.7;
  std::optional<std::string_view> best;
  double best_score = kThreshold;
  for (const OptionSpec& option : kOptions) {
    const double score = jaro_similarity(name, option.long_name);
    if (score > kThreshold && score >= best_score) {
      best = option.long_name;
      best_score = score;
    }
  }
  return best;
}

// Arguments are echoed back in reports; control characters in them are
// written as "\u{1b}" so that what the user typed cannot drive the terminal.
// The text is decoded first, so invalid UTF-8 shows as U+FFFD.
std::string displayable(std::string_view arg) {
  const std::string text = decode_utf8_lossy(arg);
  std::string shown;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto code = static_cast<unsigned char>(text[i]);
    const bool c1 = code == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c1) code = static_cast<unsigned char>(text[++i]);
    if ((code < 0x20 && code != '\t' && code != '\n') || code == 0x7F || c1) {
      shown += "\\u{";
      if (code >= 0x10) shown += kLowerHexDigits[code >> 4];
      shown += kLowerHexDigits[code & 0x0F];
      shown += '}';
    } else {
      shown += text[i];
    }
  }
  return shown;
}

bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

// The first character of `text` (a whole UTF-8 sequence), or all of it made
// readable when it does not start with one.
std::string first_character(std::string_view text) {
  for (std::size_t length = 1; length <= std::min<std::size_t>(4, text.size()); ++length) {
    if (is_valid_utf8(text.substr(0, length))) return std::string(text.substr(0, length));
  }
  return decode_utf8_lossy(text);
}

struct HelpRequested {};
using Stop = std::variant<HelpRequested, ParserError>;

// Reads the arguments left to right into a Cli; stops at a help request or
// at the first error. The target group is checked once everything is read.
class Parser {
 public:
  explicit Parser(std::string_view program) : program_(program) {}

  std::variant<Cli, Stop> parse(int argc, const char* const* argv) {
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
      if (auto stop = take_argument(argv[i])) return std::move(*stop);
    }
    if (pending_ != nullptr) return Stop(value_required(*pending_));
    if (auto error = check_target_group()) return Stop(std::move(*error));
    return std::move(cli_);
  }

 private:
  std::optional<Stop> take_argument(std::string_view arg) {
    // An option waiting for its value takes the next argument unless that
    // looks like an option; after "--" it takes anything.
    if (pending_ != nullptr && (options_ended_ || !looks_like_option(arg))) {
      const OptionSpec& option = *std::exchange(pending_, nullptr);
      return take_value(option, arg);
    }
    if (!options_ended_ && arg == "--") {
      options_ended_ = true;
      return std::nullopt;
    }
    if (options_ended_ || !looks_like_option(arg)) return Stop(unexpected_argument(program_, displayable(arg)));
    if (arg.substr(0, 2) == "--") return take_long(arg.substr(2));
    return take_short_cluster(arg.substr(1));
  }

  std::optional<Stop> take_long(std::string_view body) {
    const std::size_t equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    const OptionSpec* option = find_long(name);
    if (option == nullptr) {
      if (name.empty()) return Stop(unexpected_argument(program_, "--" + displayable(body)));
      const std::string shown = displayable(name);
      return Stop(unknown_long_option(program_, shown, similar_long_name(shown)));
    }
    if (pending_ != nullptr) return Stop(value_required(*pending_));
    if (equals == std::string_view::npos) return take_option(*option, std::nullopt);
    return take_option(*option, body.substr(equals + 1));
  }

  // "-h", or several short switches run together.
  std::optional<Stop> take_short_cluster(std::string_view cluster) {
    while (!cluster.empty()) {
      const std::string character = first_character(cluster);
      const OptionSpec* option = find_short(character);
      if (option == nullptr) return Stop(unexpected_argument(program_, "-" + displayable(character)));
      if (pending_ != nullptr) return Stop(value_required(*pending_));
      if (auto stop = take_option(*option, std::nullopt)) return stop;
      cluster.remove_prefix(character.size());
    }
    return std::nullopt;
  }

  std::optional<Stop> take_option(const OptionSpec& option, std::optional<std::string_view> attached_value) {
    if (takes_value(option)) {
      if (attached_value) return take_value(option, *attached_value);
      pending_ = &option;
      return std::nullopt;
    }
    if (attached_value) return Stop(unexpected_value(program_, option, displayable(*attached_value)));
    if (auto error = record_occurrence(option)) return error;
    return apply(option, std::nullopt);
  }

  std::optional<Stop> take_value(const OptionSpec& option, std::string_view value) {
    if (auto error = record_occurrence(option)) return error;
    if (!is_valid_utf8(value)) return Stop(invalid_utf8(program_));
    return apply(option, value);
  }

  // What an option given in full means for the Cli. Every option is named
  // here, so a new one cannot slip through as another.
  std::optional<Stop> apply(const OptionSpec& option, std::optional<std::string_view> value) {
    switch (option.id) {
      case OptionId::all: cli_.all = true; break;
      case OptionId::binary: cli_.binary.emplace_back(value.value_or("")); break;
      case OptionId::base_url: cli_.base_url = std::string(value.value_or("")); break;
      case OptionId::help: return HelpRequested{};
    }
    return std::nullopt;
  }

  std::optional<Stop> record_occurrence(const OptionSpec& option) {
    if (given(option.id)) {
      if (!option.repeatable) return Stop(used_multiple_times(program_, option));
      return std::nullopt;
    }
    given_.push_back(&option);
    return std::nullopt;
  }

  [[nodiscard]] bool given(OptionId id) const {
    return std::any_of(given_.begin(), given_.end(), [&](const OptionSpec* option) { return option->id == id; });
  }

  [[nodiscard]] std::optional<ParserError> check_target_group() const {
    std::vector<const OptionSpec*> members;
    for (const OptionSpec* option : given_) {
      if (option->in_target_group) members.push_back(option);
    }
    if (members.empty()) return targets_missing(required_usage());
    if (members.size() > 1) return targets_conflict(*members[0], *members[1], required_usage());
    return std::nullopt;
  }

  // The program, the options outside the group that were given, and the group.
  [[nodiscard]] StyledText required_usage() const {
    StyledText usage;
    usage.add(program_, Style::literal);
    for (const OptionSpec& option : kOptions) {
      if (option.in_target_group || option.id == OptionId::help || !given(option.id)) continue;
      usage.add(" ").add(styled_long_form(option));
    }
    return usage.add(" ").add(group_synopsis());
  }

  std::string program_;
  Cli cli_;
  std::vector<const OptionSpec*> given_;  // first occurrences, in command-line order
  const OptionSpec* pending_ = nullptr;   // an option still waiting for its value
  bool options_ended_ = false;            // "--" was read
};

template <typename DecideColour>
std::variant<Cli, CliExit> parse_with(int argc, const char* const* argv, const DecideColour& colour_for_fd) {
  const std::string program = program_name(argc > 0 ? argv[0] : nullptr);
  auto parsed = Parser(program).parse(argc, argv);
  if (auto* cli = std::get_if<Cli>(&parsed)) return std::move(*cli);

  const Stop& stop = std::get<Stop>(parsed);
  if (std::holds_alternative<HelpRequested>(stop)) {
    return CliExit{0, help_text(program).render(colour_for_fd(STDOUT_FILENO)), ""};
  }
  return CliExit{2, "", error_report(std::get<ParserError>(stop)).render(colour_for_fd(STDERR_FILENO))};
}

}  // namespace

std::string program_name(const char* argv0) {
  if (argv0 == nullptr || !is_valid_utf8(argv0)) return std::string(kDefaultProgramName);
  // The last component as a path names it: "." components and trailing
  // slashes do not count, and ".." names nothing.
  std::string_view rest = argv0;
  std::string_view last;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (!component.empty() && component != ".") last = component;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (last.empty() || last == "..") return std::string(kDefaultProgramName);
  return displayable(last);
}

std::variant<Cli, CliExit> parse_command_line(int argc, const char* const* argv, const ColourEnv& colour_env) {
  return parse_with(argc, argv, [&](int fd) { return colour_wanted_for_fd(colour_env, fd); });
}

std::variant<Cli, CliExit> parse_command_line(int argc, const char* const* argv, CliColour colour) {
  return parse_with(argc, argv,
                    [&](int fd) { return fd == STDOUT_FILENO ? colour.stdout_colour : colour.stderr_colour; });
}

}  // namespace lumbra
