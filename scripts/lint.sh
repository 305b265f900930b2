#!/usr/bin/env bash
# clang-format (no changes allowed) and clang-tidy over the project's sources.
# Usage: scripts/lint.sh <build dir with compile_commands.json>
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mapfile -t sources < <(git ls-files 'tools/*.cpp' 'tools/*.hpp')
clang-format --dry-run --Werror "${sources[@]}"
mapfile -t tidy_sources < <(git ls-files 'tools/lumbra-edge-updater/src/*.cpp')
clang-tidy -p "$build" --quiet "${tidy_sources[@]}" 2>&1 | grep -v 'warnings generated' || true
clang-tidy -p "$build" --quiet "${tidy_sources[@]}" >/dev/null 2>&1
