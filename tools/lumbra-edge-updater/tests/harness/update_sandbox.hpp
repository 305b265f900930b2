// The sandbox for running the whole tool on a real bin dir, with firmware
// published on the HTTPS test server and the means to fill the disk. Used by
// the tests of what faults in the middle of an update leave behind.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness/process.hpp"
#include "harness/sandbox.hpp"
#include "harness/servers.hpp"

namespace lumbra::testing {

// An ELF-looking firmware object that says which binary and version it is.
std::string firmware(const std::string& name, const std::string& version, std::size_t size = 64 * 1024);

RunOptions options(Environment env);

// The calls of one unit's update: stopped, then started.
Calls stop_and_start(const std::string& unit);

// Runs the tool under test for `targets` under strace, the first matching
// call of `inject` ("clone3:error=EAGAIN", "flock:error=ENOLCK") failing as
// told.
ProcessResult run_with_injected_fault(const std::string& inject, const std::string& targets, Environment environment);

// The HTTPS test server on loopback serving the firmware under `root`/fw,
// whole or, with `route` "files-die/N/" or "files-stall/N/", cut after N bytes.
class FirmwareServer {
 public:
  explicit FirmwareServer(const std::filesystem::path& root, std::string route = "files/")
      : server_(root), route_(std::move(route)) {}
  [[nodiscard]] std::string base_url() const { return server_.url(route_ + "fw/"); }

 private:
  HttpsTestServer server_;
  std::string route_;
};

// A tmpfs of `size` mounted on `dir` for the life of the object. Mounting
// needs root: LUMBRA_REQUIRE(disk.unavailable()).
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& dir, const std::string& size);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  // Why there is no mount, or nullopt.
  [[nodiscard]] const std::optional<std::string>& unavailable() const { return unavailable_; }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> unavailable_;
};

class UpdateSandbox : public ::testing::Test, public Sandbox {
 protected:
  void SetUp() override;

  void publish(const std::string& name, const std::string& body) const;
  void install_old(const std::string& name, const std::string& body) const;
  // Installs the old build of `name`, publishes a new one and returns it.
  std::string prepare_update(const std::string& name, std::size_t size = 64 * 1024) const;

  // A copy of the sandbox's environment with this firmware base URL.
  [[nodiscard]] Environment env(const std::string& base_url) const;

  // The names in the bin dir that look like staged files.
  [[nodiscard]] std::vector<std::string> staged_files() const;

  // What the firmware server serves, below fw/.
  std::filesystem::path www_ = root() / "www";
};

}  // namespace lumbra::testing
