#include "progress/wording.hpp"

#include <gtest/gtest.h>

namespace lumbra {
namespace {

const std::string kEllipsis = "\xE2\x80\xA6";

// Every event, worded both ways: the human line (none for the plan) and the
// JSON event's text.
TEST(Wording, EachEventInBothForms) {
  struct Case {
    ProgressEvent event;
    std::optional<std::string> human_line;
    std::string json;
  };
  const Case cases[] = {
      {progress::Plan{{"mosaic-host", "keelhub"}}, std::nullopt,
       R"j({"message":"Planned 2 binary update(s)","steps":2,"targets":["mosaic-host","keelhub"],"ty":"plan"})j"},
      {progress::TargetStarted{"mosaic-host", 1, 2}, "lumbra-edge-updater: [1/2] updating 'mosaic-host' " + kEllipsis,
       R"j({"binary":"mosaic-host","message":"lumbra-edge-updater: [1/2] updating 'mosaic-host' )j" + kEllipsis +
           R"j(","phase":"start","step":1,"steps":2,"ty":"step"})j"},
      {progress::Downloading{"mosaic-host", "https://m/mosaic-host-latest.firmware"},
       "Downloading https://m/mosaic-host-latest.firmware",
       R"j({"binary":"mosaic-host","message":"Downloading https://m/mosaic-host-latest.firmware","phase":"download","ty":"phase"})j"},
      {progress::Staged{"mosaic-host", 4, "/b/mosaic-host.tmp.7"}, "Staged 4 bytes to /b/mosaic-host.tmp.7",
       R"j({"binary":"mosaic-host","message":"Staged 4 bytes to /b/mosaic-host.tmp.7","phase":"stage","ty":"phase"})j"},
      {progress::StoppingUnit{"lumbra-waygate-daemon", "lumbra-waygate.service"},
       "systemctl stop lumbra-waygate.service",
       R"j({"binary":"lumbra-waygate-daemon","message":"Stopping lumbra-waygate.service","phase":"systemd_stop","ty":"phase"})j"},
      {progress::ReplacingFileOnly{"path-planner"}, "No systemd unit for this binary; replacing file only",
       R"j({"binary":"path-planner","message":"No systemd unit; replacing binary file only","phase":"install","ty":"phase"})j"},
      {progress::Installing{"path-planner", "/b/p.tmp.7", "/b/p"}, "Installing /b/p.tmp.7 -> /b/p",
       R"j({"binary":"path-planner","message":"Install /b/p.tmp.7 -> /b/p","phase":"install","ty":"phase"})j"},
      {progress::StartingUnit{"mosaic-host", "mosaic-host.service"}, "systemctl start mosaic-host.service",
       R"j({"binary":"mosaic-host","message":"Starting mosaic-host.service","phase":"systemd_start","ty":"phase"})j"},
      {progress::SelfUpdateQueued{"keelhub"}, "Queued detached self-update (systemd-run, no script file on disk)",
       R"j({"binary":"keelhub","message":"Queued detached self-update (systemd-run; keelhub will restart shortly)","phase":"self_update_queued","ty":"phase"})j"},
      {progress::TargetDone{"keelhub"}, "lumbra-edge-updater: 'keelhub' updated successfully",
       R"j({"binary":"keelhub","message":"'keelhub' updated successfully","phase":"done_target","ty":"phase"})j"},
      {progress::AllDone{6}, "lumbra-edge-updater: all 6 targets finished successfully",
       R"j({"message":"All 6 targets finished successfully","phase":"all_done","ty":"phase"})j"},
  };
  for (const Case& c : cases) {
    const Wording wording = word(c.event);
    EXPECT_EQ(wording.human_line, c.human_line) << c.json;
    EXPECT_EQ(json_text(wording.json), c.json + "\n");
  }
}

}  // namespace
}  // namespace lumbra
