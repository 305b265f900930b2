#!/usr/bin/env bash
# clang-format (no changes allowed), the layering of src/, shellcheck over keelhub's self-update job and
# clang-tidy over the project's sources.
# Usage: scripts/lint.sh <build dir with compile_commands.json>
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mapfile -t sources < <(git ls-files 'tools/*.cpp' 'tools/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp')
clang-format --dry-run --Werror "${sources[@]}"
# Each folder of src/ includes only from the layers beneath it.
python3 scripts/check-layers.py
# keelhub's self-update job and its boot-time recovery run on every device with no one to watch them: every
# finding fails.
shellcheck --shell=bash --severity=style tools/lumbra-edge-updater/src/install/keelhub_job.sh \
  tools/lumbra-edge-updater/src/install/keelhub_trial_recovery.sh
# One clang-tidy per program source (not the tests beside them), as many at once as there are cores; any finding fails.
# With LUMBRA_TIDY_BASE set (the fast loop), only the sources changed since the branch left it, committed or not,
# and those beside a changed header.
program_sources() {
  if [ -z "${LUMBRA_TIDY_BASE:-}" ]; then
    git ls-files 'tools/lumbra-edge-updater/src/*.cpp'
    return
  fi
  git diff --name-only --diff-filter=d "$(git merge-base HEAD "$LUMBRA_TIDY_BASE")" -- \
    'tools/lumbra-edge-updater/src/*.cpp' 'tools/lumbra-edge-updater/src/*.hpp' |
    sed 's/\.hpp$/.cpp/' | sort -u | while read -r source; do [ ! -f "$source" ] || echo "$source"; done
}
program_sources | { grep -v '_test\.cpp$' || true; } |
  xargs -r -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet 2> >(grep -v 'warnings generated' >&2)
