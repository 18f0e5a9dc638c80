# shellcheck shell=bash
# The machine reboots.
reboot_machine
