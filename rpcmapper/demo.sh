#!/bin/sh
# slotkeeper demonstration: the port mapper in a private network namespace
# and a private mount namespace with its own /run (so port 111, the local
# socket and the state directory of this machine are left alone), one
# mapping registered,
# looked up and listed, then the daemon stopped.
set -e
bin="$FERRULE_BIN"
scratch="$FERRULE_DEMO"

unshare -n -m sh -e -c '
bin=$1
scratch=$2
client="$bin/slotkeeper-demo-client"
mount --make-rprivate /
mount -t tmpfs tmpfs /run
ip link set lo up

echo "\$ slotkeeper -d -v      (foreground, verbose logging, log on stderr)"
"$bin/slotkeeper" -d -v 2>"$scratch/log" &
daemon=$!
trap "kill \$daemon 2>/dev/null || true" EXIT
tries=0
until "$client" null >/dev/null 2>&1; do
  tries=$((tries + 1))
  [ $tries -lt 50 ] || { echo "slotkeeper did not start"; cat "$scratch/log"; exit 1; }
  sleep 0.1
done
"$client" null

echo
echo "register program 300001 version 1 on UDP port 4000:"
"$client" set 300001 1 udp 4000
echo "look it up:"
"$client" getport 300001 1 udp
echo "the whole table:"
"$client" dump

echo
echo "stopping the daemon; what it logged:"
kill $daemon
wait $daemon 2>/dev/null || true
grep -v "about do a switch" "$scratch/log"
' demo "$bin" "$scratch"
