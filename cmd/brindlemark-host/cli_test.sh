#!/usr/bin/env bash
# The command line's exit codes and outputs.
set -u
bin=$1
fail=0
for a in version -version --version; do
  out=$("$bin" "$a"); rc=$?
  [ "$rc" = 0 ] && [ "$out" = "0.2.90" ] || { echo "FAIL: $a gave rc=$rc out=$out"; fail=1; }
done
for a in "" bogus Version -v; do
  # shellcheck disable=SC2086
  "$bin" $a >/dev/null; rc=$?
  [ "$rc" = 2 ] || { echo "FAIL: '$a' gave rc=$rc, want 2"; fail=1; }
done
exit $fail
