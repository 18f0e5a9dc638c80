# shellcheck shell=bash
# A Debian machine under its own systemd, for the package test: its root is
# made once by mmdebstrap from this machine's Debian sources and kept in
# ROOT_CACHE under a key of its package list; each run boots a throw-away
# overlay of it with systemd-nspawn (PID 1 systemd, cgroup2, a BPF-capable
# seccomp filter for IPAddressAllow=) in a network of its own, joined to the
# test's by a veth pair, and enters it with nsenter.
#
# make_root runs on the machine itself; the rest in the test's sandbox,
# where /run, the veth's far end and the overlay are the sandbox's own.

MACHINE=orv-9
ROOT_CACHE=/var/cache/orv-monitoring-agent-tests
# The veth pair: the machine's end, and on the test's end an address the
# scrape-access drop-in lets in and one it does not, for each family.
MACHINE_V4=192.0.2.1 ALLOWED_V4=192.0.2.10 REFUSED_V4=192.0.2.99
MACHINE_V6=2001:db8::1 ALLOWED_V6=2001:db8::10 REFUSED_V6=2001:db8::99

# make_root PACKAGE...: the path of a root of the variant "important" with
# PACKAGEs, made when missing (roots under other keys are then removed).
make_root() {
  local sources list key dir lock
  sources=$(debian_sources)
  if [ -z "$sources" ]; then
    # apt lists only the targets whose index it has fetched.
    apt-get update -qq >/dev/null 2>&1 || true
    sources=$(debian_sources)
  fi
  [ -n "$sources" ] || fail "no $(codename) suites in apt's sources"
  list=$(printf '%s\n' "$@" | sort -u)
  key=$(printf '%s\n' important "$(dpkg --print-architecture)" "$sources" "$list" | sha256sum | cut -c1-16)
  dir=$ROOT_CACHE/root-$key
  mkdir -p "$ROOT_CACHE"
  exec {lock}>"$ROOT_CACHE/lock"
  flock "$lock"
  if [ ! -d "$dir" ]; then
    local new=$ROOT_CACHE/new-$key mirrors
    rm -rf "$new"
    mapfile -t mirrors <<<"$sources"
    mmdebstrap --variant=important --include="$(paste -sd, <<<"$list")" "$(codename)" "$new" "${mirrors[@]}" \
      >"$ROOT_CACHE/mmdebstrap.log" 2>&1 || fail "mmdebstrap: $(tail -n 20 "$ROOT_CACHE/mmdebstrap.log")"
    find "$ROOT_CACHE" -mindepth 1 -maxdepth 1 -name 'root-*' -exec rm -rf {} +
    mv "$new" "$dir"
  fi
  exec {lock}>&-
  echo "$dir"
}

codename() { (. /etc/os-release && echo "$VERSION_CODENAME"); }

# debian_sources: the Debian suites of this machine's own apt sources (the
# release, its updates and its security updates), one "deb URI SUITE
# COMPONENT..." line per repository.
debian_sources() {
  # shellcheck disable=SC2016
  apt-get indextargets --format '$(TARGET_OF) $(REPO_URI) $(RELEASE) $(COMPONENT)' 'Created-By: Packages' |
    awk -v c="$(codename)" '$1 == "deb" && $3 ~ ("^" c "(-updates|-security)?$") {
        k = $1 " " $2 " " $3; if (!index(a[k] " ", " " $4 " ")) a[k] = a[k] " " $4 }
      END { for (k in a) print k a[k] }' | sort
}

# in_machine CMD...: runs CMD in the machine as root, with a clean
# environment.
in_machine() {
  nsenter -t "$leader" -m -u -i -n -p -C -- \
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
}

