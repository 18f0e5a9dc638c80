#!/usr/bin/env bash
# The sandbox itself. A body finds its host name, loopback up, a /home with
# /home/orv-admin, an /opt with the textfile directory, an empty $WORK and
# the X servers' keymap folder, each on a tmpfs of its own, and with
# private_tmp a /tmp of its own. What the sandbox hides never takes the
# checkout, the build or $WORK with it, wherever they lie: this checkout and
# build, bound where people keep theirs (a user's home, /opt, /srv through a
# symbolic link, /tmp), each run a sandbox of their own from there, with
# $WORK in a user's home too; inside, the body, lib.sh, the agent and $WORK
# are where they were, also after private_tmp.
# host: orv-7
# timeout: 60
source "$(dirname "$0")/lib.sh"

# private_to_sandbox DIR: DIR is a tmpfs of this sandbox's own.
private_to_sandbox() { [ "$(stat -f -c %T "$1")" = tmpfs ] || fail "$1 is not a tmpfs of its own"; }
# has_homes: /home/orv-admin and the textfile directory are there.
has_homes() { [ -d /home/orv-admin ] || fail "no /home/orv-admin"; [ -d /opt/node_exporter/textfile_collector ] || fail "no textfile directory"; }

# The checks in a sandbox of each layout: `sandbox.bash inside E2E_DIR`,
# with the checkout's test folder where the layout put it.
if [ "${1:-}" = inside ]; then
  expect_eq "$2" "$E2E_DIR" "the test folder"
  expect_eq orv-8 "$(hostname)" "the host name"
  for dir in /home /opt "$WORK"; do private_to_sandbox "$dir"; done
  has_homes
  visible() {
    [ -f "$E2E_DIR/lib.sh" ] || fail "$1: $E2E_DIR/lib.sh is gone"
    "$AGENT" -h 2>/dev/null || fail "$1: the agent $AGENT does not run"
    [ -d "$KEEP" ] || fail "$1: $KEEP is gone"
    touch "$WORK/$1" || fail "$1: $WORK cannot be written"
  }
  visible "in the sandbox"
  touch /tmp/orv-sandbox-machine
  private_tmp
  [ ! -e /tmp/orv-sandbox-machine ] || fail "private_tmp keeps the machine's /tmp"
  visible "after private_tmp"
  exit 0
fi

expect_eq orv-7 "$(hostname)" "the host name"
ip -o link show lo | grep -q 'state UNKNOWN\|state UP' || fail "loopback is down: $(ip -o link show lo)"
for dir in /home /opt "$WORK" /var/lib/xkb; do private_to_sandbox "$dir"; done
has_homes
expect_eq "" "$(ls -A "$WORK")" "what \$WORK holds"
# A /tmp of this sandbox's own for the layouts' scratch folders; this
# checkout and build stay.
private_tmp
private_to_sandbox /tmp
for path in "$E2E_DIR/lib.sh" "$AGENT" "$WORK"; do [ -e "$path" ] || fail "private_tmp hid $path"; done

checkout=$(cd "$E2E_DIR/../.." && pwd)
build=$(dirname "$AGENT")
agent=$(basename "$AGENT")
mount -t tmpfs tmpfs /srv
# bind FROM TO: FROM also at TO.
bind() { mkdir -p "$2" && mount --bind "$1" "$2"; }
# layout CHECKOUT BUILD KEEP TMPDIR: a sandbox run from a checkout and build
# bound at those places, with $KEEP and $TMPDIR folders there.
layout() {
  mkdir -p "$3" "$4"
  # shellcheck disable=SC2016  # expanded by that bash
  env -u E2E_DIR AGENT="$2/$agent" KEEP="$3" TMPDIR="$4" bash -c 'source "$1/test/e2e/lib.sh"; sandbox orv-8 "$E2E_DIR/sandbox.bash" inside "$1/test/e2e"' \
    _ "$1" || fail "a sandbox from checkout $1, build $2, KEEP $3, TMPDIR $4"
}
bind "$checkout" /home/dev/orv
bind "$build" /opt/build
layout /home/dev/orv /opt/build /opt/keep /home/dev/tmp
bind "$checkout" /opt/src/orv
bind "$build" /tmp/build
ln -s /opt/src/orv /srv/orv
layout /srv/orv /tmp/build /home/dev/keep /tmp
bind "$checkout" /tmp/co/orv
bind "$build" /home/dev/build
layout /tmp/co/orv /home/dev/build /tmp/keep /opt/tmp
