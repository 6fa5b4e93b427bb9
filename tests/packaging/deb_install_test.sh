#!/bin/sh
# deb_install_test.sh SOURCE_DIR BUILD_DIR
#
# Builds the two Debian packages (packaging/build-debs.sh into
# BUILD_DIR/deb-tree, or takes them from VORLIX_DEBS_DIR), installs them with
# apt into a fresh Debian 12 root, runs the dashboard and the agent there the
# way their units would, sees the agent report, stops both, purges the
# packages and checks that nothing of theirs is left.
#
# Everything that mounts runs in a private mount and PID namespace: the
# mounts and any process left behind vanish with it, whatever happens. The
# programs themselves run in a network namespace of their own that has only
# loopback. Only debootstrap and apt talk to the mirror (the one this
# machine's apt uses). Exits 77 (skipped) without root, debootstrap or the
# mirror.
set -eu

skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
say() { echo "deb_install_test: $*"; }

suite=bookworm
# What apt and dpkg keep for themselves, and the backups of the user
# database that adding and removing a user leave; none of it is the
# packages' own.
ignored='^(var/cache/apt|var/lib/apt|var/log|var/lib/dpkg|var/cache/debconf|var/cache/ldconfig)(/|$)|^etc/ld\.so\.cache$|^etc/(passwd|group|shadow|gshadow|subuid|subgid)-$'

# The first mirror of $suite in this machine's apt sources, one-line or
# deb822 format.
apt_mirror() {
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v suite="$suite" '
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) == suite) { print $i; exit }
      }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v suite="$suite" '
      function flush() {
        if (deb && uri != "" && (" " suites " ") ~ (" " suite " ")) { print uri; exit }
        deb = 0; uri = ""; suites = ""
      }
      /^[ \t]*$/ { flush(); next }
      /^Types:/ { deb = ($0 ~ /[: ]deb( |$)/) }
      /^URIs:/ { uri = $2 }
      /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
      END { flush() }' "$f"
  done
}

# Every path in the root apart from the pseudo file systems and scratch
# space, and a checksum of every file in /etc (a user left in /etc/passwd, or
# a changed /etc/motd, shows there).
snapshot() {
  (cd "$root" &&
    find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./tmp -o -path ./run \) \
      -prune -o -printf '%y %P\n' | sed 's/ $/ ./' &&
    find etc -xdev -type f -exec md5sum {} +) | sort | awk -v re="$ignored" '
      { path = $2 } path !~ re' >"$1"
}

in_root() { chroot "$root" "$@"; }

# The value of KEY= in a unit file (the last one, as systemd reads it),
# continuation lines joined.
unit_value() {
  sed -e ':a' -e '/\\$/{N;s/\\\n/ /;ba' -e '}' "$root$1" | sed -n "s/^$2=//p" | tail -n 1
}

wait_for() { # wait_for SECONDS COMMAND...: true once COMMAND succeeds
  limit=$1
  shift
  i=0
  while [ "$i" -lt $((limit * 5)) ]; do
    "$@" && return 0
    sleep 0.2
    i=$((i + 1))
  done
  return 1
}

# stop_process PID NAME: SIGTERM, as the units' KillSignal, then the exit
# status within the units' TimeoutStopSec.
stop_process() {
  kill -TERM "$1" 2>/dev/null || true
  wait_for 30 sh -c "! kill -0 $1 2>/dev/null" || {
    kill -KILL "$1" 2>/dev/null || true
    fail "$2 did not stop within 30 s of SIGTERM"
  }
  status=0
  wait "$1" || status=$?
  [ "$status" -eq 0 ] || fail "$2 exited with status $status after SIGTERM"
}

