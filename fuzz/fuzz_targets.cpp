// Target selection on any --all / --binary values: it never crashes, and
// what it returns is always a valid target list drawn from what was asked
// for, or one of its two errors.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "fuzz_check.hpp"
#include "targets/supported_targets.hpp"
#include "targets/target_selection.hpp"

namespace {

// The input is the --binary values separated by NUL bytes; the first byte
// switches --all. The command-line parser only lets UTF-8 through.
std::vector<std::string> binary_values(std::string_view bytes) {
  std::vector<std::string> values;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    const std::size_t end = std::min(bytes.find('\0', start), bytes.size());
    values.push_back(lumbra::decode_utf8_lossy(bytes.substr(start, end - start)));
    start = end + 1;
  }
  return values;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool all = (data[0] & 1U) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto binary = all ? std::vector<std::string>{} : binary_values(rest);
  std::string joined;
  for (const auto& value : binary) joined += value + "\n";

  const auto targets = lumbra::select_targets(all, binary);
  if (!targets) {
    FUZZ_CHECK(!all);
    const std::string& message = targets.error().message();
    FUZZ_CHECK(targets.error().causes().empty());
    if (message != "No binaries to update (use --all or --binary <name>)") {
      FUZZ_CHECK(message.rfind("Unsupported binary '", 0) == 0);
      FUZZ_CHECK(ends_with(message,
                           "'. Allowed: keelhub, lumbra-finder, lumbra-waygate-daemon, mosaic-host, "
                           "mosaic-warmer, path-planner"));
    }
    return 0;
  }

  if (all) {
    FUZZ_CHECK((*targets == std::vector<std::string>{"lumbra-finder", "lumbra-waygate-daemon", "mosaic-host",
                                                     "mosaic-warmer", "path-planner", "keelhub"}));
    return 0;
  }
  FUZZ_CHECK(!targets->empty() && targets->size() <= lumbra::kSupportedTargets.size());
  for (std::size_t i = 0; i < targets->size(); ++i) {
    const std::string& name = (*targets)[i];
    FUZZ_CHECK(lumbra::is_supported_binary(name));
    FUZZ_CHECK(joined.find(name) != std::string::npos);
    FUZZ_CHECK(std::count(targets->begin(), targets->end(), name) == 1);
    if (lumbra::find_supported_target(name)->replaced_by_deferred_job) FUZZ_CHECK(i + 1 == targets->size());
  }
  return 0;
}
