#include "targets/target_selection.hpp"

#include <gtest/gtest.h>

namespace lumbra {
namespace {

using Names = std::vector<std::string>;

const std::string kAllowed =
    "Allowed: keelhub, lumbra-finder, lumbra-waygate-daemon, mosaic-host, mosaic-warmer, path-planner";
const std::string kNoBinaries = "No binaries to update (use --all or --binary <name>)";

TEST(SelectTargets, AllIsTheTableWithKeelhubLast) {
  const auto targets = select_targets(true, {});
  ASSERT_TRUE(targets);
  EXPECT_EQ(*targets, (Names{"lumbra-finder", "lumbra-waygate-daemon", "mosaic-host", "mosaic-warmer", "path-planner",
                             "keelhub"}));
}

TEST(SelectTargets, SplitsTrimsDeduplicatesAndMovesKeelhubLast) {
  const std::pair<Names, Names> cases[] = {
      {{"mosaic-host,keelhub", "lumbra-finder"}, {"mosaic-host", "lumbra-finder", "keelhub"}},
      {{" mosaic-host , ,path-planner,"}, {"mosaic-host", "path-planner"}},
      {{"path-planner", "mosaic-host,path-planner"}, {"path-planner", "mosaic-host"}},
      {{"keelhub,keelhub"}, {"keelhub"}},
      {{"", ",keelhub,", "mosaic-warmer"}, {"mosaic-warmer", "keelhub"}},
      // Unicode white space: ideographic space, no-break space, next line, tab.
      {{"\xE3\x80\x80mosaic-host\xC2\xA0\t,\xC2\x85lumbra-finder"}, {"mosaic-host", "lumbra-finder"}},
  };
  for (const auto& [binary, expected] : cases) {
    const auto targets = select_targets(false, binary);
    ASSERT_TRUE(targets) << targets.error().report();
    EXPECT_EQ(*targets, expected);
  }
}

TEST(SelectTargets, RejectsEmptyAndUnsupportedSelections) {
  const std::pair<Names, std::string> cases[] = {
      {{}, kNoBinaries},
      {{""}, kNoBinaries},
      {{",", " , \t", "\xE2\x80\xA8"}, kNoBinaries},
      {{"Mosaic-Host"}, "Unsupported binary 'Mosaic-Host'. " + kAllowed},
      // The first bad name is reported, and nothing before it counts.
      {{"mosaic-host,bogus,other"}, "Unsupported binary 'bogus'. " + kAllowed},
      {{"keelhub", " mosaic host "}, "Unsupported binary 'mosaic host'. " + kAllowed},
      // A zero-width space is not white space.
      {{"keelhub\xE2\x80\x8B"}, "Unsupported binary 'keelhub\xE2\x80\x8B'. " + kAllowed},
  };
  for (const auto& [binary, message] : cases) {
    const auto targets = select_targets(false, binary);
    ASSERT_FALSE(targets) << message;
    EXPECT_EQ(targets.error().message(), message);
    EXPECT_TRUE(targets.error().causes().empty());
  }
}

}  // namespace
}  // namespace lumbra
