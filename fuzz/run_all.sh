#!/usr/bin/env bash
# Builds the fuzz targets and runs each for SECONDS over a scratch copy of its
# seed corpus (fuzz/corpus/<target>/ stays as committed), one after another
# at low priority. Prints per target: runs, coverage (cov/ft), corpus size
# and whether it found a crash, leak or timeout; the finding is left in the
# scratch folder, whose path is printed.
#   fuzz/run_all.sh SECONDS [TARGET...]
# Environment: AQ_FUZZ_BUILD (default build/fuzz), AQ_FUZZ_SCRATCH (default a
# new folder under /dev/shm, kept), AQ_FUZZ_NO_BUILD=1 to skip the build.
set -euo pipefail

if [[ $# -lt 1 || ! $1 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build=${AQ_FUZZ_BUILD:-$root/build/fuzz}
all=(fat_boot_and_entries_fuzzer exfat_fuzzer ntfs_file_record_fuzzer ntfs_runs_and_lznt1_fuzzer scan_log_fuzzer
     resume_index_fuzzer whole_engine_fuzzer identify_and_measure_fuzzer)
targets=("${@:-${all[@]}}")

if [[ ${AQ_FUZZ_NO_BUILD:-0} != 1 ]]; then
  if [[ ! -f $build/build.ninja ]]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DAQ_FUZZ=ON -DAQ_SANITIZE=ON \
      -DAQ_BUILD_TESTS=OFF -DAQ_BUILD_BENCH=OFF -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
  fi
  nice -n 19 cmake --build "$build" -j2 --target "${targets[@]}" >/dev/null
fi

scratch=${AQ_FUZZ_SCRATCH:-$(mktemp -d /dev/shm/aq-fuzz-run-XXXXXX)}
echo "scratch: $scratch"
# Per-target options: the whole-engine target takes disk images.
options() {
  case $1 in
    whole_engine_fuzzer) echo "-max_len=1048576 -timeout=60" ;;
    exfat_fuzzer) echo "-max_len=1048576 -timeout=30" ;;
    resume_index_fuzzer) echo "-max_len=16384 -timeout=30" ;;
    scan_log_fuzzer) echo "-max_len=65536 -timeout=30" ;;
    *) echo "-timeout=30" ;;
  esac
}

printf '%-30s %10s %8s %8s %8s  %s\n' target runs cov ft corpus result
for t in "${targets[@]}"; do
  dir=$scratch/$t
  mkdir -p "$dir/corpus" "$dir/findings"
  if [[ -d $root/fuzz/corpus/$t ]]; then cp -n "$root"/fuzz/corpus/"$t"/* "$dir/corpus/" 2>/dev/null || true; fi
  # shellcheck disable=SC2046
  set +e
  nice -n 19 "$build/fuzz/$t" "$dir/corpus" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$dir/findings/" $(options "$t") >"$dir/log" 2>&1
  rc=$?
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$dir/log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9]*[a-zA-Z]*\).*/\1/p' <<<"$last")
  found=$(ls "$dir/findings" 2>/dev/null | tr '\n' ' ')
  if [[ $rc -eq 0 && -z $found ]]; then result=clean; else result="FOUND (rc $rc): ${found:-see $dir/log}"; fi
  printf '%-30s %10s %8s %8s %8s  %s\n' "$t" "${runs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$result"
done
