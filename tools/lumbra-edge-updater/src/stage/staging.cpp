#include "stage/staging.hpp"

#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "stage/partial_staging_file.hpp"
#include "stage/unnamed_staging_file.hpp"

namespace lumbra {

StagingFile::StagingFile(UniqueFd file, int open_error) : file_(std::move(file)) {
  if (open_error != 0) {
    write_error_ = open_error;
    file_.reset();
    return;
  }
  try {
    writer_ = std::make_unique<BackgroundWriter>(file_.get());
  } catch (const std::bad_alloc&) {
    give_up_file(ENOMEM);  // its buffers: reported when the file is named
  }
}

StagingFile::~StagingFile() = default;

bool StagingFile::expect_length(std::uint64_t length) {
  if (write_error_ != 0) return !refused_;
  if (const int error = room_.reserve(file_.get(), length); error != 0) return refuse(error);
  return true;
}

bool StagingFile::take(std::string_view bytes) {
  // A file that could not be made takes the rest of the body unwritten, so
  // that a broken download or a body that is no firmware is reported first.
  if (write_error_ != 0) return !refused_;
  taken_ += bytes.size();
  if (const int error = room_.make_room(file_.get(), taken_); error != 0) return refuse(error);
  writer_->append(bytes);
  if (const int error = writer_->error(); error != 0) return refuse(error);
  return true;
}

std::string StagingFile::refusal() const {
  return refused_ ? UpdateError::from_errno(write_error_).message() : std::string();
}

Status StagingFile::refused(const std::string& path) const {
  if (!refused_) return {};
  return staging_error(path, write_error_);
}

bool StagingFile::refuse(int errno_value) {
  give_up_file(errno_value);
  refused_ = true;
  return false;
}

void StagingFile::give_up_file(int errno_value) {
  write_error_ = errno_value;
  writer_.reset();
  // Gives a full disk its space back at once.
  drop_name();
  file_.reset();
}

Status StagingFile::place_at(const std::string& path) {
  // A leftover at the path (a file, or a link that may dangle) goes; the new
  // file is never written through it.
  (void)::unlink(path.c_str());
  if (write_error_ != 0) return staging_error(path, write_error_);
  int error = writer_->finish();
  // The data reaches stable storage before the file has a name: the
  // installed binary is later replaced by renaming this name over it.
  if (error == 0 && kFlushBeforeNaming && ::fsync(file_.get()) != 0) error = errno;
  if (error == 0) error = name_and_close(file_, path);
  if (error != 0) {
    give_up_file(error);
    return staging_error(path, error);
  }
  return {};
}

UpdateError StagingFile::staging_error(const std::string& path, int errno_value) {
  return UpdateError::from_errno(errno_value).with_context("write staging " + path);
}

std::unique_ptr<StagingFile> open_staging_file(const std::string& bin_dir, const std::string& partial_path) {
  auto unnamed = UnnamedStagingFile::open_in(bin_dir);
  if (unnamed) return unnamed;
  return PartialStagingFile::open_at(partial_path);
}

}  // namespace lumbra
