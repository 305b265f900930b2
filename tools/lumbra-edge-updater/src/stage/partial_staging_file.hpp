// The body written into a partial file of its own name in the bin dir as it
// arrives, for file systems that cannot make an unnamed file, and renamed to
// its staged name once it is whole and flushed.
#pragma once

#include <memory>
#include <string>

#include "base/unique_fd.hpp"
#include "stage/staging.hpp"

namespace lumbra {

class PartialStagingFile final : public StagingFile {
 public:
  // Creates the partial file at `partial_path` ("{name}.part.{suffix}").
  // A failure to create it is held and reported when the file is named.
  [[nodiscard]] static std::unique_ptr<PartialStagingFile> open_at(const std::string& partial_path);

  // A body that was not placed takes its partial file with it.
  ~PartialStagingFile() override;
  PartialStagingFile(const PartialStagingFile&) = delete;
  PartialStagingFile& operator=(const PartialStagingFile&) = delete;
  PartialStagingFile(PartialStagingFile&&) = delete;
  PartialStagingFile& operator=(PartialStagingFile&&) = delete;

 private:
  PartialStagingFile(std::string partial_path, UniqueFd file, int open_error);
  [[nodiscard]] int name_and_close(UniqueFd& file, const std::string& path) override;
  void drop_name() override;

  std::string partial_path_;
  bool has_partial_name_;
};

}  // namespace lumbra
