#!/usr/bin/env bash
# The one install step: every Debian package that building, the demo, the
# tests and the benchmarks need, installed where missing. Used by `make deps`
# (and so by `make demo` and `make test`) and by .ci/run.
#
#   bash .ci/deps.sh           install what is missing
#   bash .ci/deps.sh --list    print the package list, one per line
#   bash .ci/deps.sh --missing print only the packages this machine lacks
set -euo pipefail

packages=(
  # the build
  cmake g++ make pkgconf gawk
  libgtest-dev libgmock-dev libbenchmark-dev
  # the fuzz targets: clang with libFuzzer and the sanitizer runtimes
  clang libclang-rt-dev
  # tarnovex-grid: NetCDF, units, pictures
  libnetcdf-dev libudunits2-dev libcairo2-dev libfontconfig-dev fonts-dejavu-core
  # the SPEI files' chunks compressed on several threads and stored by HDF5 itself
  libhdf5-dev libdeflate-dev zlib1g-dev
  # its runners: GNU Parallel, Slurm (with munge), ssh for several machines
  parallel slurm-wlm slurmctld slurmd slurm-client munge openssh-server openssh-client
  # the tests' readers of the results, and the man pages' renderer
  netcdf-bin cdo python3 python3-xarray python3-netcdf4 python3-numpy
  groff-base man-db
  # Parallel's transfers to machines without a shared file system (the ssh test)
  rsync
)

installed() {
  case $1 in
    # the versioned package (libclang-rt-14-dev) provides it
    libclang-rt-dev)
      compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' >/dev/null ;;
    # tarnovex copies the calculator's output with awk: any awk will do
    gawk) command -v awk >/dev/null 2>&1 ;;
    *) dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed' ;;
  esac
}

case ${1:-} in
  --list) printf '%s\n' "${packages[@]}"; exit 0 ;;
  --missing|'') ;;
  *) echo "usage: bash .ci/deps.sh [--list|--missing]" >&2; exit 2 ;;
esac

need=()
for p in "${packages[@]}"; do
  installed "$p" || need+=("$p")
done
if [ "${1:-}" = --missing ]; then
  [ ${#need[@]} -eq 0 ] || printf '%s\n' "${need[@]}"
  exit 0
fi
[ ${#need[@]} -eq 0 ] && exit 0

line="apt-get install -y --no-install-recommends ${need[*]}"
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  as_root=(sudo -n)
else
  echo "tarnovex: missing Debian packages; install them as root with: $line" >&2
  exit 1
fi
echo "Installing the missing Debian packages: ${need[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q >&2
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -q --no-install-recommends "${need[@]}" >&2
