// The writer's hand-over between the download's thread and its own, shaken:
// many bodies in random pieces, through write calls that at random fall
// short, are interrupted, refuse O_DIRECT, dawdle or fail, some writers
// abandoned part-way, several writers at once. Each file must hold exactly
// what the writer promises. scripts/ci/thread-sanitizer.sh runs this under
// ThreadSanitizer, where any data race in the hand-over fails it; there it
// also runs with --gtest_shuffle --gtest_repeat, which gives each repetition
// another seed (gtest prints it; --gtest_random_seed=N repeats one).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "harness/process.hpp"
#include "stage/background_writer.hpp"

namespace lumbra {
namespace {

constexpr std::size_t kBuffer = BackgroundWriter::kDiskBufferSize;
constexpr int kWorkers = 3;
constexpr int kWritersPerWorker = 24;

// How one writer's life goes.
enum class Ending { finished, abandoned, failing };

struct Plan {
  std::string body;
  std::size_t largest_piece = 0;
  Ending ending = Ending::finished;
  std::size_t abandon_after = 0;  // bytes appended before an abandoned writer goes
  int failing_call = 0;           // the write call that fails with ENOSPC
};

std::size_t body_size(std::mt19937_64& random) {
  const std::size_t edges[] = {0, 1, kBuffer - 1, kBuffer, kBuffer + 1, 2 * kBuffer, 3 * kBuffer - 4096};
  if (random() % 2 == 0) return edges[random() % std::size(edges)];
  return random() % (4 * kBuffer);
}

Plan make_plan(std::mt19937_64& random) {
  Plan plan;
  plan.body.resize(body_size(random));
  for (char& byte : plan.body) byte = static_cast<char>(random());
  const std::size_t pieces[] = {7, 4096, 65536 + 3, kBuffer + 5, 3 * kBuffer};
  plan.largest_piece = pieces[random() % std::size(pieces)];
  plan.ending = static_cast<Ending>(random() % 3);
  plan.abandon_after = plan.body.empty() ? 0 : random() % (plan.body.size() + 1);
  plan.failing_call = 1 + static_cast<int>(random() % 6);
  return plan;
}

bool has_direct_io(int fd) { return (::fcntl(fd, F_GETFL) & O_DIRECT) != 0; }

// A write(2) that misbehaves at random, as file systems and signals make it.
// It runs on the writer's thread, and for the tail on the caller's once the
// thread has stopped: the two never overlap, which is the writer's promise.
class UnreliableWrite {
 public:
  UnreliableWrite(std::uint64_t seed, int failing_call) : random_(seed), failing_call_(failing_call) {}

  ssize_t operator()(int fd, const void* data, std::size_t size) {
    ++calls_;
    if (failing_call_ != 0 && calls_ >= failing_call_) {
      errno = ENOSPC;
      return -1;
    }
    switch (random_() % 8) {
      case 0: errno = EINTR; return -1;
      case 1:
        if (has_direct_io(fd)) {
          errno = EINVAL;  // the file system wants another alignment
          return -1;
        }
        break;
      case 2: size = 1 + random_() % size; break;  // short
      case 3: std::this_thread::sleep_for(std::chrono::microseconds(random_() % 2000)); break;
      default: break;
    }
    return ::write(fd, data, size);
  }

 private:
  std::mt19937_64 random_;
  int failing_call_;
  int calls_ = 0;
};

// Appends the body in random pieces, stopping after `limit` bytes.
void append_in_pieces(BackgroundWriter& writer, const Plan& plan, std::size_t limit, std::mt19937_64& random) {
  for (std::size_t offset = 0; offset < limit;) {
    const std::size_t piece = std::min(limit - offset, 1 + random() % plan.largest_piece);
    writer.append(std::string_view(plan.body).substr(offset, piece));
    offset += piece;
    if (random() % 16 == 0) std::this_thread::yield();
  }
}

// Runs one writer to its planned end; empty when the file holds what it
// should, else what went wrong.
std::string run_one(const Plan& plan, const std::string& path, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return "cannot open " + path;
  const int failing_call = plan.ending == Ending::failing ? plan.failing_call : 0;
  std::string expected = plan.body;
  int error = 0;
  {
    BackgroundWriter writer(fd.get(), UnreliableWrite(random(), failing_call));
    if (plan.ending == Ending::abandoned) {
      append_in_pieces(writer, plan, plan.abandon_after, random);
      // Every buffer handed over is written whole; the one being filled is not.
      expected.resize(plan.abandon_after / kBuffer * kBuffer);
    } else {
      append_in_pieces(writer, plan, plan.body.size(), random);
      error = writer.finish();
    }
  }
  const std::string written = testing::read_file(path);
  // A failing writer may not get as far as its failing call; when it does,
  // whatever reached the file before is the body's start.
  if (plan.ending == Ending::failing && error == ENOSPC) {
    if (written.size() > plan.body.size() || plan.body.compare(0, written.size(), written) != 0) {
      return "a failed writer left " + std::to_string(written.size()) + " bytes that are not the body's start";
    }
    return {};
  }
  if (error != 0) return "finish failed with errno " + std::to_string(error);
  if (written != expected) {
    return "the file holds " + std::to_string(written.size()) + " bytes, not the " + std::to_string(expected.size()) +
           " expected";
  }
  return {};
}

const char* ending_name(Ending ending) {
  switch (ending) {
    case Ending::finished: return "finished";
    case Ending::abandoned: return "abandoned";
    case Ending::failing: return "failing";
  }
  return "?";
}

// One worker's writers, one after the other; the failures, described.
std::vector<std::string> run_worker(int worker, std::uint64_t seed, const std::string& dir) {
  std::mt19937_64 random(seed);
  std::vector<std::string> failures;
  for (int round = 0; round < kWritersPerWorker; ++round) {
    const Plan plan = make_plan(random);
    const std::string path = dir + "/worker" + std::to_string(worker) + "-" + std::to_string(round);
    const std::string problem = run_one(plan, path, random());
    if (!problem.empty()) {
      failures.push_back("worker " + std::to_string(worker) + ", writer " + std::to_string(round) + " (" +
                         ending_name(plan.ending) + ", " + std::to_string(plan.body.size()) + " bytes, pieces up to " +
                         std::to_string(plan.largest_piece) + "): " + problem);
    }
  }
  return failures;
}

TEST(WriterStress, EveryWriterLeavesWhatItPromisesWhateverTheWritesAndPieces) {
  const testing::TempDir dir;
  const auto seed =
      static_cast<std::uint64_t>(static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed()));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::vector<std::vector<std::string>> failures(kWorkers);
  std::vector<std::thread> workers;
  for (int worker = 0; worker < kWorkers; ++worker) {
    workers.emplace_back([&, worker] {
      failures[static_cast<std::size_t>(worker)] =
          run_worker(worker, seed * kWorkers + static_cast<std::uint64_t>(worker), dir.path().string());
    });
  }
  for (std::thread& worker : workers) worker.join();
  for (const auto& of_worker : failures) {
    for (const std::string& failure : of_worker) ADD_FAILURE() << failure;
  }
}

}  // namespace
}  // namespace lumbra