# --- Run phase: in its own network namespace, only loopback. ---------------
run_programs() {
  ip link set lo up
  logs=$work/logs
  mkdir -p "$logs"
  clean_env="env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin LANG=C.UTF-8"

  dash_unit=/usr/lib/systemd/system/vorlix-dashboard.service
  agent_unit=/usr/lib/systemd/system/vorlix-agent.service
  dash_exec=$(unit_value $dash_unit ExecStart)
  dash_user=$(unit_value $dash_unit User)
  dash_group=$(unit_value $dash_unit Group)
  dash_dir=$(unit_value $dash_unit WorkingDirectory)
  dash_umask=$(unit_value $dash_unit UMask)
  agent_exec=$(unit_value $agent_unit ExecStart)
  agent_dir=$(unit_value $agent_unit WorkingDirectory)
  agent_env=$(unit_value $agent_unit EnvironmentFile)
  agent_env=${agent_env#-}
  [ -n "$dash_exec" ] && [ -n "$dash_user" ] && [ -n "$agent_exec" ] && [ -n "$agent_env" ] ||
    fail "units lack ExecStart, User or EnvironmentFile"
  listen=$(printf '%s\n' "$dash_exec" | sed -n 's/.*--listen[= ]\([^ ]*\).*/\1/p')
  [ -n "$listen" ] || fail "dashboard ExecStart has no --listen: $dash_exec"

  # As the unit's User= and Group=, with its UMask= and WorkingDirectory=.
  # Each step execs the next, so a background job's pid is the program's.
  as_dashboard="setpriv --reuid=$dash_user --regid=${dash_group:-$dash_user} --init-groups"
  as_dashboard="$as_dashboard $clean_env sh -c"
  dash_shell="umask ${dash_umask:-022}; cd '$dash_dir' && exec"

  # A host added the way the guide says, as the dashboard's user.
  in_root $as_dashboard "$dash_shell vorlix-dashboard host add packaged --data '$dash_dir'" \
    >"$logs/host-add.log" 2>&1 ||
    { cat "$logs/host-add.log" >&2; fail "vorlix-dashboard host add failed"; }
  token=$(sed -n 's/^token: //p' "$logs/host-add.log")
  [ -n "$token" ] || { cat "$logs/host-add.log" >&2; fail "host add printed no token"; }
  chroot "$root" $as_dashboard "$dash_shell $dash_exec" >"$logs/dashboard.log" 2>&1 &
  dash_pid=$!
  wait_for 30 grep -qs '^admin password: ' "$logs/dashboard.log" ||
    { cat "$logs/dashboard.log" >&2; fail "dashboard printed no admin password"; }
  password=$(sed -n 's/^admin password: //p' "$logs/dashboard.log" | head -n 1)

  # Configured the way an operator would: in the environment file. The
  # addresses keep the agent from asking public services for its own.
  cat >>"$root$agent_env" <<EOF
AGENT_ENDPOINT=http://$listen
AGENT_TOKEN=$token
AGENT_INTERVAL=1
AGENT_CUSTOM_IPV4=192.0.2.1
AGENT_CUSTOM_IPV6=2001:db8::1
EOF
  # systemd reads the file as plain assignments; so does this shell.
  chroot "$root" $clean_env sh -c "set -a; . '$agent_env'; set +a; cd '$agent_dir' && exec $agent_exec" \
    >"$logs/agent.log" 2>&1 &
  agent_pid=$!

  # The dashboard's own view: the host has a report.
  reported() {
    [ -s "$work/cookies" ] || {
      body=$(printf '{"username":"admin","password":"%s"}' "$password")
      curl -fsS --max-time 5 -c "$work/cookies" -H 'Content-Type: application/json' \
        -d "$body" "http://$listen/api/web/login" >/dev/null 2>&1 || return 1
    }
    curl -fsS --max-time 5 -b "$work/cookies" "http://$listen/api/web/hosts" 2>/dev/null |
      grep -q '"report":{'
  }
  if ! wait_for 60 reported; then
    echo "--- dashboard log" >&2
    cat "$logs/dashboard.log" >&2
    echo "--- agent log" >&2
    cat "$logs/agent.log" >&2
    fail "the agent's report did not reach the dashboard within 60 s"
  fi
  say "the agent reports to the dashboard"
  if [ -f "$ui_dist/index.html" ]; then
    curl -fsS --max-time 5 "http://$listen/" | grep -qi '<html' || fail "the web UI is not served"
  fi

  grep -qF '[Vorlix] Remote control is enabled on this device' "$root/etc/motd" ||
    fail "no remote-control warning in /etc/motd while the agent runs"
  stop_process "$agent_pid" "vorlix-agent"
  cmp -s "$root/etc/motd" "$work/motd.before" || fail "/etc/motd not restored after the agent stopped"
  stop_process "$dash_pid" "vorlix-dashboard"
}

# --- Inside the private mount and PID namespace. ---------------------------
inner() {
  mkdir -p "$cache"
  tarball=$cache/$suite-minbase-$(dpkg --print-architecture).tgz
  if [ ! -s "$tarball" ]; then
    say "downloading $suite (once; cached in $tarball)"
    mkdir -p "$work/download"
    if ! debootstrap --variant=minbase --make-tarball="$tarball.part" "$suite" "$work/download" \
      "$mirror" >"$work/debootstrap-download.log" 2>&1; then
      rm -f "$tarball.part"
      tail -n 5 "$work/debootstrap-download.log"
      skip "debootstrap could not fetch $suite from $mirror (no network to the mirror?)"
    fi
    mv "$tarball.part" "$tarball"
  fi
  mkdir -p "$root"
  debootstrap --variant=minbase --unpack-tarball="$tarball" "$suite" "$root" "$mirror" \
    >"$work/debootstrap.log" 2>&1 || { tail -n 20 "$work/debootstrap.log" >&2; fail "debootstrap"; }

  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --rbind /dev "$root/dev"
  # Unmounted explicitly too, though the namespace would drop them anyway.
  trap 'umount -R "$root/dev" 2>/dev/null; umount "$root/sys" "$root/proc" 2>/dev/null' EXIT
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  export DEBIAN_FRONTEND=noninteractive
  apt_get() { in_root apt-get -y -q -o Dpkg::Use-Pty=0 "$@"; }

  if ! apt_get update >"$work/apt-update.log" 2>&1; then
    tail -n 5 "$work/apt-update.log"
    skip "apt-get update in the new root failed (no network to the mirror?)"
  fi
  # The dependencies first, so that the snapshot holds them and the
  # comparison after the purge sees only what the packages did.
  deps=$(for deb in "$agent_deb" "$dash_deb"; do dpkg-deb -f "$deb" Depends; done |
    tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | sort -u)
  # shellcheck disable=SC2086
  apt_get install --no-install-recommends $deps >"$work/apt-deps.log" 2>&1 ||
    { tail -n 20 "$work/apt-deps.log" >&2; fail "installing the dependencies: $deps"; }
  snapshot "$work/before"
  cp "$root/etc/motd" "$work/motd.before"

  cp "$agent_deb" "$dash_deb" "$root/tmp/"
  apt_get install --no-install-recommends "/tmp/$(basename "$agent_deb")" \
    "/tmp/$(basename "$dash_deb")" >"$work/apt-install.log" 2>&1 ||
    { cat "$work/apt-install.log" >&2; fail "apt-get install of the packages"; }
  say "installed"

  # What the packages and their scripts set up.
  in_root dpkg-query -W -f='${Conffiles}\n' vorlix-agent | grep -q '^ /etc/vorlix/agent.env ' ||
    fail "/etc/vorlix/agent.env is not a conffile"
  [ "$(stat -c %a "$root/etc/vorlix/agent.env")" = 600 ] || fail "agent.env is not 0600"
  in_root getent passwd vorlix-dashboard >/dev/null || fail "no user vorlix-dashboard"
  # Names as the new root knows them.
  data_dir=$(in_root stat -c '%a %U %G' /var/lib/vorlix-dashboard)
  [ "$data_dir" = "700 vorlix-dashboard vorlix-dashboard" ] ||
    fail "/var/lib/vorlix-dashboard is $data_dir"
  [ -d "$root/var/lib/vorlix-agent" ] || fail "no /var/lib/vorlix-agent"
  for page in vorlix-agent vorlix-dashboard; do
    gzip -dc "$root/usr/share/man/man1/$page.1.gz" | grep -q '^\.TH' || fail "manual page $page(1)"
  done
  if [ -f "$ui_dist/index.html" ]; then
    [ -f "$root/usr/share/vorlix-dashboard/ui/index.html" ] || fail "web UI not in vorlix-dashboard"
  fi
  in_root vorlix-agent --help >/dev/null || fail "installed vorlix-agent --help"
  in_root ldconfig -p | grep -q 'libvorlix-agent.so.1 ' || fail "ldconfig does not know the library"

  unshare --net sh "$self" --run
  say "both programs stopped cleanly"

  # Remove keeps configuration, data and the user; purge takes them away.
  apt_get remove vorlix-agent vorlix-dashboard >"$work/apt-remove.log" 2>&1 ||
    { cat "$work/apt-remove.log" >&2; fail "apt-get remove"; }
  [ -f "$root/etc/vorlix/agent.env" ] || fail "remove took the conffile away"
  [ -d "$root/var/lib/vorlix-dashboard" ] || fail "remove took the dashboard's data away"
  in_root getent passwd vorlix-dashboard >/dev/null || fail "remove took the user away"
  apt_get purge vorlix-agent vorlix-dashboard >"$work/apt-purge.log" 2>&1 ||
    { cat "$work/apt-purge.log" >&2; fail "apt-get purge"; }
  snapshot "$work/after"
  if ! diff -u "$work/before" "$work/after" >"$work/leftovers.diff"; then
    cat "$work/leftovers.diff" >&2
    fail "the purge left files behind or changed files (- before install, + after purge)"
  fi
  say "purge left nothing behind"
}

self=$0
case "${1:-}" in
  --inner)
    inner
    exit 0
    ;;
  --run)
    run_programs
    exit 0
    ;;
