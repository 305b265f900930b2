// A real systemd booted in a throw-away container for the length of a test
// suite, through harness/systemd/systemd-container.sh (which the demo uses too): the
// host's root file system below, a fresh tmpfs above that takes every write,
// and the host's network, so servers on the host's loopback are reachable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness/process.hpp"

namespace lumbra::testing {

class SystemdContainer {
 public:
  // Why no container can boot on this machine, or nothing when one can.
  static std::optional<std::string> unmet_needs();

  // Boots and waits until systemd reports the system running; throws with
  // the script's report (the container's console included) if it cannot.
  SystemdContainer();
  // Powers the container off and unmounts its layers.
  ~SystemdContainer();
  SystemdContainer(const SystemdContainer&) = delete;
  SystemdContainer& operator=(const SystemdContainer&) = delete;

  // A path inside the container as the host reaches it. Files the container
  // needs are written here: the host's later changes to its own files may
  // not show through the overlay, and the container hides the host's /tmp.
  [[nodiscard]] std::filesystem::path host_path(const std::filesystem::path& inside) const;

  // Runs `command` inside the container, in all of its namespaces.
  ProcessResult run(const std::vector<std::string>& command, int timeout_seconds = 60) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace lumbra::testing
