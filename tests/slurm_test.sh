#!/usr/bin/env bash
# workflows/mark.smk through sbatch on a real one-node SLURM cluster that this script starts: munged,
# slurmctld and slurmd with their own key, configuration, state, spool, ports and munge socket in a
# scratch folder, stopped on every way out. The user's guide's cluster command runs over a folder of
# pictures, one of them with a broken table: one SLURM job a picture, one core each, a log each;
# every review and report byte for byte what a local run writes, the broken one failed alone.
# Skipped (status 77) where the daemons cannot run: not root, or SLURM or munge not installed.
#   slurm_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }
[ "$EUID" -eq 0 ] || skip "the SLURM daemons run as root here, and this is user $EUID"
for c in munged mungekey slurmctld slurmd sbatch scontrol scancel sinfo snakemake /usr/bin/python3; do
  command -v "$c" >/dev/null || skip "no $c (Debian: slurm-wlm, munge, snakemake)"
done

work=$(mktemp -d /tmp/centremark-slurm-XXXXXX)
chmod 0755 "$work"  # munged requires its socket's folder to be searchable by all
daemons=()
child=
# A long step runs in the background so that a signal is taken at once; stop() ends it first.
bounded() { "$@" & child=$!; wait $child; }
stop() {
  local status=$?
  [ -z "$child" ] || { kill "$child" 2>/dev/null || true; wait "$child" 2>/dev/null || true; }
  if [ -f "$work/slurm.conf" ] && [ ${#daemons[@]} -gt 0 ]; then
    SLURM_CONF=$work/slurm.conf timeout 10 scancel --full --quiet --user=root 2>/dev/null || true
  fi
  local pid
  for pid in "${daemons[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${daemons[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ $status -ne 0 ] && [ $status -ne 77 ]; then
    for f in "$work"/log/*.log; do [ -f "$f" ] && { echo "== $f"; tail -n 20 "$f"; }; done
  fi
  rm -rf "$work"
  exit $status
}
trap stop EXIT
trap 'exit 1' INT TERM HUP
fail() { echo "FAILED: $*" >&2; [ -f "$work/snakemake.out" ] && tail -n 40 "$work/snakemake.out" >&2; exit 1; }
mkdir -m 0700 "$work/key" "$work/state"
mkdir -p "$work/spool" "$work/log" "$work/run"
# CI=true: Snakemake asks for its jobs' states every second instead of every ten.
export SLURM_CONF=$work/slurm.conf HOME=$work XDG_CACHE_HOME=$work/cache CI=true

# Ports below the kernel's ephemeral range, free now, at a random place so that runs at once differ:
# the controller's, the node daemon's, and srun's range.
read -r ctld_port slurmd_port srun_first srun_last < <(/usr/bin/python3 - <<'PY'
import random, socket
def free(port):
    for family, host in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.bind((host, port))
        except OSError as e:
            if family == socket.AF_INET or e.errno != 97:  # no IPv6 here is no conflict
                return False
    return True
for _ in range(200):
    base = random.randrange(20000, 32000, 16)
    if all(free(p) for p in range(base, base + 12)):
        print(base, base + 1, base + 2, base + 11)
        break
PY
)
[ -n "${srun_last:-}" ] || fail "no 12 free ports found between 20000 and 32000"

mungekey --create --keyfile="$work/key/munge.key"
munged --foreground --socket="$work/run/munge.socket" --key-file="$work/key/munge.key" \
  --pid-file="$work/run/munged.pid" --seed-file="$work/key/munged.seed" --log-file="$work/log/munged.log" \
  </dev/null >>"$work/log/munged.log" 2>&1 &
daemons+=($!)
for _ in $(seq 50); do [ -S "$work/run/munge.socket" ] && break; sleep 0.1; done
[ -S "$work/run/munge.socket" ] || skip "munged did not start: $(tail -n 3 "$work/log/munged.log")"

node=$(hostname -s)
: >"$work/plugstack.conf"
cat >"$SLURM_CONF" <<EOF
ClusterName=centremark-test
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SrunPortRange=$srun_first-$srun_last
AuthType=auth/munge
AuthInfo=socket=$work/run/munge.socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/run/slurmctld.pid
SlurmdPidFile=$work/run/slurmd.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
PlugStackConfig=$work/plugstack.conf
MailProg=/bin/true
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SlurmdParameters=config_overrides
ReturnToService=2
MinJobAge=600
NodeName=$node NodeAddr=127.0.0.1 CPUs=2 RealMemory=1000 State=UNKNOWN
PartitionName=test Nodes=ALL Default=YES MaxTime=10 State=UP
EOF
slurmctld -D -i -f "$SLURM_CONF" </dev/null >"$work/log/slurmctld.out" 2>&1 &
daemons+=($!)
slurmd -D -f "$SLURM_CONF" </dev/null >"$work/log/slurmd.out" 2>&1 &
daemons+=($!)
state=
for _ in $(seq 100); do
  state=$(timeout 5 sinfo -h -o %t 2>/dev/null || true)
  [ "$state" = idle ] && break
  sleep 0.2
done
[ "$state" = idle ] || skip "the one-node cluster did not come up (node state '$state'): $(tail -n 3 "$work/log/slurmctld.log" "$work/log/slurmd.log" 2>&1)"

# Five pictures, one with a blank in its name and a centre outside (status 3: a finished job),
# one with a table that cannot be read (its job fails, the others go on).
cd "$work"
source "$source_dir/tests/recipe_pictures.sh"
recipe_pictures "$build_dir/arrayconv" 5
printf 'x,y,angle\n1,two,3\n' >pics/p5.csv
ln -s "$source_dir/workflows" workflows

# The user's guide's cluster command (docs/guide.md), as written there, with the build's arrayconv on PATH.
command=$(grep -m1 '^snakemake -s workflows/mark.smk --profile workflows/slurm ' "$source_dir/docs/guide.md") ||
  fail "docs/guide.md has no cluster command (snakemake -s workflows/mark.smk --profile workflows/slurm ...)"
status=0
PATH=$build_dir:$PATH bounded timeout 240 bash -c "$command" >snakemake.out 2>&1 || status=$?
[ $status -ne 124 ] || fail "the cluster run did not end in 240 s"
[ $status -ne 0 ] || fail "the cluster run succeeded with a broken table"
[ ! -e reviews/p5.png ] || fail "reviews/p5.png written from a broken table"
grep -q 'p5.csv:2' reviews/logs/p5.log || fail "the broken table's error is not in its log"

# Every other review and report as a local run writes them.
status=0
bounded timeout 120 snakemake -s workflows/mark.smk --cores 2 --keep-going --quiet --config pictures=pics out=local \
  arrayconv="$build_dir/arrayconv" >local.out 2>&1 || status=$?
[ $status -ne 0 ] || fail "the local run succeeded with a broken table"
for name in p1 p2 "p 3" p4; do
  for f in "$name.png" "$name.report.csv"; do
    [ -f "local/$f" ] || fail "the local run did not write $f: $(cat local.out)"
    cmp -s "local/$f" "reviews/$f" || fail "reviews/$f from the cluster differs from the local run's"
  done
  [ -f "reviews/logs/$name.slurm.log" ] || fail "no job log reviews/logs/$name.slurm.log"
done
grep -q outside "reviews/p 3.report.csv" || fail "p 3's report does not list its centre outside"

# One job a picture, on one core each, all on this cluster's node, each with its log.
scontrol show job -o >jobs.txt || fail "scontrol show job: $(cat jobs.txt)"
[ "$(grep -c ' JobName=mark-' jobs.txt)" = 5 ] || fail "not one job a picture: $(cat jobs.txt)"
[ "$(grep ' JobName=mark-' jobs.txt | grep -c ' NumCPUs=1 ')" = 5 ] || fail "a job of more than one core: $(cat jobs.txt)"
[ "$(grep -c ' JobState=COMPLETED ' jobs.txt)" = 4 ] && [ "$(grep -c ' JobState=FAILED ' jobs.txt)" = 1 ] ||
  fail "not 4 jobs completed and 1 failed: $(cat jobs.txt)"
for name in p1 p2 "p 3" p4 p5; do
  grep -qF " StdOut=$work/reviews/logs/$name.slurm.log" jobs.txt || fail "no job wrote its log to reviews/logs/$name.slurm.log"
done
echo "slurm: 5 pictures as 5 sbatch jobs on a one-node cluster (ports $ctld_port-$srun_last); 4 reviews as the local run's, the broken table failed alone"
