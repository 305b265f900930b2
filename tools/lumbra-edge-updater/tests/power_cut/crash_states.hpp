// The disks a power cut can leave, rebuilt from a write log: the disk as it
// was before the guest wrote (the base image), with the writes the disk had
// received when the power went.
//
// A disk with a volatile write cache keeps, after a cut, every write that was
// followed by a completed flush, and of the writes since the last flush any
// subset: it may have written them out in any order. Every prefix of the log
// is one such state (the cut comes right after a write). The others, where
// writes since the last flush are missing, grow as 2^n, so they are explored
// within bounds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "power_cut/write_log.hpp"

namespace lumbra::testing {

struct ExplorationBounds {
  // With at most this many writes since the last flush, every subset of them
  // is a state of its own...
  std::size_t every_subset_up_to = 5;
  // ...beyond that, each of the last this many is left out alone (0: none).
  std::size_t single_losses_up_to = 64;
  // The newest write kept only in part (a disk makes no promise beyond its
  // sector): its first 4 KiB block, its first half, all but its last block.
  bool torn_writes = false;
};

// Where the disk ends for the file system: the guest writes marks past it,
// one sector each, "lumbra-power-cut-mark {label}": they name what the
// guest was doing, and are no part of any state.
struct DiskLayout {
  std::uint64_t file_system_bytes = 0;
};

struct CrashState {
  std::size_t sent = 0;                     // entries [0, sent) had been sent when the power went
  std::vector<std::size_t> lost;            // writes since the last flush the disk had not kept
  std::optional<std::uint64_t> torn_bytes;  // the last write sent, kept only in its first bytes
  std::size_t writes_in_flight = 0;         // writes since the last flush, the last one sent included
  std::string step;                         // the guest's last mark before the cut
  [[nodiscard]] bool in_order() const { return lost.empty() && !torn_bytes; }
  // "after entry 41 (tool; 3 writes since the last flush, entry 39 lost)"
  [[nodiscard]] std::string describe() const;
};

// Calls `visit` with every state within `bounds`, in log order, and the file
// system's bytes for it: the first state is the base image itself.
void explore_crash_states(const WriteLog& log, const std::string& base_image, const DiskLayout& layout,
                          const ExplorationBounds& bounds,
                          const std::function<void(const CrashState&, const std::string& image)>& visit);

// The disk the whole log leaves: every write in order.
std::string replay_all(const WriteLog& log, const std::string& base_image, const DiskLayout& layout);

// A digest that tells states apart: SHA-256 of every byte that some write of
// the log reaches (the rest is the base image in every state).
class StateDigest {
 public:
  StateDigest(const WriteLog& log, const DiskLayout& layout);
  [[nodiscard]] std::string of(const std::string& image) const;

 private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;  // [first, end) bytes, merged
};

}  // namespace lumbra::testing
