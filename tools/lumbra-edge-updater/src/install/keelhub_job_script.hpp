// keelhub's self-update job: the bash script keelhub_job.sh beside this
// header, built into the tool without its comment and blank lines (see
// keelhub_job.sh for what it does and the arguments it takes).
#pragma once

#include <string_view>

namespace lumbra {

[[nodiscard]] std::string_view keelhub_job_script();

}  // namespace lumbra
