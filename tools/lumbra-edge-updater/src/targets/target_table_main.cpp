// lumbra-target-table: prints the table of the supported targets (see
// target_table.hpp), so that scripts take the targets from the tool's own
// source. Built beside the tool for the demo and the bench; never installed.
#include <unistd.h>

#include "base/fd_io.hpp"
#include "targets/target_table.hpp"

int main(int argc, char** /*argv*/) {
  if (argc != 1) {
    (void)lumbra::write_all(STDERR_FILENO, "usage: lumbra-target-table\n");
    return 2;
  }
  return lumbra::write_all(STDOUT_FILENO, lumbra::target_table_text()) == 0 ? 0 : 1;
}
