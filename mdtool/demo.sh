#!/bin/sh
# mdup under a SIMULATED md driver (this machine's kernel has none): a test
# library preloaded in front of the real program plays the driver and lists
# every request it receives. Shown: a configuration with a typo refused at
# its exact line, a start, the member-by-member start of today's kernels,
# a failed disk and a stop.
set -e
bin="$FERRULE_BIN"
cd "$FERRULE_DEMO"

echo "=== SIMULATED md driver: /dev/md0, /dev/md1, disks /dev/sda1 and /dev/sdb1 exist only inside it ==="
cat > state <<'STATE'
node /dev/md0 9:0
node /dev/md1 9:1
node /dev/sda1 8:1 member-of=1
node /dev/sdb1 8:17 member-of=1
STATE

run() {
  echo "--- \$ $*"
  status=0
  LD_PRELOAD="$bin/libmd_sim.so" MDSIM_STATE=state MDSIM_LOG=log "$bin/$@" 2>&1 || status=$?
  echo "    (exit status $status; requests the simulated driver received:)"
  if [ -s log ]; then sed 's/^/      /' log; else echo "      none"; fi
  rm -f log
}

cat > raidtab <<'CONF'
# Mirror of two disks
raiddev /dev/md1
    raid-level            1
    nr-raid-disks         2
    persistent-superblock 1
    chunk-size            64
    device                /dev/sda1
    raid-disk             0
    device                /dev/sdb1
    raid-disc             1
CONF
echo "--- raidtab, with a typo on line 10:"
cat -n raidtab
run mdup -c raidtab /dev/md1
echo "    (only the version query: no array was touched)"

sed -i 's/raid-disc/raid-disk/' raidtab
echo
echo "--- typo fixed; a driver that starts arrays from one member:"
run mdup -c raidtab /dev/md1

echo
echo "--- a driver without START_ARRAY, as today's kernels: assembled member by member"
echo modern >> state
run mdup -c raidtab /dev/md1

echo
echo "--- the array running (every run starts the simulation from the state file):"
echo "array 1 running 8:1 8:17" >> state
run mdup -c raidtab /dev/md1
run mdfail -c raidtab /dev/md1 /dev/sdb1
run mddown -c raidtab /dev/md1
