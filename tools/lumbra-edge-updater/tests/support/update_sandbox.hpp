// A sandbox for running the whole tool on a real bin dir: firmware published
// on the HTTPS test server, stand-ins for systemctl and systemd-run first on
// PATH, and the means to fill the disk. Used by the tests of what faults in
// the middle of an update leave behind.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/servers.hpp"
#include "support/standins.hpp"

namespace lumbra::testing {

// An ELF-looking firmware object that says which binary and version it is.
std::string firmware(const std::string& name, const std::string& version, std::size_t size = 64 * 1024);

// The permission bits of `path` (links followed); 0 when it is missing.
unsigned mode_of(const std::filesystem::path& path);

RunOptions options(Environment env);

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

class UpdateSandbox : public ::testing::Test {
 protected:
  void SetUp() override;

  void publish(const std::string& name, const std::string& body) const;
  void install_old(const std::string& name, const std::string& body) const;
  // Installs the old build of `name`, publishes a new one and returns it.
  std::string prepare_update(const std::string& name, std::size_t size = 64 * 1024) const;

  // The tool's environment: no proxies, human progress, this bin dir and
  // base URL, the stand-ins first on PATH.
  [[nodiscard]] Environment env(const std::string& base_url) const;

  // The stand-in calls so far, one "name args..." line each.
  [[nodiscard]] std::vector<std::string> calls() const;

  // The names in the bin dir that look like staged files.
  [[nodiscard]] std::vector<std::string> staged_files() const;

  TempDir dir_;
  std::filesystem::path bin_ = dir_.path() / "bin";
  std::filesystem::path www_ = dir_.path() / "www";
  Standins standins_{dir_.path(), {"systemctl", "systemd-run"}};
};

}  // namespace lumbra::testing
