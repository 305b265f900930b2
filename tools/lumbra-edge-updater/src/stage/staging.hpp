// The firmware body on its way to the staged file next to the installed
// binary. The body is written into a file in the bin dir as it arrives, by a
// writer thread, so memory does not grow with the firmware: an unnamed file
// where the file system can make one, so nothing named appears until the
// body has passed its checks; elsewhere a partial file of its own name,
// which becomes the staged file only once it is whole and flushed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/byte_sink.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "stage/background_writer.hpp"
#include "stage/disk_room.hpp"

namespace lumbra {

class StagingFile : public ByteSink {
 public:
  ~StagingFile() override;
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  StagingFile(StagingFile&&) = delete;
  StagingFile& operator=(StagingFile&&) = delete;

  // A body that cannot fit in the space users have, or whose write has
  // failed, is refused at once: the download ends there instead of reading
  // on until its time limit. A file that could not be made is not a reason
  // to stop: that is reported when the file is named, after the download's
  // own checks.
  [[nodiscard]] bool take(std::string_view bytes) final;
  [[nodiscard]] bool expect_length(std::uint64_t length) final;
  [[nodiscard]] std::string refusal() const final;

  // The error that made this file refuse the body, under "write staging
  // {path}": a download that it stopped failed for this reason.
  [[nodiscard]] Status refused(const std::string& path) const;

  // Makes the body the file at `path`, replacing whatever is there (a link
  // is removed, never followed). The file has mode 0755 and is on stable
  // storage before it has its name. Errors come under "write staging {path}".
  [[nodiscard]] Status place_at(const std::string& path);

 protected:
  // `file` is open for writing at offset 0, or invalid with `open_error`.
  StagingFile(UniqueFd file, int open_error);

  // The staged file is made executable before its data is flushed, so that
  // every version of the installed path that a power cut can leave is a
  // whole binary that its unit can run.
  static constexpr mode_t kStagedMode = 0755;

  // Gives the written and flushed file the name `path`, where nothing is
  // now, and closes it: 0 or the errno value.
  [[nodiscard]] virtual int name_and_close(UniqueFd& file, const std::string& path) = 0;
  // Takes away whatever name the file has before it is placed.
  virtual void drop_name() {}

 private:
  // The power-cut test builds a control copy of the tool without this flush,
  // to show that it finds the broken binaries that would leave; the tool
  // itself always flushes (why an #ifdef: tests/power_cut/CMakeLists.txt).
#ifdef LUMBRA_CONTROL_WITHOUT_STAGED_FLUSH
  static constexpr bool kFlushBeforeNaming = false;
#else
  static constexpr bool kFlushBeforeNaming = true;
#endif

  [[nodiscard]] bool refuse(int errno_value);
  void give_up_file(int errno_value);
  [[nodiscard]] static UpdateError staging_error(const std::string& path, int errno_value);

  UniqueFd file_;
  // Declared after the file, so its thread is stopped before the file closes.
  std::unique_ptr<BackgroundWriter> writer_;
  DiskRoom room_;
  std::uint64_t taken_ = 0;
  int write_error_ = 0;  // the first failure, held until the file is named
  bool refused_ = false;
};

// The staging file for a body to be staged in `bin_dir`; where the bin dir
// cannot make an unnamed file, it is written at `partial_path` until it is
// named. Never fails: a bin dir that cannot take the file is reported when
// the file is named, after the download's own checks.
[[nodiscard]] std::unique_ptr<StagingFile> open_staging_file(const std::string& bin_dir,
                                                             const std::string& partial_path);

}  // namespace lumbra
