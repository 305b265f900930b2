// The firmware body on its way to the staged file next to the installed
// binary. Where the file system can make an unnamed file, the body is written
// into one in the bin dir as it arrives, so memory does not grow with the
// firmware and nothing named appears until the body has passed its checks.
// Elsewhere the body is held in memory and written when the file is named.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/byte_sink.hpp"
#include "base/error.hpp"

namespace lumbra {

class StagingFile : public ByteSink {
 public:
  // Makes the body the file at `path`, replacing whatever is there (a link is
  // removed, never followed). The file has mode 0755 and is on stable storage
  // before it has its name. Errors come under "write staging {path}".
  [[nodiscard]] Status place_at(const std::string& path);

 protected:
  // The staged file is made executable before its data is flushed, so that
  // every version of the installed path that a power cut can leave is a
  // whole binary that its unit can run.
  static constexpr mode_t kStagedMode = 0755;

  // The power-cut test builds a control copy of the tool without this flush,
  // to show that it finds the broken binaries that would leave; the tool
  // itself always flushes.
#ifdef LUMBRA_CONTROL_WITHOUT_STAGED_FLUSH
  static constexpr bool kFlushBeforeNaming = false;
#else
  static constexpr bool kFlushBeforeNaming = true;
#endif

  // Gives the body the name `path`, where nothing is now.
  [[nodiscard]] virtual Status name_at(const std::string& path) = 0;

  [[nodiscard]] static UpdateError staging_error(const std::string& path, int errno_value);
};

// The staging file for a body to be staged in `bin_dir`. Never fails: a bin
// dir that cannot take the file is reported when the file is named, after
// the download's own checks.
[[nodiscard]] std::unique_ptr<StagingFile> open_staging_file(const std::string& bin_dir);

}  // namespace lumbra
