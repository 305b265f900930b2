// A FUSE mount for one test that mirrors a backing folder and fails chosen
// calls with a chosen errno, for real: the program under test meets the
// error in its own system call. It also counts every call it receives, so a
// test can show that a fault fired. The file system is faultfs (see
// tests/harness/faultfs/main.cpp); it needs /dev/fuse and root.
//
//   FaultyFileSystem disk;
//   LUMBRA_REQUIRE_FUSE(disk);
//   disk.fail(Fault("fsyncdir", EIO).on_paths("/bin"));
//   ... run the program on disk.path() / "bin" ...
//   EXPECT_EQ(disk.count("fsyncdir").failed, 1U);
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "harness/process.hpp"
#include "harness/requirement.hpp"

namespace lumbra::testing {

// Calls of `operation` fail with `error` instead of reaching the backing
// folder:  Fault("write", ENOSPC).on_paths("/bin/*.tmp.*").after_bytes(1 << 20)
struct Fault {
  // `operation` is the file system's name for the call: "fsync" (and
  // fdatasync), "fsyncdir", "opendir", "rename", "link", "write", "flush"
  // (close), "create", "open", "unlink", "chmod", "getattr" (stat),
  // "fallocate", ... (all in harness/faultfs/fault_table.hpp).
  Fault(std::string operation_name, int error_value) : operation(std::move(operation_name)), error(error_value) {}

  // Only calls on a path inside the mount that match this fnmatch(3)
  // pattern: "/bin", "/bin/*.tmp.*" ("*" also matches "/"). A rename or
  // link matches on either name.
  Fault& on_paths(std::string glob) {
    path_glob = std::move(glob);
    return *this;
  }
  // The first `count` matching calls still succeed.
  Fault& after_calls(std::uint64_t count) {
    pass_first = count;
    return *this;
  }
  // "write" only: writes succeed while the bytes written through this fault
  // stay within `count`; the write that would go past it fails, and every
  // write after it (never a short write). A disk that fills up.
  Fault& after_bytes(std::uint64_t count) {
    bytes_before_fault = count;
    return *this;
  }

  std::string operation;
  int error;
  std::string path_glob;  // empty: every path
  std::uint64_t pass_first = 0;
  std::optional<std::uint64_t> bytes_before_fault;
};

struct CallCount {
  std::uint64_t calls = 0;   // every call the mount received
  std::uint64_t failed = 0;  // those a fault failed
};

class FaultyFileSystem {
 public:
  // Mounts on `mount_point` (created if missing), or on a fresh folder; the
  // backing folder is always a fresh one. Returns once the mount answers.
  explicit FaultyFileSystem(const std::optional<std::filesystem::path>& mount_point = std::nullopt);
  // Unmounts, whatever the test left open on the mount.
  ~FaultyFileSystem();
  FaultyFileSystem(const FaultyFileSystem&) = delete;
  FaultyFileSystem& operator=(const FaultyFileSystem&) = delete;

  // Why there is no mount (no FUSE here, or faultfs not built); see
  // LUMBRA_REQUIRE_FUSE.
  [[nodiscard]] const std::optional<std::string>& unavailable() const { return unavailable_; }
  [[nodiscard]] const std::filesystem::path& path() const { return mount_point_; }
  // What the mount mirrors: reached without faults and without counting.
  [[nodiscard]] const std::filesystem::path& backing_path() const { return backing_; }

  // Each is in force for every call that the mount receives after it
  // returns; faults added earlier are asked first.
  void fail(const Fault& fault);
  void clear_faults();

  [[nodiscard]] CallCount count(std::string_view operation);
  [[nodiscard]] std::map<std::string, CallCount> counts();
  void reset_counts();

 private:
  void start(const std::string& program);
  // Sends one command and returns its answer after "ok"; a refusal fails the
  // test.
  std::string command(const std::string& line);
  std::optional<std::string> read_line(int timeout_ms);
  std::string daemon_stderr() const;
  // Ends faultfs and says how it ended, when that was not well.
  std::optional<std::string> stop();

  TempDir dir_;
  std::filesystem::path backing_;
  std::filesystem::path mount_point_;
  std::optional<std::string> unavailable_;
  pid_t pid_ = -1;
  int to_daemon_ = -1;
  int from_daemon_ = -1;
  int daemon_stderr_ = -1;  // a memory file
  std::string received_;    // read from faultfs, not yet a whole line
};

}  // namespace lumbra::testing

// Ends the current test unless `faulty` is mounted: skipped with the reason
// where FUSE cannot run, failed in CI, where it must (see LUMBRA_REQUIRE).
#define LUMBRA_REQUIRE_FUSE(faulty) LUMBRA_REQUIRE((faulty).unavailable())
