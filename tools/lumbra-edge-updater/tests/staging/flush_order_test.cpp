// The order in which an update flushes and names its files, read off the
// tool's own system calls under strace: a power cut at any moment leaves the
// old binary or the whole new one.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "harness/faulty_file_system.hpp"
#include "harness/process.hpp"
#include "harness/requirement.hpp"
#include "harness/update_sandbox.hpp"

namespace lumbra::testing {
namespace {

namespace fs = std::filesystem;

// What strace wrote of a run, a call a line.
class Trace {
 public:
  explicit Trace(const fs::path& path) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines_.push_back(line);
  }
  [[nodiscard]] std::size_t end() const { return lines_.size(); }
  // Index of the first line at or after `from` holding every one of `parts`;
  // end() when there is none.
  [[nodiscard]] std::size_t find(std::size_t from, std::initializer_list<std::string> parts) const {
    for (std::size_t i = from; i < lines_.size(); ++i) {
      bool all = true;
      for (const auto& part : parts) all = all && lines_[i].find(part) != std::string::npos;
      if (all) return i;
    }
    return lines_.size();
  }
  // The descriptor the call on line `i` returned.
  [[nodiscard]] std::string fd_of(std::size_t i) const {
    return i < lines_.size() ? lines_[i].substr(lines_[i].rfind("= ") + 2) : "";
  }

 private:
  std::vector<std::string> lines_;
};

class FlushOrder : public UpdateSandbox {
 protected:
  // Updates mosaic-host under strace, and returns the trace of the calls
  // that name, flush and rename files.
  Trace traced_update() {
    prepare_update("mosaic-host");
    FirmwareServer server(www_);
    const fs::path trace = root() / "trace";
    // LeakSanitizer cannot work under ptrace; every other test checks leaks.
    Environment traced = env(server.base_url());
    traced.set("ASAN_OPTIONS", traced.get("ASAN_OPTIONS").value_or("") + ":detect_leaks=0");
    const auto result = run_process(
        "strace",
        {"-f", "-qq", "-o", trace.string(), "-e", "trace=fsync,fdatasync,rename,renameat,renameat2,openat,linkat",
         tool_under_test_path(), "--binary", "mosaic-host"},
        options(traced));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return Trace(trace);
  }

  // The bin dir is flushed after the staged file is renamed over the
  // installed binary.
  void expect_rename_then_folder_flush(const Trace& trace, std::size_t from) {
    const std::size_t rename = trace.find(from, {"rename", staged_prefix(), "/mosaic-host\"", "= 0"});
    const std::size_t open_folder = trace.find(rename, {"openat(", folder(), "O_DIRECTORY"});
    const std::size_t flush_folder = trace.find(open_folder, {"fsync(" + trace.fd_of(open_folder) + ")", "= 0"});
    ASSERT_LT(rename, trace.end()) << "no rename of the staged file";
    ASSERT_LT(open_folder, trace.end()) << "the bin dir is not opened after the rename";
    EXPECT_LT(flush_folder, trace.end()) << "the bin dir is not flushed after the rename";
  }

  [[nodiscard]] std::string staged_prefix() const { return "\"" + (bin_dir() / "mosaic-host.tmp.").string(); }
  [[nodiscard]] std::string folder() const { return "\"" + bin_dir().string() + "\""; }
};

// The staged file's data reaches the disk before the file has a name, so
// before it is renamed over the installed binary, and the bin dir's entry
// after: a power cut at any moment leaves the old binary or the whole new one.
TEST_F(FlushOrder, FlushesTheDataBeforeTheRenameAndTheFolderAfterIt) {
  LUMBRA_REQUIRE(strace_unavailable());
  const Trace trace = traced_update();
  const std::size_t open_staged = trace.find(0, {"openat(", folder(), "O_TMPFILE"});
  ASSERT_LT(open_staged, trace.end()) << "the body is never written to an unnamed file in the bin dir";
  const std::size_t flush_data = trace.find(open_staged, {"fsync(" + trace.fd_of(open_staged) + ")", "= 0"});
  const std::size_t named = trace.find(open_staged, {"linkat(", staged_prefix(), "= 0"});
  EXPECT_LT(flush_data, named) << "the data is not flushed before the file is named";
  EXPECT_LT(named, trace.find(open_staged, {"rename", staged_prefix()})) << "not named before the rename";
  expect_rename_then_folder_flush(trace, named);
}

// The same where the bin dir cannot make an unnamed file (this FUSE mount)
// and the body waits in memory: it is written and flushed under a partial
// name, and only then renamed to its staged name.
TEST_F(FlushOrder, FlushesTheDataBeforeTheStagedNameWhereTheBinDirHasNoUnnamedFiles) {
  LUMBRA_REQUIRE(strace_unavailable());
  FaultyFileSystem disk(bin_dir());
  LUMBRA_REQUIRE_FUSE(disk);
  const Trace trace = traced_update();
  EXPECT_EQ(trace.find(0, {"openat(", staged_prefix(), "O_CREAT"}), trace.end())
      << "data written under the staged name";
  const std::string partial = "\"" + (bin_dir() / "mosaic-host.part.").string();
  const std::size_t open_partial = trace.find(0, {"openat(", partial, "O_CREAT"});
  ASSERT_LT(open_partial, trace.end()) << "the body is never written under a partial name";
  const std::size_t flush_data = trace.find(open_partial, {"fsync(" + trace.fd_of(open_partial) + ")", "= 0"});
  // "rename" also matches renameat, which arm64 has in its place.
  const std::size_t named = trace.find(open_partial, {"rename", partial, staged_prefix(), "= 0"});
  ASSERT_LT(named, trace.end()) << "the partial file is never renamed to its staged name";
  EXPECT_LT(flush_data, named) << "the data is not flushed before the file has its staged name";
  expect_rename_then_folder_flush(trace, named + 1);
}

}  // namespace
}  // namespace lumbra::testing
