// The commands a test sends to change the faults and read the tally, one
// line each, each answered with one line that starts "ok" or "error":
//
//   fail OPERATION ERRNO [pass=N] [bytes=N] [path=GLOB]
//       adds a fault (ERRNO as a number or a name such as EIO); path= takes
//       the rest of the line
//   clear     removes every fault
//   counts    "ok" and then "name:calls:failed" for every operation
//   zero      sets every count back to 0
#pragma once

#include <string>
#include <string_view>

#include "fault_table.hpp"

namespace faultfs {

std::string answer_command(FaultTable& faults, std::string_view line);

}  // namespace faultfs
