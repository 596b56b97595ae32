#!/bin/bash
# SPDX-License-Identifier: MIT
# The farm loop on a Slurm cluster of one node that this test starts in a
# directory of its own, on 127.0.0.1 only: munged with its own key and
# socket, slurmctld and slurmd in the foreground as children of this script,
# on ports of their own, as the user who runs it (root or not), so that it
# neither needs nor meets a cluster or a munged of the machine's (Debian's
# packages may start theirs on install). examples/slurm/submit.sh renders
# examples/scene.pov with POV-Ray as an array job and joins it behind it:
# - the join equals the whole render byte for byte, also with a margin;
# - a render that fails leaves the join never run, and the old output as it
#   was;
# - a join run over a set with a render missing (afterany) fails under -s
#   and keeps the old output.
# Every wait is bounded. Every daemon is stopped by its process id and the
# directory removed, however the test ends.
# Usage: slurm_test.sh path/to/panquilt
set -u
PANQUILT=$(realpath "$1")
HERE=$(dirname "$(realpath "$0")")
SOURCE=$(dirname "$HERE")
source "$HERE/report.sh"
if missing slurmctld slurmd munged sbatch scontrol povray pngtopnm python3; then
    finish "" "the Slurm farm test: $absent not installed (Debian: slurm-wlm, munge, povray, netpbm)"
fi

