#!/usr/bin/env bash
# Several machines for real: an sshd of the test's own on 127.0.0.1 (its own
# port, host key and client key) stands for a second machine. run
# --sshloginfile sends the tiles through it, and the README's recipe for
# machines without a shared file system runs the tiles in a second folder
# that stands for the remote disk; both give the one-machine result byte for
# byte. The sshd started is stopped.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(mktemp -d /tmp/grid_ssh_test.XXXXXX)
chmod 755 "$top"
export PYTHONDONTWRITEBYTECODE=1

stop() {
  if [ -f "$top/sshd.pid" ]; then
    pid=$(cat "$top/sshd.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$top"
}
trap stop EXIT

fail() {
  echo "FAIL: $*" >&2
  [ -f "$top/sshd.log" ] && { echo "==== sshd.log"; tail -n 30 "$top/sshd.log"; } >&2
  exit 1
}

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
user=$(id -un)
ssh-keygen -q -t ed25519 -N '' -f "$top/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$top/client_key"
cp "$top/client_key.pub" "$top/authorized_keys"
cat >"$top/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $top/host_key
AuthorizedKeysFile $top/authorized_keys
PidFile $top/sshd.pid
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
EOF
# Run as root, sshd wants its privilege separation folder: the one the
# system's sshd makes for itself, left in place for any other sshd.
if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
  mkdir -p -m 755 /run/sshd
fi
ssh_cmd="ssh -F /dev/null -p $port -i $top/client_key -o StrictHostKeyChecking=no"
ssh_cmd+=" -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR"
started=1
/usr/sbin/sshd -f "$top/sshd_config" -E "$top/sshd.log" || started=0
if [ "$started" = 1 ]; then
  for _ in $(seq 50); do
    $ssh_cmd "$user@127.0.0.1" true 2>/dev/null && break
    sleep 0.1
  done
  $ssh_cmd "$user@127.0.0.1" true 2>/dev/null || started=0
fi
if [ "$started" = 0 ]; then
  echo "ssh test: SKIPPED: sshd did not start or take the test's key: $(tail -n 3 "$top/sshd.log" 2>/dev/null)"
  exit 0
fi
# Three jobs at a time on the one "remote" machine, reached only through ssh.
echo "3/$ssh_cmd $user@127.0.0.1" >"$top/nodes.txt"

/usr/bin/python3 - "$here" "$top" <<'EOF'
import os, sys
sys.path.insert(0, sys.argv[1])
import tiles
data = os.path.join(os.environ["TARNOVEX_SOURCE_DIR"], "data")
tmp, pre = os.path.join(data, "nclimdiv.tmp.txt"), os.path.join(data, "nclimdiv.pre.txt")
for name in ("shared", "world", "direct"):
    tiles.make_workdir(tmp, pre, os.path.join(sys.argv[2], name), 120)
tiles.single_run(os.environ["TARNOVEX"], os.environ["SPEI"], tmp, pre,
                 os.path.join(sys.argv[2], "single"), 3)
EOF
same_as_single() {
  /usr/bin/python3 - "$here" "$top" "$1" <<'EOF'
import os, sys
sys.path.insert(0, sys.argv[1])
import tiles
top = sys.argv[2]
tsf, yx = tiles.joined(os.path.join(top, sys.argv[3]), 3)
with open(os.path.join(top, "single", "SPEIgrid__3.TSF"), "rb") as f:
    ok = tsf == f.read()
with open(os.path.join(top, "single", "SPEIgrid__3.yx"), "rb") as f:
    ok = ok and yx == f.read()
sys.exit(0 if ok else 1)
EOF
}

# A shared file system: this machine's folders, seen through ssh.
status=0
"$TARNOVEX_GRID" run "$top/shared" --interval 3 --sshloginfile "$top/nodes.txt" \
  --tarnovex "$TARNOVEX" --spei "$SPEI" 2>"$top/run.err" || status=$?
[ "$status" -eq 0 ] || fail "run --sshloginfile exited $status: $(cat "$top/run.err")"
jobs=$(awk -F'\t' 'NR > 1 && $2 ~ /127\.0\.0\.1/ && $7 == 0' "$top/shared/joblog03.txt" | wc -l)
[ "$jobs" -eq 3 ] || fail "not every tile ran through ssh: $(cat "$top/shared/joblog03.txt")"
same_as_single shared || fail "run --sshloginfile: the joined results differ from the single run's"

# The direct engine with --sshloginfile stays jobs of Parallel, one per tile.
status=0
"$TARNOVEX_GRID" run "$top/direct" --interval 3 --sshloginfile "$top/nodes.txt" \
  --engine direct --tarnovex "$TARNOVEX" --spei "$SPEI" 2>"$top/run.err" || status=$?
[ "$status" -eq 0 ] || fail "run --engine direct --sshloginfile exited $status: $(cat "$top/run.err")"
jobs=$(awk -F'\t' 'NR > 1 && $2 ~ /127\.0\.0\.1/ && $7 == 0 && /--engine/' "$top/direct/joblog03.txt" | wc -l)
[ "$jobs" -eq 3 ] || fail "not every direct tile ran through ssh: $(cat "$top/direct/joblog03.txt")"
same_as_single direct || fail "run --engine direct --sshloginfile: the joined results differ"

# No shared file system: the README's recipe, the remote disk a second folder
# (the programs "installed on every machine" are the build's, by their paths).
mkdir "$top/remote"
status=0
(cd "$top/world" &&
  parallel --sshloginfile ../nodes.txt --workdir "$top/remote" \
    --basefile manifest.tsv --basefile workdir.txt \
    --transferfile tiles/{}/tmp.txt --transferfile tiles/{}/pre.txt \
    --return tiles/{}/spei03/SPEIgrid__3.TSF --return tiles/{}/spei03/SPEIgrid__3.yx \
    --return tiles/{}/spei03/status.txt --return tiles/{}/spei03/transcript.txt \
    --return tiles/{}/spei03/answers.txt --return tiles/{}/spei03.lock --cleanup \
    "$TARNOVEX_GRID" run-tile . {} --interval 3 ::: $(ls tiles)) 2>"$top/recipe.err" || status=$?
[ "$status" -eq 0 ] || fail "the README's recipe exited $status: $(cat "$top/recipe.err")"
if [ -d "$top/remote" ] && [ -n "$(find "$top/remote" -type f)" ]; then
  fail "--cleanup left files on the remote disk: $(find "$top/remote" -type f | head)"
fi
[ -f "$top/world/tiles/0003/spei03/status.txt" ] || fail "the results did not come back"
status=0
(cd "$top/world" && "$TARNOVEX_GRID" run . --interval 3) 2>"$top/run.err" || status=$?
[ "$status" -eq 0 ] || fail "run after the recipe exited $status: $(cat "$top/run.err")"
[ ! -e "$top/world/joblog03.txt" ] || fail "run after the recipe ran tiles again"
grep -q "interval 3: 3 of 3 tiles done, 0 failed" "$top/run.err" || fail "$(cat "$top/run.err")"
same_as_single world || fail "the recipe: the joined results differ from the single run's"
echo "ssh test: passed"
