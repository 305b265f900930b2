#include "power_cut/crash_states.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string_view>

namespace lumbra::testing {
namespace {

constexpr std::string_view kMarkPrefix = "lumbra-power-cut-mark ";

class StateBuilder {
 public:
  StateBuilder(const WriteLog& log, const DiskLayout& layout) : log_(log), layout_(layout) {}

  [[nodiscard]] bool is_mark(const LogEntry& write) const {
    const std::uint64_t first = write.first_byte(log_.sector_size());
    const std::uint64_t end = write.end_byte(log_.sector_size());
    if (first < layout_.file_system_bytes && end > layout_.file_system_bytes) {
      throw std::runtime_error("entry " + std::to_string(write.index) + " crosses the end of the file system");
    }
    return first >= layout_.file_system_bytes;
  }

  // Writes the first `bytes` of `write` (all of it by default) into `image`.
  void apply(std::string& image, const LogEntry& write, std::uint64_t bytes = UINT64_MAX) const {
    const std::string_view data = write.data.substr(0, std::min<std::uint64_t>(bytes, write.data.size()));
    image.replace(write.first_byte(log_.sector_size()), data.size(), data);
  }

 private:
  const WriteLog& log_;
  const DiskLayout& layout_;
};

constexpr std::uint64_t kTornSector = 512;
// ext4's primary superblock, one 1 KiB record in two sectors. ext4 rewrites
// it at every mount and unmount and needs it whole: torn, e2fsck finds no file
// system to preen. That is the file system's own bargain with its disk, not
// the update's, so a tear inside it is left out (and counted).
constexpr std::uint64_t kSuperblockFirst = 1024;
constexpr std::uint64_t kSuperblockEnd = 2048;
// The sample drawn in each window, and the torn writes, are the same in
// every run of the same log.
constexpr std::uint64_t kSeed = 0x6c756d627261;

// Which of the `count` writes in flight, by their place among them, a state
// loses: none; then every set of the older ones while there are few; else
// each of the last few older ones alone. The newest always stays, or the
// state would be one that an earlier cut already gives.
std::vector<std::vector<std::size_t>> lost_sets(std::size_t count, const ExplorationBounds& bounds) {
  std::vector<std::vector<std::size_t>> sets = {{}};
  const std::size_t older = count - 1;
  if (count <= bounds.every_subset_up_to) {
    for (std::size_t mask = 1; mask < (std::size_t{1} << older); ++mask) {
      std::vector<std::size_t> set;
      for (std::size_t i = 0; i < older; ++i) {
        if ((mask >> i) & 1U) set.push_back(i);
      }
      sets.push_back(std::move(set));
    }
    return sets;
  }
  const std::size_t first = older > bounds.single_losses_up_to ? older - bounds.single_losses_up_to : 0;
  for (std::size_t i = first; i < older; ++i) sets.push_back({i});
  return sets;
}

// `wanted` distinct subsets of `count` writes, each write lost with even odds
// (none, all but one and single losses left out: other states give them).
std::vector<std::vector<std::size_t>> sampled_sets(std::size_t count, std::size_t wanted, std::mt19937_64& random) {
  std::set<std::vector<std::size_t>> drawn;
  // Past a few hundred draws per wanted set the window has no more to give.
  for (std::size_t attempt = 0; drawn.size() < wanted && attempt < 100 * wanted; ++attempt) {
    std::vector<std::size_t> set;
    for (std::size_t i = 0; i < count; ++i) {
      if ((random() & 1U) != 0) set.push_back(i);
    }
    if (set.size() >= 2 && set.size() < count) drawn.insert(std::move(set));
  }
  return {drawn.begin(), drawn.end()};
}

// The lengths, in whole sectors, at which a write of `bytes` is cut.
std::vector<std::uint64_t> torn_lengths(std::uint64_t bytes, std::size_t per_write, std::mt19937_64& random) {
  std::vector<std::uint64_t> lengths;
  const std::uint64_t sectors = bytes / kTornSector;
  if (per_write == 0 || sectors < 2) return lengths;
  const std::uint64_t boundaries = sectors - 1;  // 1 .. sectors - 1 sectors kept
  if (boundaries <= per_write) {
    for (std::uint64_t kept = 1; kept <= boundaries; ++kept) lengths.push_back(kept * kTornSector);
  } else if (per_write == 1) {
    lengths.push_back((1 + random() % boundaries) * kTornSector);
  } else {
    for (std::uint64_t i = 0; i < per_write; ++i) {
      const std::uint64_t kept = 1 + i * (boundaries - 1) / (per_write - 1);
      if (lengths.empty() || lengths.back() != kept * kTornSector) lengths.push_back(kept * kTornSector);
    }
  }
  return lengths;
}

// For each write, whether it closes its window, and how many writes that
// window holds: the sample of a window is drawn at its last write.
std::vector<std::size_t> window_sizes_at_their_ends(const WriteLog& log, const StateBuilder& builder) {
  std::vector<std::size_t> closing(log.entries().size(), 0);
  std::size_t pending = 0;
  std::optional<std::size_t> last;
  for (const LogEntry& entry : log.entries()) {
    if (entry.kind == LogEntry::Kind::flush) {
      if (last) closing[*last] = pending;
      pending = 0;
      last.reset();
    } else if (!builder.is_mark(entry)) {
      ++pending;
      last = entry.index;
    }
  }
  if (last) closing[*last] = pending;
  return closing;
}

}  // namespace

std::string mark_label(const LogEntry& mark) {
  std::string_view text = mark.data;
  if (!text.starts_with(kMarkPrefix)) return "an unknown write past the file system";
  text.remove_prefix(kMarkPrefix.size());
  return std::string(text.substr(0, text.find_first_of(std::string_view("\n\0", 2))));
}

std::string CrashState::describe() const {
  std::string text = sent == 0 ? "before any write" : "after entry " + std::to_string(sent - 1);
  text += " (" + step;
  if (writes_in_flight > 0) {
    text += "; " + std::to_string(writes_in_flight) + " write" + (writes_in_flight == 1 ? "" : "s") +
            " since the last flush";
  }
  if (!lost.empty()) {
    text += lost.size() == 1 ? ", entry " : ", entries ";
    for (std::size_t i = 0; i < lost.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(lost[i]);
    text += " lost";
  }
  if (torn_bytes) {
    text += ", entry " + std::to_string(sent - 1) + " kept only in its first " + std::to_string(*torn_bytes) + " bytes";
  }
  return text + ")";
}

WindowCounts explore_crash_states(const WriteLog& log, const std::string& base_image, const DiskLayout& layout,
                                  const ExplorationBounds& bounds,
                                  const std::function<void(const CrashState&, const std::string& image)>& visit) {
  if (base_image.size() != layout.file_system_bytes) {
    throw std::runtime_error("the base image holds " + std::to_string(base_image.size()) + " bytes, the file system " +
                             std::to_string(layout.file_system_bytes));
  }
  const StateBuilder builder(log, layout);
  const std::vector<std::size_t> closing = window_sizes_at_their_ends(log, builder);
  std::mt19937_64 random(kSeed);
  WindowCounts counts;
  std::string durable = base_image;  // every write followed by a flush
  std::vector<const LogEntry*> in_flight;
  std::string step = "before the first mark";
  CrashState untouched;
  untouched.step = step;
  visit(untouched, durable);

  std::string image;
  // The state after `entry` with the writes in flight at `lost` (by their
  // place) left out, and `entry` kept only in its first `torn` bytes.
  const auto visit_state = [&](const LogEntry& entry, const std::vector<std::size_t>& lost,
                               std::optional<std::uint64_t> torn) {
    CrashState state;
    state.sent = entry.index + 1;
    state.writes_in_flight = in_flight.size();
    state.step = step;
    state.torn_bytes = torn;
    image = durable;
    for (std::size_t i = 0; i < in_flight.size(); ++i) {
      if (std::find(lost.begin(), lost.end(), i) != lost.end()) {
        state.lost.push_back(in_flight[i]->index);
      } else {
        builder.apply(image, *in_flight[i], in_flight[i] == &entry && torn ? *torn : UINT64_MAX);
      }
    }
    visit(state, image);
  };
  for (const LogEntry& entry : log.entries()) {
    if (entry.kind == LogEntry::Kind::flush) {
      for (const LogEntry* write : in_flight) builder.apply(durable, *write);
      in_flight.clear();
      continue;
    }
    if (builder.is_mark(entry)) {
      step = mark_label(entry);
      continue;
    }
    in_flight.push_back(&entry);
    for (const auto& lost : lost_sets(in_flight.size(), bounds)) visit_state(entry, lost, std::nullopt);
    if (const std::size_t window = closing[entry.index]; window > 0) {
      ++counts.windows;
      counts.largest = std::max(counts.largest, window);
      if (window > bounds.every_subset_up_to) {
        ++counts.sampled_windows;
        for (const auto& lost : sampled_sets(window, bounds.sampled_subsets_per_window, random)) {
          visit_state(entry, lost, std::nullopt);
        }
      }
    }
    for (const std::uint64_t kept : torn_lengths(entry.data.size(), bounds.torn_lengths_per_write, random)) {
      const std::uint64_t torn_at = entry.first_byte(log.sector_size()) + kept;
      if (torn_at > kSuperblockFirst && torn_at < kSuperblockEnd) {
        ++counts.superblock_tears_left_out;
        continue;
      }
      visit_state(entry, {}, kept);
      if (in_flight.size() > 1) visit_state(entry, {random() % (in_flight.size() - 1)}, kept);
    }
  }
  return counts;
}

std::string replay_all(const WriteLog& log, const std::string& base_image, const DiskLayout& layout) {
  const StateBuilder builder(log, layout);
  std::string image = base_image;
  for (const LogEntry& entry : log.entries()) {
    if (entry.kind == LogEntry::Kind::write && !builder.is_mark(entry)) builder.apply(image, entry);
  }
  return image;
}

StateDigest::StateDigest(const WriteLog& log, const DiskLayout& layout) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const LogEntry& entry : log.entries()) {
    const std::uint64_t first = entry.first_byte(log.sector_size());
    if (entry.kind == LogEntry::Kind::write && first < layout.file_system_bytes) {
      ranges.emplace_back(first, std::min(entry.end_byte(log.sector_size()), layout.file_system_bytes));
    }
  }
  std::sort(ranges.begin(), ranges.end());
  for (const auto& range : ranges) {
    if (!ranges_.empty() && range.first <= ranges_.back().second) {
      ranges_.back().second = std::max(ranges_.back().second, range.second);
    } else {
      ranges_.push_back(range);
    }
  }
}

std::string StateDigest::of(const std::string& image) const {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
  for (const auto& [first, end] : ranges_) {
    ok = ok && EVP_DigestUpdate(context.get(), image.data() + first, end - first) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(context.get(), digest, &length) == 1;
  if (!ok) throw std::runtime_error("SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace lumbra::testing
