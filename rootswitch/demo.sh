#!/bin/sh
# Switch the root of a private mount namespace to a tmpfs and look at the
# old root from the new one.  Nothing outside the namespace changes.
set -e
echo "\$ unshare --mount: mount a tmpfs as the new root, then anchorswap new new/old"
unshare --mount --propagation private /bin/sh -c '
  set -e
  new="$FERRULE_DEMO/new"
  mkdir -p "$new"
  mount -t tmpfs demo-root "$new"
  mkdir "$new/old"
  echo "I am the new root" > "$new/hello"
  "$FERRULE_BIN/anchorswap" "$new" "$new/old"
  cd /
  echo "after the switch, / holds:"; for f in /*; do echo "  $f"; done
  read line < /hello; echo "  /hello says: $line"
  [ -x /old/bin/sh ] && echo "  the old root is now under /old (/old/bin/sh is there)"
'
echo "\$ anchorswap only-one-operand"
"$FERRULE_BIN/anchorswap" only-one-operand 2>&1 || echo "(exit status $?)"