esac

[ $# -eq 2 ] || { echo "usage: $0 SOURCE_DIR BUILD_DIR" >&2; exit 2; }
source_dir=$1
build_dir=$2
[ "$(id -u)" -eq 0 ] || skip "needs root (chroot, mounts, namespaces)"
for tool in debootstrap unshare chroot ip curl dpkg-deb; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
mirror=$(apt_mirror | head -n 1)
[ -n "$mirror" ] || skip "no $suite mirror in /etc/apt/sources.list*"

if [ -n "${VORLIX_DEBS_DIR:-}" ]; then
  debs=$VORLIX_DEBS_DIR
else
  say "building the packages in $build_dir/deb-tree"
  sh "$source_dir/packaging/build-debs.sh" "$build_dir/deb-tree" >"$build_dir/deb-tree.list" \
    2>"$build_dir/deb-tree.log" || { tail -n 30 "$build_dir/deb-tree.log" >&2; fail "build-debs.sh"; }
  debs=$build_dir/deb-tree/debs
fi
agent_deb=$(ls "$debs"/vorlix-agent_*.deb 2>/dev/null | head -n 1)
dash_deb=$(ls "$debs"/vorlix-dashboard_*.deb 2>/dev/null | head -n 1)
[ -f "$agent_deb" ] && [ -f "$dash_deb" ] || fail "no packages in $debs"
ui_dist=$build_dir/deb-tree/dashboard/ui/dist

work=$(mktemp -d /tmp/vorlix-deb-test.XXXXXX)
# The namespace has ended when this runs: no mount is left under the root,
# and --one-file-system keeps rm inside the tree in any case.
trap 'rm -rf --one-file-system "$work"' EXIT
root=$work/root
cache=$build_dir/packaging-cache
export self source_dir work root cache mirror agent_deb dash_deb ui_dist suite ignored
status=0
unshare --mount --propagation private --pid --fork --kill-child sh "$self" --inner || status=$?
exit "$status"
