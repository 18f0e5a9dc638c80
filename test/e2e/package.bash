#!/usr/bin/env bash
# The package test's body: the machine boots, every stage of package/ runs
# in the order of its name, and the machine powers off.
source "$(dirname "$0")/lib.sh"
source "$E2E_DIR/package/machine.sh"
boot
for stage in "$E2E_DIR"/package/[0-9][0-9]-*.sh; do
  run_stage "$stage"
done
poweroff_machine
