#include "progress/progress.hpp"

#include <unistd.h>

#include "base/environment.hpp"
#include "base/fd_io.hpp"

namespace lumbra {
namespace {

void append_json_string(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0x0F];
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
}

void append_json_value(std::string& out, const EventValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    append_json_string(out, *text);
  } else if (const auto* number = std::get_if<std::uint64_t>(&value)) {
    out += std::to_string(*number);
  } else {
    const auto& list = std::get<std::vector<std::string>>(value);
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ',';
      append_json_string(out, list[i]);
    }
    out += ']';
  }
}

}  // namespace

bool progress_json_mode_from_env() {
  const auto value = raw_env("LUMBRA_EDGE_UPDATER_PROGRESS_JSONL");
  return value && *value == "1";
}

std::string event_text(const ProgressEvent& event) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : event) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += ':';
    append_json_value(out, value);
  }
  out += "}\n";
  return out;
}

ProgressEvent phase_event(std::string_view binary, std::string_view phase, std::string message) {
  return {{"binary", std::string(binary)},
          {"message", std::move(message)},
          {"phase", std::string(phase)},
          {"ty", std::string("phase")}};
}

void say_progress(bool json_mode, std::string_view human_line, const ProgressEvent& event) {
  if (json_mode) {
    write_stdout_line(event_text(event));
  } else {
    std::string line(human_line);
    line += '\n';
    write_stdout_line(line);
  }
}

void write_stdout_line(std::string_view line) {
  // One write(2) per line, straight to the descriptor: the reader sees every
  // line whole and at once, whether stdout is a terminal or a pipe. Nothing in
  // this program writes stdout through stdio during a run. If the reader has
  // gone away the update carries on: progress is advisory.
  (void)write_all(STDOUT_FILENO, line);
}

}  // namespace lumbra
