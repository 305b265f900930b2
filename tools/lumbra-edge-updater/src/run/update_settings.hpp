// What the environment says about one target's update. It is read once, when
// that target's update begins, and handed down; nothing below reads the
// environment. keelhub may change a variable between two runs, and a person
// between two targets of one run never can, but each target still sees the
// environment as it is when its turn comes.
#pragma once

#include <optional>
#include <string>

#include "net/proxy_settings.hpp"

namespace lumbra {

struct UpdateSettings {
  std::optional<std::string> base_url_variable;  // LUMBRA_FIRMWARE_BASE_URL
  std::string bin_dir;                           // BRIGHTLOOM_BIN_DIR, or the default
  ProxyVariables proxies;
};

// Reads the settings from the process environment. A variable that is not
// valid UTF-8 counts as unset.
[[nodiscard]] UpdateSettings read_update_settings();

}  // namespace lumbra
