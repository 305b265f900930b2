#include "run/update_settings.hpp"

#include "base/environment.hpp"
#include "stage/bin_dir.hpp"

namespace lumbra {

UpdateSettings read_update_settings() {
  UpdateSettings settings;
  settings.base_url_variable = utf8_env("LUMBRA_FIRMWARE_BASE_URL");
  settings.bin_dir = resolve_bin_dir(utf8_env("BRIGHTLOOM_BIN_DIR"));
  for (const char* name : kProxyVariableNames) {
    if (auto value = utf8_env(name)) settings.proxies.emplace(name, std::move(*value));
  }
  return settings;
}

}  // namespace lumbra
