#!/usr/bin/env bash
# Fleet rehearsal: fourteen players, each an agent with a node_exporter and
# an X server beside it in network, host-name, mount and process namespaces
# of its own, on a bridge inside one outer network namespace that has no
# other interface and no route, so no packet leaves the machine. A real
# Prometheus runs the sample scrape configuration (file-based discovery) and
# the shipped alert rules, with their `for` durations and their windows
# shortened in its copy, and sends its alerts to a real Alertmanager that
# runs the shipped configuration, its waits shortened, whose notifications
# a webhook receiver in the test keeps. The fleet's list marks every box as
# a player, box 4 as one whose picture stands still by design, and puts the
# boxes at three sites. The screens show a moving picture but for box 4's
# still pattern; box 6's shows a plain slide for 15 s every 90 s; box 14's
# picture freezes; box 3's screen is one colour; box 11's agent starts 5 s
# before its X server, and box 12's X server is killed and started again
# with a new cookie under its agent, both then one colour; box 13's X
# server goes away for good; box 5's tunnel is killed, box 7's agent is
# killed (its metrics file goes stale too: one alert); box 2 is named
# kiosk-2, where the agent counts no players; the three boxes of
# depot-east are switched off together. Exactly the alerts for those
# findings fire, each for that box alone, and the healthy boxes stay
# silent; Alertmanager sends one notification for each broken box, naming
# its alert, one for depot-east's three, and nothing else.
# label: deploy
# timeout: 300
source "$(dirname "$0")/lib.sh"
sandbox fleet "$E2E_DIR/fleet.bash"
