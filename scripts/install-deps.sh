#!/usr/bin/env bash
# Installs the Debian packages a target needs, in one apt-get call, and only
# when something is missing: silent and quick on a machine that has them all.
#   scripts/install-deps.sh build   compilers (clang and its fuzzing runtime too,
#                                   for the fuzz targets), libraries, test tools
#   scripts/install-deps.sh bench   the above plus the tools benchmarks compare against
set -euo pipefail

build_pkgs=(
  cmake ninja-build g++ pkg-config make
  libboost1.81-dev libnghttp2-dev libssl-dev
  libsimdjson-dev libmsgpuck-dev libcli11-dev
  libgtest-dev libbenchmark-dev
  tmux python3 python3-msgpack python3-pytest python3-pandas python3-numpy
  curl openssl python3-websockets python3-h2 iproute2 chromium fonts-liberation prometheus nginx-light
  clang-14 libclang-rt-14-dev
  sshfs fuse3 openssh-server openssh-client
  slurm-wlm munge
)
bench_pkgs=(jq nghttp2-client wrk)

pkgs=("${build_pkgs[@]}")
case "${1:-build}" in
  bench) pkgs+=("${bench_pkgs[@]}") ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq >/dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