# boot: boots the overlay of $ROOT (made at the first boot, kept across
# reboots) with this test's tree at /mnt/e2e and the packages at
# /mnt/packages and /mnt/upgrade; sets $nspawn and $leader (the machine's
# PID 1), and addresses both ends of the veth.
boot() {
  if [ -z "${machine_root:-}" ]; then
    # nspawn keeps its state under /run/systemd/nspawn.
    mount -t tmpfs tmpfs /run
    mkdir "$WORK/upper" "$WORK/overlay" "$WORK/root"
    mount -t overlay overlay -o "lowerdir=$ROOT,upperdir=$WORK/upper,workdir=$WORK/overlay" "$WORK/root"
    echo "$MACHINE" >"$WORK/root/etc/hostname"
    machine_root=$WORK/root
  fi
  SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn -b -D "$machine_root" --machine="$MACHINE" \
    --register=no --keep-unit --private-network --network-veth --system-call-filter=bpf --console=pipe \
    --bind-ro="$E2E_DIR:/mnt/e2e" --bind-ro="$PACKAGES:/mnt/packages" --bind-ro="$UPGRADE:/mnt/upgrade" \
    </dev/null >>"$WORK/console" 2>&1 &
  nspawn=$!
  wait_for 30 found_leader || fail "the machine did not start: $(tail -n 20 "$WORK/console")"
  wait_for 60 booted || fail "the machine did not boot ($state): $(tail -n 20 "$WORK/console")"
  local far=ve-$MACHINE
  ip link set "$far" up
  ip addr add "$ALLOWED_V4/24" dev "$far"
  ip addr add "$REFUSED_V4/24" dev "$far"
  ip addr add "$ALLOWED_V6/64" dev "$far" nodad
  ip addr add "$REFUSED_V6/64" dev "$far" nodad
  in_machine ip addr add "$MACHINE_V4/24" dev host0
  in_machine ip addr add "$MACHINE_V6/64" dev host0 nodad
  in_machine ip link set host0 up
  if [ -z "${machine_booted:-}" ]; then
    # The machine's /sys is read-only: its huge-page setting for shared
    # memory becomes a file of its own until the first reboot, so that a
    # stage can set it as an operator would, and see that the package's
    # maintainer scripts leave it.
    echo "always within_size advise [never] deny force" | in_machine tee /run/shmem_enabled >/dev/null
    in_machine mount --bind /run/shmem_enabled /sys/kernel/mm/transparent_hugepage/shmem_enabled
    machine_booted=1
  fi
}
found_leader() { leader=$(pgrep -P "$nspawn" -x systemd); }
# The boot has ended; "degraded" (a unit failed) is for the stages to judge.
booted() {
  state=$(in_machine timeout 30 systemctl is-system-running --wait 2>/dev/null) || true
  [ "$state" = running ] || [ "$state" = degraded ]
}

# reboot_machine, poweroff_machine: as systemctl inside does them; nspawn
# ends with 133 for a reboot, and the machine boots again.
reboot_machine() {
  local rc=0
  in_machine systemctl reboot
  wait "$nspawn" || rc=$?
  expect_eq 133 "$rc" "nspawn's exit status on reboot"
  boot
}
poweroff_machine() {
  in_machine systemctl poweroff
  wait "$nspawn" || fail "nspawn's exit status on poweroff: $?"
}

# run_stage FILE: sources a stage named *.host.sh here, runs any other in
# the machine.
run_stage() {
  local file=$1 name start=$SECONDS
  name=$(basename "$file" .sh)
  case "$file" in
  *.host.sh)
    # shellcheck disable=SC1090
    source "$file"
    ;;
  *) in_machine bash "/mnt/e2e/package/${file##*/}" || fail "stage $name" ;;
  esac
  echo "stage $name: $((SECONDS - start)) s" >&2
}

# reaches FROM: the agent's /metrics answers a client bound to FROM (one of
# the test's addresses), over the family of FROM.
reaches() {
  local to=$MACHINE_V4
  [[ "$1" != *:* ]] || to="[$MACHINE_V6]"
  curl -sf --max-time 3 --interface "$1" -o /dev/null "http://$to:8080/metrics"
}

# expect_scrape_access: the scrape-access drop-in in force: the allowed
# addresses get in, the others get nothing, over IPv4 and IPv6.
expect_scrape_access() {
  local from
  for from in "$ALLOWED_V4" "$ALLOWED_V6"; do
    wait_for 10 reaches "$from" || fail "$from, allowed, does not reach the agent"
  done
  for from in "$REFUSED_V4" "$REFUSED_V6"; do
    ! reaches "$from" || fail "$from, not allowed, reaches the agent"
  done
}
