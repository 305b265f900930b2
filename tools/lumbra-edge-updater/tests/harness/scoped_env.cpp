/*
 * Makes this process's environment match a given one: it first unsets names that one lacks, then
 * sets its entries, remembering old values.
 */
#include "harness/scoped_env.hpp"

namespace lumbra::testing {

ScopedEnv::ScopedEnv(const Environment& whole) {
  for (const std::string& entry : Environment::inherited().entries()) {
    const std::string name = entry.substr(0, entry.find('='));
    if (!whole.get(name)) unset(name);
  }
  for (const std::string& entry : whole.entries()) {
    const auto equals = entry.find('=');
    set(entry.substr(0, equals), entry.substr(equals + 1));
  }
}

}  // namespace lumbra::testing
