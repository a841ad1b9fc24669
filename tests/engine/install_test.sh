#!/usr/bin/env bash
# Installs this build into a fresh prefix, then records a run with the
# consumer project examples/embed built against that prefix twice: as a CMake
# package (find_package(zilk CONFIG)) and through pkg-config (zilk.pc). Each
# run is read back with the installed `zilk runs`.
#   install_test.sh CMAKE BUILD_DIR SOURCE_DIR GENERATOR CXX
set -euo pipefail
cmake=$1 build=$2 src=$3 generator=$4 cxx=$5

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zilk-install-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
fail() { echo "install_test: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "install failed"; }
for f in bin/zilk include/zilk/zilk.h; do
  [ -f "$prefix/$f" ] || fail "$f not installed"
done
[ -x "$prefix/bin/zilk" ] || fail "bin/zilk not executable"
pc=$(find "$prefix" -name zilk.pc)
[ -n "$pc" ] || fail "zilk.pc not installed"
[ -n "$(find "$prefix" -name zilkConfig.cmake)" ] || fail "zilkConfig.cmake not installed"
# Only the public headers: nothing of the internals.
[ "$(cd "$prefix/include" && find . -type f)" = "./zilk/zilk.h" ] || fail "unexpected headers: $(cd "$prefix/include" && find . -type f)"

# The run under $1 recorded by $2, listed by the installed program.
check_run() {
  local logs=$1 what=$2 out
  out=$("$prefix/bin/zilk" runs --log-dir "$logs") || fail "$what: zilk runs failed"
  echo "$out" | grep -q "embed_example" || fail "$what: run not listed: $out"
  echo "$out" | grep -q "completed\|COMPLETED" || fail "$what: run not completed: $out"
  local run_dir
  run_dir=$(find "$logs" -mindepth 1 -maxdepth 1 -type d)
  [ "$(grep -c '"loss"' "$run_dir/metrics.jsonl")" = 120 ] || fail "$what: expected 120 loss rows in $run_dir/metrics.jsonl"
  grep -q '"steps": 122' "$run_dir/summary.json" || fail "$what: $(cat "$run_dir/summary.json")"
}

# As a CMake package. The consumer is configured in a clean environment
# apart from the prefix: no path into this source or build tree.
"$cmake" -S "$src/examples/embed" -B "$tmp/cmake-build" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" >"$tmp/configure.log" 2>&1 ||
  { cat "$tmp/configure.log"; fail "configuring examples/embed failed"; }
"$cmake" --build "$tmp/cmake-build" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; fail "building examples/embed failed"; }
run_dir=$("$tmp/cmake-build/embed_example" "$tmp/logs-cmake" 120)
[ -d "$run_dir" ] || fail "embed_example printed no run directory: $run_dir"
check_run "$tmp/logs-cmake" "CMake package"

# Through pkg-config.
flags=$(PKG_CONFIG_PATH="$(dirname "$pc")" pkg-config --cflags --libs zilk) || fail "pkg-config failed"
"$cxx" -std=c++20 "$src/examples/embed/main.cc" $flags -o "$tmp/embed_pc" || fail "pkg-config build failed: $flags"
"$tmp/embed_pc" "$tmp/logs-pc" 120 >/dev/null
check_run "$tmp/logs-pc" "pkg-config"

# The Python client, found under the prefix, reads the run back through the
# installed program on PATH.
site=$(find "$prefix/lib" -maxdepth 3 -type d -name site-packages)
[ -f "$site/zilk/__init__.py" ] || fail "the Python client is not installed: $(find "$prefix/lib" -name '*.py')"
steps=$(cd "$tmp" && env -u ZILK_BIN PATH="$prefix/bin:/usr/bin:/bin" PYTHONPATH="$site" /usr/bin/python3 -c \
  'import sys, zilk; print(zilk.runs(sys.argv[1])[0].steps)' "$tmp/logs-pc") || fail "the installed Python client failed"
[ "$steps" = 122 ] || fail "the installed Python client read steps $steps"
echo "install_test: ok"
