#!/usr/bin/env bash
# The shipped Alertmanager configuration: amtool accepts it and sends each
# kind of alert down the route meant for it, and a real Alertmanager
# running it makes one group of each player's alerts and one of the boxes
# of a site that stop answering, and holds back the alerts that an
# OrvAgentDown, an OrvPlayerDown or an OrvScreenBlanked of the same box
# explains.
# label: deploy
# timeout: 60
source "$(dirname "$0")/lib.sh"

sandbox orvx-am "$E2E_DIR/alertmanager.bash"
