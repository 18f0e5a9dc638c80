# shellcheck shell=bash
# The package test's body in its sandbox: the machine boots, then every
# stage of this directory runs in the order of its name, and the machine
# powers off.
# shellcheck source=test/e2e/package/machine.sh
source "$E2E_DIR/package/machine.sh"
boot
for stage in "$E2E_DIR"/package/[0-9][0-9]-*.sh; do
  run_stage "$stage"
done
poweroff_machine
