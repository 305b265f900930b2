#include "harness/systemd/systemd_container.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace lumbra::testing {
namespace {

const std::string kScript = LUMBRA_SYSTEMD_CONTAINER_SCRIPT;

ProcessResult run_script(const std::vector<std::string>& args, int timeout_seconds) {
  std::vector<std::string> script_args = {kScript};
  script_args.insert(script_args.end(), args.begin(), args.end());
  RunOptions options;
  options.timeout_seconds = timeout_seconds;
  return run_process("/bin/bash", script_args, options);
}

// Outside /tmp: the folder holds the container's mount points, and nothing
// of ours should sit in the folder that systemd treats as its own to clean.
std::filesystem::path make_container_dir() {
  std::string pattern = "/var/tmp/lumbra-systemd-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create " + pattern);
  return pattern;
}

}  // namespace

std::optional<std::string> SystemdContainer::unmet_needs() {
  const ProcessResult result = run_script({"check"}, 30);
  if (result.exit_code == 0) return std::nullopt;
  return result.out.empty() ? result.err : result.out;
}

SystemdContainer::SystemdContainer() : dir_(make_container_dir()) {
  const ProcessResult booted = run_script({"start", dir_.string()}, 180);
  if (booted.exit_code != 0) {
    // The script has taken the container down and its folder away. No
    // recursive removal here: through an overlay left mounted it would walk
    // the host's whole tree.
    std::error_code ignored;
    std::filesystem::remove(dir_, ignored);
    throw std::runtime_error("the systemd container did not boot (exit " + std::to_string(booted.exit_code) + "):\n" +
                             booted.err);
  }
}

SystemdContainer::~SystemdContainer() { (void)run_script({"stop", dir_.string()}, 120); }

std::filesystem::path SystemdContainer::host_path(const std::filesystem::path& inside) const {
  return dir_ / "root" / inside.relative_path();
}

ProcessResult SystemdContainer::run(const std::vector<std::string>& command, int timeout_seconds) const {
  std::vector<std::string> args = {"exec", dir_.string()};
  args.insert(args.end(), command.begin(), command.end());
  return run_script(args, timeout_seconds);
}

}  // namespace lumbra::testing
