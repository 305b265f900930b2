// The faults a test has asked for, and a tally of every call the file system
// received: which calls fail, with which errno, and how often each fired.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace faultfs {

enum class Operation : std::size_t {
  getattr,
  readlink,
  mknod,
  mkdir,
  unlink,
  rmdir,
  symlink,
  rename,
  link,
  chmod,
  chown,
  truncate,
  utimens,
  open,
  create,
  read,
  write,
  flush,
  release,
  fsync,
  fallocate,
  statfs,
  opendir,
  readdir,
  releasedir,
  fsyncdir,
};

// The operations' names, as the control commands spell them.
inline constexpr std::array<std::string_view, 26> kOperationNames{
    "getattr", "readlink", "mknod",     "mkdir",   "unlink",  "rmdir",   "symlink",    "rename",  "link",
    "chmod",   "chown",    "truncate",  "utimens", "open",    "create",  "read",       "write",   "flush",
    "release", "fsync",    "fallocate", "statfs",  "opendir", "readdir", "releasedir", "fsyncdir"};

std::optional<Operation> operation_named(std::string_view name);

struct FaultRule {
  Operation operation = Operation::getattr;
  int error = 0;  // the errno value the call fails with
  // fnmatch(3) pattern over the path inside the mount ("/bin/x"), where "*"
  // also matches "/"; a rename or link matches on either name. Empty: any.
  std::string path_glob;
  // Matching calls that still succeed before the fault fires.
  std::uint64_t pass_first = 0;
  // Writes only: writes go through while the bytes written stay within
  // this many; the first write that would go past it fails, and every write
  // after it, as on a disk that fills up. Never a short write: the kernel
  // turns one under O_DIRECT into EIO, whatever the error asked for.
  std::optional<std::uint64_t> bytes_before_fault;
};

// Not thread-safe: the file system serves requests and control commands on
// one thread.
class FaultTable {
 public:
  // Tallies a call on `path` (and `other_path`, the second name of a rename
  // or link; either may be null) and returns the errno value it must fail
  // with, or 0.
  int on_call(Operation operation, const char* path, const char* other_path = nullptr);
  // The same for a write of `size` bytes to `path`.
  int on_write(const char* path, std::size_t size);

  void add(FaultRule rule) { rules_.push_back(ActiveRule{std::move(rule)}); }
  void clear() { rules_.clear(); }
  void reset_counts() { tallies_ = {}; }
  // "name:calls:failed" for every operation, separated by blanks.
  [[nodiscard]] std::string describe_counts() const;

 private:
  struct ActiveRule {
    FaultRule rule;
    std::uint64_t matched = 0;
    std::uint64_t bytes_through = 0;
    bool budget_spent = false;  // a write went past bytes_before_fault
  };
  struct Tally {
    std::uint64_t calls = 0;
    std::uint64_t failed = 0;
  };

  // The rule that fails this call: the first one for `operation` that
  // matches either path, once its pass_first calls are used up. Null when
  // the call goes through.
  ActiveRule* firing_rule(Operation operation, const char* path, const char* other_path);

  std::vector<ActiveRule> rules_;
  std::array<Tally, kOperationNames.size()> tallies_{};
};

}  // namespace faultfs
