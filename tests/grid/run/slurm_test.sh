#!/usr/bin/env bash
# run --slurm against a real single-node Slurm cluster started here: munged,
# slurmctld and slurmd with a minimal slurm.conf (one node, localhost, this
# machine's cores), the job array on the nClimDiv tiles, the joined results
# against one tarnovex run over all cells. The daemons started are stopped.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(mktemp -d /tmp/grid_slurm_test.XXXXXX)
chmod 755 "$top"
user=$(id -un)
cores=$(nproc)
export SLURM_CONF=$top/slurm.conf
export PYTHONDONTWRITEBYTECODE=1
pids=()

logs() {
  for f in "$top"/munged.log "$top"/slurmctld.log "$top"/slurmd.log; do
    [ -f "$f" ] && { echo "==== $f"; tail -n 40 "$f"; }
  done
  return 0
}

stop() {
  scontrol shutdown >/dev/null 2>&1 || true
  for f in "$top"/slurmd.pid "$top"/slurmctld.pid "$top"/munged.pid; do
    if [ -f "$f" ]; then
      pid=$(cat "$f")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$top"
}
trap stop EXIT

fail() {
  echo "FAIL: $*" >&2
  logs >&2
  exit 1
}

# Two ports that nothing listens on.
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
ctld_port=$(free_port)
slurmd_port=$(free_port)
while [ "$slurmd_port" = "$ctld_port" ]; do slurmd_port=$(free_port); done

mkdir -p "$top/munge" "$top/state" "$top/spool"
chmod 700 "$top/munge"
dd if=/dev/urandom of="$top/munge/munge.key" bs=1024 count=1 status=none
chmod 600 "$top/munge/munge.key"
munged --force --socket="$top/munge/munge.socket" --key-file="$top/munge/munge.key" \
  --pid-file="$top/munged.pid" --log-file="$top/munged.log" --seed-file="$top/munge/seed" \
  || fail "munged did not start"
for _ in $(seq 100); do [ -S "$top/munge/munge.socket" ] && break; sleep 0.1; done
[ -S "$top/munge/munge.socket" ] || fail "munged made no socket"

cat >"$SLURM_CONF" <<EOF
ClusterName=tarnovextest
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=$user
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$top/munge/munge.socket
CredType=cred/munge
StateSaveLocation=$top/state
SlurmdSpoolDir=$top/spool
SlurmctldPidFile=$top/slurmctld.pid
SlurmdPidFile=$top/slurmd.pid
SlurmctldLogFile=$top/slurmctld.log
SlurmdLogFile=$top/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
ReturnToService=2
MaxArraySize=10000
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$cores State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
if [ "$user" != root ]; then sed -i "s/^SlurmdUser=root/SlurmdUser=$user/" "$SLURM_CONF"; fi

slurmctld -f "$SLURM_CONF" -i >"$top/slurmctld.out" 2>&1 || fail "slurmctld did not start"
slurmd -f "$SLURM_CONF" -N localhost >"$top/slurmd.out" 2>&1 || fail "slurmd did not start"
for _ in $(seq 300); do
  state=$(sinfo -h -N -o %T 2>/dev/null || true)
  [ "$state" = idle ] && break
  sleep 0.1
done
[ "$state" = idle ] || fail "the node is not idle (sinfo: '$state'); $(cat "$top"/*.out)"

# The tiles, one run over all cells, the job array.
/usr/bin/python3 - "$here" "$top" <<'EOF'
import os, sys
sys.path.insert(0, sys.argv[1])
import tiles
data = os.path.join(os.environ["TARNOVEX_SOURCE_DIR"], "data")
tmp, pre = os.path.join(data, "nclimdiv.tmp.txt"), os.path.join(data, "nclimdiv.pre.txt")
tiles.make_workdir(tmp, pre, os.path.join(sys.argv[2], "work"), 40)
tsf, yx = tiles.single_run(os.environ["TARNOVEX"], os.environ["SPEI"], tmp, pre,
                           os.path.join(sys.argv[2], "single"), 3)
EOF
same_as_single() {
  /usr/bin/python3 - "$here" "$top" <<'EOF'
import os, sys
sys.path.insert(0, sys.argv[1])
import tiles
top = sys.argv[2]
tsf, yx = tiles.joined(os.path.join(top, "work"), 3)
with open(os.path.join(top, "single", "SPEIgrid__3.TSF"), "rb") as f:
    ok = tsf == f.read()
with open(os.path.join(top, "single", "SPEIgrid__3.yx"), "rb") as f:
    ok = ok and yx == f.read()
sys.exit(0 if ok else 1)
EOF
}

status=0
"$TARNOVEX_GRID" run "$top/work" --interval 3 --slurm --max-running "$cores" \
  --tarnovex "$TARNOVEX" --spei "$SPEI" 2>"$top/run.err" || status=$?
