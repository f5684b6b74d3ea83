#!/usr/bin/env bash
# The install step runs before anything is built, names every Debian package
# the build, the demo and the tests use, and says what to run where it cannot
# install.
set -uo pipefail
src=${TARNOVEX_SOURCE_DIR:?}
deps=$src/.ci/deps.sh
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

mapfile -t listed < <(bash "$deps" --list)
in_list() { local p; for p in "${listed[@]}"; do [ "$p" = "$1" ] && return 0; done; return 1; }

# 1. make demo, make test and CI run the install step before CMake.
for target in demo test; do
  plan=$(cd "$src" && make -n --no-print-directory "$target" 2>/dev/null)
  deps_line=$(grep -n 'deps\.sh' <<<"$plan" | head -1 | cut -d: -f1)
  cmake_line=$(grep -n '^cmake\|[^-]cmake ' <<<"$plan" | head -1 | cut -d: -f1)
  if [ -z "$deps_line" ]; then fail "make $target does not run .ci/deps.sh"
  elif [ -n "$cmake_line" ] && [ "$deps_line" -gt "$cmake_line" ]; then
    fail "make $target runs cmake (line $cmake_line) before .ci/deps.sh (line $deps_line)"
  fi
done
ci_deps=$(grep -n 'deps\.sh' "$src/.ci/run" | head -1 | cut -d: -f1)
ci_test=$(grep -n '^make test' "$src/.ci/run" | head -1 | cut -d: -f1)
[ -n "$ci_deps" ] && [ -n "$ci_test" ] && [ "$ci_deps" -lt "$ci_test" ] ||
  fail ".ci/run does not run .ci/deps.sh before make test"

# The package list that .ci/run names for its readers is the install step's.
named=$(sed -n '/^# installs, where missing/,/^bash/p' "$src/.ci/run" | grep '^#  ' | tr -s ' #' '\n\n' | grep -v '^$')
[ "$named" = "$(printf '%s\n' "${listed[@]}")" ] ||
  fail ".ci/run names other packages than .ci/deps.sh installs"

# 2. Every package that owns a file the build, demo or tests use is listed.
owner() {  # the package that installed a file, through /usr-merged paths too
  local f=$1 p
  for cand in "$f" "$(readlink -f "$f")" "${f#/usr}" "/usr$f"; do
    p=$(dpkg -S "$cand" 2>/dev/null | grep -v '^diversion ' | head -1 | cut -d: -f1) && [ -n "$p" ] && {
      echo "$p"; return 0; }
  done
  return 1
}
need_file() {  # $1 what for, $2 a file on this machine
  local pkg
  if ! pkg=$(owner "$2"); then fail "$1: no package owns $2"; return; fi
  case $pkg in libclang-rt-*-dev) pkg=libclang-rt-dev ;; esac
  in_list "$pkg" || fail "$1 comes from $pkg, which .ci/deps.sh does not install"
}
for mod in netcdf cairo fontconfig; do
  pc=$(pkg-config --variable=pcfiledir "$mod" 2>/dev/null)/$mod.pc
  need_file "pkg-config module $mod" "$pc"
done
need_file "UDUNITS-2 header" "$(ls /usr/include/udunits2/udunits2.h /usr/include/udunits2.h 2>/dev/null | head -1)"
need_file "GoogleTest" /usr/include/gtest/gtest.h
need_file "Google Benchmark" /usr/include/benchmark/benchmark.h
need_file "libFuzzer" "$(compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' | head -1)"
need_file "the DejaVu fonts" "$(fc-match -f '%{file}' 'DejaVu Sans' 2>/dev/null)"
for tool in cmake g++ make clang++ cdo ncgen ncdump parallel sbatch slurmctld slurmd munged \
            sshd ssh man groff pkg-config; do
  path=$(PATH=$PATH:/usr/sbin:/sbin command -v "$tool") || { fail "$tool is not installed"; continue; }
  need_file "the command $tool" "$path"
done
for mod in numpy netCDF4 xarray; do
  file=$(/usr/bin/python3 -c "import $mod; print($mod.__file__)" 2>/dev/null) ||
    { fail "python3 module $mod is not installed"; continue; }
  need_file "python3 module $mod" "$file"
done

# 3. Without root and without sudo: one message with the exact line, exit 1.
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
mkdir "$fake/bin"
for t in bash grep env cat; do ln -s "$(command -v $t)" "$fake/bin/$t"; done
printf '#!/bin/sh\necho 1000\n' >"$fake/bin/id"
printf '#!/bin/sh\nexit 1\n' >"$fake/bin/dpkg-query"   # nothing installed
printf '#!/bin/sh\necho "apt-get $*" >>"%s/log"\n' "$fake" >"$fake/bin/apt-get"
chmod +x "$fake/bin/"*
err=$(PATH=$fake/bin bash "$deps" 2>&1 >/dev/null); status=$?
[ "$status" -eq 1 ] || fail "without root or sudo: exit status $status, not 1"
[ "$(wc -l <<<"$err")" -eq 1 ] || fail "without root or sudo: more than one line: $err"
grep -q 'apt-get install -y --no-install-recommends' <<<"$err" ||
  fail "without root or sudo, the message does not give the apt-get line: $err"
for p in "${listed[@]}"; do
  case $p in libclang-rt-dev) continue ;; esac   # found by its files, which this machine has
  grep -qw -- "$p" <<<"$err" || fail "the apt-get line does not name $p"
done
[ ! -e "$fake/log" ] || fail "apt-get ran without root or sudo"

# 4. Through sudo when not root; as root directly; nothing when all is there.
printf '#!/bin/sh\n[ "$1" = -n ] && shift\n[ "$1" = true ] && exit 0\necho "sudo $*" >>"%s/log"\n' \
  "$fake" >"$fake/bin/sudo"
chmod +x "$fake/bin/sudo"
PATH=$fake/bin bash "$deps" >/dev/null 2>&1 || fail "through sudo: exit status $?"
grep -q '^sudo .*apt-get install .*libnetcdf-dev' "$fake/log" 2>/dev/null ||
  fail "apt-get install was not run through sudo: $(cat "$fake/log" 2>/dev/null)"
rm -f "$fake/log" "$fake/bin/sudo"
printf '#!/bin/sh\necho 0\n' >"$fake/bin/id"
PATH=$fake/bin bash "$deps" >/dev/null 2>&1 || fail "as root: exit status $?"
grep -q '^apt-get install .*cdo' "$fake/log" 2>/dev/null || fail "as root, apt-get install did not run"
rm -f "$fake/log"
printf '#!/bin/sh\necho "install ok installed"\n' >"$fake/bin/dpkg-query"
printf '#!/bin/sh\nexit 0\n' >"$fake/bin/awk"
PATH=$fake/bin bash "$deps" >/dev/null 2>&1 || fail "with everything installed: exit status $?"
[ ! -e "$fake/log" ] || fail "apt-get ran although nothing was missing: $(cat "$fake/log")"

[ "$fails" -eq 0 ] && echo "deps: all checks passed" || { echo "$fails checks failed"; exit 1; }
