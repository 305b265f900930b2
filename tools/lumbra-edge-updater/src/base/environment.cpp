#include "base/environment.hpp"

#include <cstdlib>

#include "base/text.hpp"

namespace lumbra {

std::optional<std::string> raw_env(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): the environment is never written
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> utf8_env(const char* name) {
  auto value = raw_env(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace lumbra
