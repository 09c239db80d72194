#!/usr/bin/env bash
# build.sh [plain|asan|tsan|fuzz]: configures and builds one flavour into build/<flavour>.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-plain}
# JOBS caps the compile jobs (several builds at once share the memory).
jobs=${JOBS:-$(nproc)}
case "$flavour" in
  plain) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) opts=(-DCMAKE_BUILD_TYPE=Debug -DZELVANE_ASAN=ON) ;;
  tsan) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVANE_TSAN=ON) ;;
  fuzz) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVANE_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
cmake -S . -B "build/$flavour" -G Ninja "${opts[@]}" >/dev/null
# The fuzz flavour builds only the fuzz targets and what they link.
if [ "$flavour" = fuzz ]; then
  cmake --build "build/$flavour" -j "$jobs" --target fuzzers
else
  cmake --build "build/$flavour" -j "$jobs"
fi
