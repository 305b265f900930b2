/*
 * Lays out an update as plain files: an old build in the bin dir and a new one below www_/fw, from
 * where the firmware server hands it out. Tests then run the tool against them, either directly or
 * under strace with a system call made to fail. Afterwards they can compare the installed bytes
 * with the published ones and look for staged files left behind.
 */
#include "harness/update_sandbox.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace lumbra::testing {

namespace fs = std::filesystem;

std::string firmware(const std::string& name, const std::string& version, std::size_t size) {
  // The octal escape ends after three digits, so the E that follows stays a letter.
  std::string body = "\177ELF " + name + " " + version + "\n";
  while (body.size() < size) body += static_cast<char>('a' + body.size() % 26);
  // Cuts the header line too when `size` is shorter than it: a size of 4 leaves just "\177ELF".
  body.resize(size);
  return body;
}

RunOptions options(Environment env) {
  RunOptions result;
  result.env = std::move(env);
  return result;
}

Calls stop_and_start(const std::string& unit) { return {{"systemctl", "stop", unit}, {"systemctl", "start", unit}}; }

ProcessResult run_with_injected_fault(const std::string& inject, const std::string& targets, Environment environment) {
  // strace's own exit reflects the tool's; leak checks would only see the
  // tool stopped half-way.
  environment.set("ASAN_OPTIONS", environment.get("ASAN_OPTIONS").value_or("") + ":detect_leaks=0");
  // Without -o, strace would mix its trace into the tool's standard error.
  return run_process("strace",
                     {"-qq", "-o", "/dev/null", "-e", "inject=" + inject, tool_under_test_path(), "--binary", targets},
                     options(std::move(environment)));
}

SmallDisk::SmallDisk(const fs::path& dir, const std::string& size) : dir_(dir) {
  fs::create_directories(dir);
  const std::string mount_options = "size=" + size;
  // A failed mount is recorded, not thrown, so that a test can be skipped with the reason.
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, mount_options.c_str()) != 0) {
    unavailable_ = "cannot mount a small tmpfs here (it needs root): " + std::string(std::strerror(errno));
  }
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH takes the mount out of the tree even while files on it are still open. Without a
  // mount of its own, the object must not unmount what else is there.
  if (!unavailable_) umount2(dir_.c_str(), MNT_DETACH);
}

void UpdateSandbox::SetUp() { fs::create_directories(www_ / "fw"); }

void UpdateSandbox::publish(const std::string& name, const std::string& body) const {
  write_file(www_ / "fw" / (name + "-latest.firmware"), body);
}

void UpdateSandbox::install_old(const std::string& name, const std::string& body) const {
  write_file(bin_dir() / name, body, 0755);
}

std::string UpdateSandbox::prepare_update(const std::string& name, std::size_t size) const {
  install_old(name, firmware(name, "old"));
  std::string fresh = firmware(name, "new", size);
  publish(name, fresh);
  // The caller gets the published bytes, to compare with what the update installed.
  return fresh;
}

Environment UpdateSandbox::env(const std::string& base_url) const {
  Environment result = environment();
  result.set("LUMBRA_FIRMWARE_BASE_URL", base_url);
  return result;
}

std::vector<std::string> UpdateSandbox::staged_files() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(bin_dir())) {
    const std::string name = entry.path().filename().string();
    // Matches anywhere in the name, such as "keelhub.tmp.1"; the order is the directory's, not
    // sorted.
    if (name.find(".tmp.") != std::string::npos) names.push_back(name);
  }
  return names;
}

}  // namespace lumbra::testing