DIR=$(mktemp -d)
daemons=()
stop_daemons() {
    local pid i
    # Jobs still running end with the cluster, not after it.
    if [ ${#daemons[@]} -eq 3 ]; then
        timeout 5 scancel --user="$(id -un)" 2>/dev/null
        wait_for 5 no_jobs
    fi
    # slurmd, slurmctld, then munged, which the others ask to the last.
    for ((i = ${#daemons[@]} - 1; i >= 0; i--)); do
        pid=${daemons[i]}
        kill "$pid" 2>/dev/null
        # slurmd waits for its jobs' processes; a daemon that will not go is
        # killed after five seconds.
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    daemons=()
}
trap 'stop_daemons; rm -rf "$DIR"' EXIT
trap 'exit 1' INT TERM
# munged refuses a socket in a directory that others may write, and the
# jobs, run as their user, read the scripts' files through it.
chmod 755 "$DIR"
cd "$DIR" || exit 1

# free_port FROM: the first port from FROM on that nothing listens on or uses.
free_port() {
    python3 - "$1" <<'EOF'
import socket, sys
for port in range(int(sys.argv[1]), int(sys.argv[1]) + 500):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
        print(port)
        break
EOF
}
# Away from Slurm's 6817-6819 and from the ephemeral range.
base=$((21000 + RANDOM % 8000))
ctld_port=$(free_port "$base")
slurmd_port=$(free_port $((ctld_port + 1)))
[ -n "$ctld_port" ] && [ -n "$slurmd_port" ] || { fail "no free ports from $base on"; finish ""; }

mkdir state spool log bin
dd if=/dev/urandom of=munge.key bs=1024 count=1 2>/dev/null
chmod 400 munge.key
munged -F -f --key-file="$DIR/munge.key" --socket="$DIR/munge.sock" --pid-file="$DIR/munged.pid" \
    --seed-file="$DIR/munged.seed" --log-file="$DIR/log/munged.log" 2>log/munged.err &
daemons+=($!)

cpus=6
cat >slurm.conf <<EOF
ClusterName=panquilt-test
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=$(id -un)
SlurmdUser=$(id -un)
AuthType=auth/munge
AuthInfo=socket=$DIR/munge.sock
CredType=cred/munge
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/builtin
SchedulerParameters=batch_sched_delay=0
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
# The node may claim more CPUs than the machine has: the renders are tiny.
SlurmdParameters=config_overrides
MailProg=/bin/true
StateSaveLocation=$DIR/state
SlurmdSpoolDir=$DIR/spool
SlurmctldPidFile=$DIR/slurmctld.pid
SlurmdPidFile=$DIR/slurmd.pid
SlurmctldLogFile=$DIR/log/slurmctld.log
SlurmdLogFile=$DIR/log/slurmd.log
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=100 State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
PartitionName=render Nodes=localhost Default=NO MaxTime=INFINITE State=UP
EOF
# Without it the clients look the configuration up in DNS.
export SLURM_CONF=$DIR/slurm.conf
unset SLURM_JOB_ID SLURM_ARRAY_JOB_ID SBATCH_PARTITION SBATCH_ACCOUNT

# wait_for SECONDS COMMAND...: runs COMMAND every tenth of a second until it
# succeeds; false when SECONDS pass first.
wait_for() {
    local tenths=$(($1 * 10))
    shift
    while ! "$@" 2>/dev/null; do
        tenths=$((tenths - 1))
        [ "$tenths" -gt 0 ] || return 1
        sleep 0.1
    done
}
show_logs() {
    local log
    for log in log/* "$@"; do
        [ -s "$log" ] && { echo "--- $log"; tail -20 "$log"; }
    done
}

wait_for 10 test -S munge.sock || { fail "munged did not start"; show_logs; finish ""; }
slurmctld -D -i -f "$SLURM_CONF" >log/slurmctld.out 2>&1 &
daemons+=($!)
slurmd -D -N localhost -f "$SLURM_CONF" >log/slurmd.out 2>&1 &
daemons+=($!)
node_idle() { [ "$(sinfo -h -N -p test -o %t)" = idle ]; }
if ! wait_for 30 node_idle; then
    fail "the cluster did not come up"
    sinfo -N
    show_logs
    finish ""
fi

# job_state ID: the states of a job's tasks, one per line, while the
# controller still knows them.
job_state() { scontrol -o show job "$1" | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p'; }
# ended ID: every task of the job has ended.
ended() {
    local states
    states=$(job_state "$1") && [ -n "$states" ] && ! grep -qvE '^(COMPLETED|FAILED|CANCELLED|TIMEOUT|NODE_FAIL|OUT_OF_MEMORY|BOOT_FAIL|DEADLINE|PREEMPTED)$' <<<"$states"
}
# wait_ended ID WHAT
wait_ended() {
    wait_for 120 ended "$1" || { fail "$2: job $1 did not end"; scontrol -o show job "$1"; show_logs; }
}
no_jobs() { [ -z "$(squeue -h -o %i)" ]; }
# reason ID: the pending reason of a job.
reason() { scontrol -o show job "$1" | sed -n 's/.* Reason=\([^ ]*\).*/\1/p'; }

# The renderer as the nodes find it on PATH: the real POV-Ray, except that
# it fails the region whose output name the file fail-tile holds.
cat >bin/povray <<EOF
#!/bin/sh
if [ -s "$DIR/fail-tile" ]; then
    case "\$*" in *"\$(cat "$DIR/fail-tile")"*) echo "povray: failing as told" >&2; exit 1 ;; esac
fi
exec $(command -v povray) "\$@"
EOF
chmod +x bin/povray
mkdir pq
ln -s "$PANQUILT" pq/panquilt
export PATH=$DIR/bin:$DIR/pq:$PATH

width=160 height=120
cp "$SOURCE/examples/scene.pov" .
povray +Iscene.pov +W$width +H$height -A -D -V +FN +Owhole.png 2>/dev/null || fail "the whole render"
pngtopnm whole.png >whole.ppm

# submit NAME ARGS...: runs submit.sh, leaving the two job ids in $renders
# and $join.
submit() {
    local name=$1
    shift
    if ! "$SOURCE/examples/slurm/submit.sh" "$@" >ids.txt 2>submit.err; then
        fail "$name: submit.sh failed"
        cat submit.err
        return 1
    fi
    [ "$(wc -l <ids.txt)" = 2 ] || { fail "$name: submit.sh printed $(wc -l <ids.txt) lines"; cat ids.txt; }
    renders=$(sed -n 1p ids.txt) join=$(sed -n 2p ids.txt)
}

# The script's usage.
for arguments in "scene.pov $width $height 3:2" "-r cycles scene.pov $width $height 3:2 out.ppm" "-x scene.pov"; do
    # shellcheck disable=SC2086
    "$SOURCE/examples/slurm/submit.sh" $arguments >ids.txt 2>submit.err
    [ $? = 2 ] && grep -q "^usage: .*submit.sh \[-m MARGIN\] \[-r povray|blender\] SCENE WIDTH HEIGHT COLUMNS:ROWS OUTPUT$" submit.err &&
        [ ! -s ids.txt ] || { fail "submit.sh $arguments: not refused with its usage"; cat submit.err; }
done

# 1. The join equals the whole render, with and without a margin; the
#    second on the partition that sbatch's own variable names.
for margin in "" 16; do
    name="3x2 regions${margin:+ with a margin of $margin}"
    partition=${margin:+render}
    SBATCH_PARTITION=${partition:-test} submit "$name" ${margin:+-m $margin} scene.pov $width $height 3:2 out.ppm || continue
    for job in "$renders" "$join"; do
        scontrol -o show job "$job" | grep -q " Partition=${partition:-test} " ||
            fail "$name: job $job not on partition ${partition:-test}: $(scontrol -o show job "$job" | grep -o ' Partition=[^ ]*' | head -1)"
    done
    wait_ended "$join" "$name"
    [ "$(job_state "$renders" | sort -u)" = COMPLETED ] || fail "$name: renders: $(job_state "$renders" | sort | uniq -c)"
    [ "$(job_state "$join")" = COMPLETED ] || { fail "$name: the join: $(job_state "$join")"; show_logs out.ppm.tiles/join.log; }
    [ "$(ls out.ppm.tiles/tile-*.png | wc -l)" = 6 ] || fail "$name: $(ls out.ppm.tiles) in the tiles' directory"
    cmp -s out.ppm whole.ppm || fail "$name: the join differs from the whole render"
done
[ "$(head -n 1 out.ppm.tiles/plan)" = "1 1 1 0 0 69 76" ] || fail "the plan with a margin: $(head -n 1 out.ppm.tiles/plan)"

# 2. A render that fails: the join never runs and is cancelled; the old
#    output stays.
cp out.ppm before.ppm
echo tile-002.part.png >fail-tile
if submit "a render that fails" scene.pov $width $height 2:2 out.ppm; then
    wait_ended "$renders" "a render that fails"
    [ "$(job_state "$renders" | sort | uniq -c | awk '{ print $1, $2 }' | paste -sd,)" = "3 COMPLETED,1 FAILED" ] ||
        fail "a render that fails: renders: $(job_state "$renders" | sort | uniq -c)"
    wait_for 30 ended "$join" || fail "a render that fails: the join was not cancelled: $(job_state "$join") $(reason "$join")"
    [ "$(job_state "$join")" = CANCELLED ] || fail "a render that fails: the join: $(job_state "$join")"
    [ -e out.ppm.tiles/join.log ] && fail "a render that fails: the join ran: $(cat out.ppm.tiles/join.log)"
    cmp -s out.ppm before.ppm || fail "a render that fails: the old output was touched"

    # 3. The same set joined whatever the renders did (afterany): the join
    #    runs, fails for the missing render, and keeps the old output.
    geometry=(-n 2:2:$width:$height)
    if join=$(sbatch --parsable --dependency="afterany:$renders" --output="$DIR/afterany.log" \
        "$SOURCE/examples/slurm/join.sh" "$DIR/out.ppm.tiles" "$DIR/out.ppm" "${geometry[@]}"); then
        wait_ended "$join" "afterany"
        [ "$(job_state "$join")" = FAILED ] || fail "afterany: the join: $(job_state "$join")"
        grep -q "^Error: .*tile-002.png" afterany.log || { fail "afterany: the join's error"; cat afterany.log; }
        cmp -s out.ppm before.ppm || fail "afterany: the old output was touched"
    else
        fail "afterany: sbatch failed"
    fi
fi
rm -f fail-tile

stop_daemons
finish "the Slurm farm test passed (ports $ctld_port and $slurmd_port)"
