# regauge on ext4 features this host's kernel may lack (casefold, quota and
# project quota, verity): the feature test program runs the rows named in
# /checks/filter on Debian's stock kernel, where a feature the kernel lacks
# fails the row instead of skipping it.  Each row's result is one check.
. /checks/lib.sh

filter=$(cat /checks/filter)
# The real mke2fs by path: the shell prefers its own applet of that name.
export REGAUGE_PATH=/bin/regauge SNAPSHOT_PATH=/bin/regauge_fs_snapshot MKE2FS=/bin/mke2fs
export REGAUGE_KERNEL_FEATURES_REQUIRED=1
regauge_feature_test --gtest_filter="$filter" >/tmp/features.log 2>&1
status=$?
sed -n 's/^\[       OK \] \([^ ]*\).*/\1/p' /tmp/features.log | while read -r row; do pass "$row"; done
sed -n 's/^\[  FAILED  \] \([^ ]*\) (.*/\1/p' /tmp/features.log | while read -r row; do fail "$row" "see the log"; done
if [ "$status" -ne 0 ] || ! grep -q '^\[  PASSED  \] [1-9]' /tmp/features.log ||
   grep -q '^\[  SKIPPED \]' /tmp/features.log; then
  fail "feature rows $filter" "status $status"
  show /tmp/features.log
fi