[ "$status" -eq 0 ] || fail "run --slurm exited $status: $(cat "$top/run.err"; cat "$top"/work/slurm03/*.out 2>/dev/null)"
grep -q ' --array=1-9%'"$cores"' ' "$top/work/slurm03/sbatch.txt" || fail "no array of the 9 tiles"
grep -q '^engine = slurm$' "$top/work/run03.txt" || fail "run03.txt does not say slurm"
same_as_single || fail "the joined results differ from the single run's"

# Resume: a tile's table cut by hand is the one task of the second array.
truncate -s 1000 "$top/work/tiles/0004/spei03/SPEIgrid__3.TSF"
status=0
"$TARNOVEX_GRID" run "$top/work" --interval 3 --slurm --tarnovex "$TARNOVEX" --spei "$SPEI" \
  2>"$top/run.err" || status=$?
[ "$status" -eq 0 ] || fail "the second run --slurm exited $status: $(cat "$top/run.err")"
grep -q ' --array=4 ' "$top/work/slurm03/sbatch.txt" || fail "the second array is not tile 4 alone"
same_as_single || fail "after the second run, the joined results differ from the single run's"

# A work directory named to break a command template, a script line or a
# Slurm file pattern: on GNU Parallel (with a scratch folder named alike, but
# for the line feed, which run refuses there) and on Slurm it gives the plain
# name's results, and nothing in the name runs.
hostile='w '"'"'q" $(touch m1) `touch m2` {} {= system("touch m3") =} {#} {%} {.} %j'
if mkdir "$top/probe"$'\n' 2>/dev/null; then hostile+=$'\nline'; fi
# A backslash turns Slurm's patterns off: the tasks then share one log. The
# command --slurm-script prints is run as a user pastes it into bash.
for how in parallel slurm slurm-backslash slurm-script; do
  name=$hostile
  [ "$how" != slurm-backslash ] || name+=' back\slash'
  rm -rf "$top/work"
  /usr/bin/python3 - "$here" "$top" <<'EOF2'
import os, sys
sys.path.insert(0, sys.argv[1])
import tiles
data = os.path.join(os.environ["TARNOVEX_SOURCE_DIR"], "data")
tiles.make_workdir(os.path.join(data, "nclimdiv.tmp.txt"), os.path.join(data, "nclimdiv.pre.txt"),
                   os.path.join(sys.argv[2], "plain"), 40)
EOF2
  mv "$top/plain" "$top/$name"
  scratch="$top/${name%%$'\n'*}-scratch"
  mkdir -p "$scratch"
  if [ "$how" = parallel ]; then
    opts=(--scratch "$scratch")
  else
    opts=(--slurm)
  fi
  if [ "$how" = slurm-script ]; then
    (cd "$top" && "$TARNOVEX_GRID" run "$top/$name" --interval 3 --slurm-script \
      --tarnovex "$TARNOVEX" --spei "$SPEI") >"$top/script.out" 2>"$top/run.err" \
      || fail "run --slurm-script on the hostile name: $(cat "$top/run.err")"
    (cd "$top" && SBATCH_WAIT=1 bash -c "$(head -n 1 "$top/script.out")") >/dev/null 2>"$top/run.err" \
      || fail "the printed sbatch command failed: $(head -n 1 "$top/script.out"): $(cat "$top/run.err")"
  fi
  status=0
  (cd "$top" && "$TARNOVEX_GRID" run "$top/$name" --interval 3 "${opts[@]}" \
    --tarnovex "$TARNOVEX" --spei "$SPEI") 2>"$top/run.err" || status=$?
  if [ "$how" = slurm-script ] && [ -e "$top/$name/slurm03/sbatch.txt" ]; then
    fail "run --slurm after the printed command submitted tiles again"
  fi
  [ "$status" -eq 0 ] || fail "run on the hostile name ($how) exited $status: $(cat "$top/run.err")"
  found=$(find "$top" -name 'm[123]')
  [ -z "$found" ] || fail "a command in the work directory's name ran ($how): $found"
  [ -z "$(ls -A "$scratch")" ] || fail "the scratch folder is not empty ($how)"
  rm -rf "$scratch"
  log=$top/$name/slurm03/0009.out
  [ "$how" != slurm-backslash ] || log=$top/$name/slurm03/tasks.out
  if [ "$how" != parallel ] && [ ! -f "$log" ]; then
    fail "the tasks' output is not in the work directory ($how): $(ls "$top/$name/slurm03")"
  fi
  rm -rf "$top/work"
  mv "$top/$name" "$top/work"
  same_as_single || fail "on the hostile name ($how), the joined results differ from the single run's"
done
echo "slurm test: passed"
