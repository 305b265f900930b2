#include "control_commands.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace faultfs {
namespace {

// Splits off the next blank-separated word of `rest`.
std::string_view next_word(std::string_view& rest) {
  const std::size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const std::size_t end = std::min(rest.find(' '), rest.size());
  const std::string_view word = rest.substr(0, end);
  rest.remove_prefix(end);
  return word;
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "EIO" or "5".
std::optional<int> errno_value(std::string_view text) {
  if (const auto value = number(text); value && *value > 0 && *value < 4096) return static_cast<int>(*value);
  for (int value = 1; value < 4096; ++value) {
    const char* name = strerrorname_np(value);
    if (name != nullptr && text == name) return value;
  }
  return std::nullopt;
}

std::string add_fault(FaultTable& faults, std::string_view rest) {
  const auto operation = operation_named(next_word(rest));
  if (!operation) return "error unknown operation";
  const auto error = errno_value(next_word(rest));
  if (!error) return "error unknown errno";
  FaultRule rule;
  rule.operation = *operation;
  rule.error = *error;
  for (std::string_view option = next_word(rest); !option.empty(); option = next_word(rest)) {
    if (option.substr(0, 5) == "path=") {
      rule.path_glob = std::string(option.substr(5)) + std::string(rest);
      break;
    }
    const auto value = number(option.substr(option.find('=') + 1));
    if (option.substr(0, 5) == "pass=" && value) {
      rule.pass_first = *value;
    } else if (option.substr(0, 6) == "bytes=" && value && *operation == Operation::write) {
      rule.bytes_before_fault = *value;
    } else {
      return "error bad option " + std::string(option);
    }
  }
  faults.add(std::move(rule));
  return "ok";
}

}  // namespace

std::string answer_command(FaultTable& faults, std::string_view line) {
  std::string_view rest = line;
  const std::string_view command = next_word(rest);
  if (command == "fail") return add_fault(faults, rest);
  if (command == "clear") {
    faults.clear();
    return "ok";
  }
  if (command == "counts") return "ok " + faults.describe_counts();
  if (command == "zero") {
    faults.reset_counts();
    return "ok";
  }
  return "error unknown command";
}

}  // namespace faultfs
