// The bin dir: the folder of the installed binaries, where firmware is staged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumbra {

inline constexpr std::string_view kDefaultBinDir = "/data/brightloom/bin";

// `variable` (BRIGHTLOOM_BIN_DIR) exactly as set, empty meaning the working
// directory; else the default bin dir.
[[nodiscard]] std::string resolve_bin_dir(const std::optional<std::string>& variable);

// Creates `bin_dir` and its missing parents with mode 0777 less the umask.
[[nodiscard]] Status create_bin_dir(const std::string& bin_dir);

}  // namespace lumbra
