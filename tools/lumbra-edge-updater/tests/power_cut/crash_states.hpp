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
  // While at most this many writes are pending since the last flush, every
  // subset of them is lost in a state of its own...
  std::size_t every_subset_up_to = 8;
  // ...beyond that, each of the last this many older ones is lost alone (0:
  // none)...
  std::size_t single_losses_up_to = 64;
  // ...and at the end of such a window (the writes between two flushes), this
  // many subsets of all its writes are lost, drawn with a fixed seed.
  std::size_t sampled_subsets_per_window = 256;
  // Torn writes (a disk makes no promise beyond its 512-byte sector): each
  // write kept only in its first sectors, at every sector boundary when it has
  // at most this many, else at this many of them, drawn (1) or spread from the
  // first to the last (more); each torn state once as it is and once with an
  // older pending write, drawn, lost too. 0: no torn writes.
  std::size_t torn_lengths_per_write = 0;
};

// How the pending writes of the log were explored.
struct WindowCounts {
  std::size_t windows = 0;                    // runs of writes that a flush (or the log's end) closes
  std::size_t sampled_windows = 0;            // beyond every_subset_up_to: single losses and a sample
  std::size_t largest = 0;                    // the most writes pending at once
  std::size_t superblock_tears_left_out = 0;  // torn lengths that would split ext4's superblock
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
WindowCounts explore_crash_states(const WriteLog& log, const std::string& base_image, const DiskLayout& layout,
                                  const ExplorationBounds& bounds,
                                  const std::function<void(const CrashState&, const std::string& image)>& visit);

// What the guest's mark `write` says ("tool").
std::string mark_label(const LogEntry& write);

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
