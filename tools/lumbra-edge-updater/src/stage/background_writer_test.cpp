#include "stage/background_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>

#include "base/unique_fd.hpp"
#include "harness/process.hpp"

namespace lumbra {
namespace {

using testing::read_file;
using testing::TempDir;

constexpr std::size_t kBuffer = BackgroundWriter::kDiskBufferSize;

std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::mt19937 random(seed);
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

bool has_direct_io(int fd) { return (::fcntl(fd, F_GETFL) & O_DIRECT) != 0; }

// A file to write into, and the record of what the writer's write calls saw.
class WriterTest : public ::testing::Test {
 protected:
  UniqueFd open_file() {
    UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    EXPECT_TRUE(fd.valid()) << path_;
    return fd;
  }

  TempDir dir_;
  std::string path_ = (dir_.path() / "staged").string();
  std::atomic<int> calls_{0};
  std::atomic<int> direct_calls_after_refusal_{0};
};

TEST_F(WriterTest, WritesEveryByteInOrderWhateverThePieces) {
  const std::string body = pattern(3 * kBuffer + 12345, 1);
  std::mt19937 random(2);
  for (const std::size_t largest : {std::size_t{1}, std::size_t{4096}, kBuffer + 7, 3 * kBuffer}) {
    SCOPED_TRACE(largest);
    UniqueFd fd = open_file();
    BackgroundWriter writer(fd.get());
    for (std::size_t offset = 0; offset < body.size();) {
      const std::size_t piece = std::min(body.size() - offset, 1 + random() % largest);
      writer.append(std::string_view(body).substr(offset, piece));
      offset += piece;
    }
    ASSERT_EQ(writer.finish(), 0);
    EXPECT_TRUE(read_file(path_) == body);
  }
}

// Some file systems take O_DIRECT when it is set and refuse the write itself;
// the rest of the body then goes through the page cache.
TEST_F(WriterTest, ADirectWriteRefusedWithEinvalFallsBackToThePageCache) {
  UniqueFd fd = open_file();
  bool refused = false;
  BackgroundWriter writer(fd.get(), [&](int file, const void* data, std::size_t size) -> ssize_t {
    if (has_direct_io(file)) {
      if (refused) ++direct_calls_after_refusal_;
      refused = true;
      errno = EINVAL;
      return -1;
    }
    return ::write(file, data, size);
  });
  const std::string body = pattern(4 * kBuffer + 99, 3);
  writer.append(body);
  ASSERT_EQ(writer.finish(), 0);
  EXPECT_TRUE(refused) << "the file system here took no direct write, so nothing was refused";
  EXPECT_EQ(direct_calls_after_refusal_, 0) << "O_DIRECT stays off once refused";
  EXPECT_FALSE(has_direct_io(fd.get()));
  EXPECT_TRUE(read_file(path_) == body);
}

// A short direct write leaves the file offset unaligned for O_DIRECT: the
// rest of that buffer and every later one go through the page cache.
TEST_F(WriterTest, AShortDirectWriteFinishesThroughThePageCache) {
  UniqueFd fd = open_file();
  bool shortened = false;
  BackgroundWriter writer(fd.get(), [&](int file, const void* data, std::size_t size) -> ssize_t {
    if (has_direct_io(file) && !shortened) {
      shortened = true;
      return ::write(file, data, size / 2);
    }
    if (has_direct_io(file)) ++direct_calls_after_refusal_;
    return ::write(file, data, size);
  });
  const std::string body = pattern(3 * kBuffer + 5, 4);
  writer.append(body);
  ASSERT_EQ(writer.finish(), 0);
  EXPECT_TRUE(shortened) << "O_DIRECT was never on, so no direct write fell short";
  EXPECT_EQ(direct_calls_after_refusal_, 0);
  EXPECT_TRUE(read_file(path_) == body);
}

TEST_F(WriterTest, TheFirstFailureIsKeptAndLaterBytesAreDropped) {
  UniqueFd fd = open_file();
  BackgroundWriter writer(fd.get(), [&](int file, const void* data, std::size_t size) -> ssize_t {
    if (++calls_ == 2) {
      errno = ENOSPC;
      return -1;
    }
    if (calls_ > 2) {
      errno = EIO;  // a later write would report another error
      return -1;
    }
    return ::write(file, data, size);
  });
  writer.append(pattern(6 * kBuffer, 5));
  EXPECT_EQ(writer.error(), ENOSPC);
  EXPECT_EQ(writer.finish(), ENOSPC);
  EXPECT_EQ(calls_, 2) << "nothing is written after the first failure";
}

// A download that fails part-way abandons its writer without finish(): the
// thread stops, and what was handed to it is written, not torn.
TEST_F(WriterTest, AnAbandonedWriterStopsAfterTheBufferHandedToIt) {
  UniqueFd fd = open_file();
  const std::string body = pattern(kBuffer + kBuffer / 2, 6);
  {
    BackgroundWriter writer(fd.get());
    writer.append(body);
  }
  EXPECT_TRUE(read_file(path_) == body.substr(0, kBuffer));
}

TEST_F(WriterTest, ABodyWithinOneBufferNeedsNoThread) {
  UniqueFd fd = open_file();
  BackgroundWriter writer(fd.get(), [&](int file, const void* data, std::size_t size) -> ssize_t {
    ++calls_;
    return ::write(file, data, size);
  });
  const std::string body = pattern(kBuffer, 7);
  writer.append(body.substr(0, kBuffer - 1));
  EXPECT_EQ(calls_, 0) << "nothing is written before a buffer is full";
  writer.append(body.substr(kBuffer - 1));
  ASSERT_EQ(writer.finish(), 0);
  EXPECT_TRUE(read_file(path_) == body);
}

}  // namespace
}  // namespace lumbra
