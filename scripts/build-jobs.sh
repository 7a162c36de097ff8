# How many jobs a build of the project's commands runs at once, sourced by
# them (bash): as CMake's own CMAKE_BUILD_PARALLEL_LEVEL says, else one a
# core. A value that is not a number of jobs (not 1 to 9999) is said on
# stderr and the build runs one a core.
#
# build_jobs COMMAND [VARIABLE]: sets BUILD_JOBS to the number and
# BUILD_JOBS_SAID to the words that say it, as the run command says them.
# VARIABLE names a command's own setting that wins over
# CMAKE_BUILD_PARALLEL_LEVEL when it is set (fuzz/run's FUZZ_JOBS).
build_jobs() {
  local command="$1" variable="CMAKE_BUILD_PARALLEL_LEVEL"
  if [ -n "${2:-}" ] && [ -n "${!2:-}" ]; then variable="$2"; fi
  local value="${!variable:-}"
  BUILD_JOBS="$(nproc)"
  BUILD_JOBS_SAID="$BUILD_JOBS jobs at once, one a core (CMAKE_BUILD_PARALLEL_LEVEL sets how many)"
  [ -n "$value" ] || return 0
  if [[ "$value" =~ ^[1-9][0-9]{0,3}$ ]]; then
    BUILD_JOBS="$value"
    BUILD_JOBS_SAID="$BUILD_JOBS jobs at once, as $variable says"
  else
    echo "$command: $variable='$value' is not a number of jobs;" >&2
    echo "  building with one a core" >&2
    BUILD_JOBS_SAID="$BUILD_JOBS jobs at once, one a core"
  fi
}
