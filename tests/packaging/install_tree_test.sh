#!/bin/sh
# install_tree_test.sh CMAKE BUILD_DIR CC BINDIR LIBDIR INCLUDEDIR UNITDIR CONFIGURED_BINDIR VERSION
#                     MANDIR MAN_PAGES(ON/OFF) SYSCONFDIR
set -eu
cmake_bin=$1 build=$2 cc=$3 bindir=$4 libdir=$5 includedir=$6 unitdir=$7 configured_bindir=$8 version=$9
shift 9
mandir=$1 man_pages=$2 sysconfdir=$3
major=${version%%.*}

fail() { echo "FAIL: $*" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# DESTDIR as well as --prefix: a destination that is absolute in the cache
# still lands inside the temporary directory, never on this machine.
stage=$tmp/stage
prefix=$tmp/prefix
DESTDIR=$stage "$cmake_bin" --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }
root=$stage$prefix
under() { case $1 in /*) echo "$stage$1" ;; *) echo "$root/$1" ;; esac; }

for program in vorlix-agent vorlix-dashboard; do
  [ -x "$(under "$bindir")/$program" ] || fail "$program not installed in $bindir"
done
"$(under "$bindir")/vorlix-dashboard" serve --help >/dev/null || fail "installed vorlix-dashboard does not run"

lib=$(under "$libdir")
real=libvorlix-agent.so.$version
[ -f "$lib/$real" ] && [ ! -L "$lib/$real" ] || fail "$real missing"
[ "$(readlink "$lib/libvorlix-agent.so.$major")" = "$real" ] || fail "soname link wrong"
[ "$(readlink "$lib/libvorlix-agent.so")" = "libvorlix-agent.so.$major" ] || fail "development link wrong"
soname=$(readelf -d "$lib/$real" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libvorlix-agent.so.$major" ] || fail "soname is '$soname'"

[ -f "$(under "$includedir")/vorlix/agent.h" ] || fail "header not installed"

# A host program built only from what pkg-config hands out must find the
# header and link against the installed library by its soname.
export PKG_CONFIG_PATH="$lib/pkgconfig"
[ -f "$PKG_CONFIG_PATH/vorlix-agent.pc" ] || fail ".pc file not installed"
[ "$(pkg-config --modversion vorlix-agent)" = "$version" ] || fail "pkg-config version"
flags=$(pkg-config --cflags --libs vorlix-agent) || fail "pkg-config --cflags --libs failed"
cat >"$tmp/host.c" <<'C'
#include <vorlix/agent.h>
int main(int argc, char** argv) { (void)argv; return argc > 5 ? StartVorlixAgent(0) + StopVorlixAgent() : 0; }
C
# shellcheck disable=SC2086
"$cc" -o "$tmp/host" "$tmp/host.c" $flags || fail "cannot build against the installed library ($flags)"
readelf -d "$tmp/host" | grep -q "NEEDED.*\[libvorlix-agent.so.$major\]" || fail "host does not need the soname"

units=$(under "$unitdir")
for unit in vorlix-agent.service vorlix-dashboard.service; do
  [ -f "$units/$unit" ] || fail "$unit not installed in $unitdir"
done
grep -qx "ExecStart=$configured_bindir/vorlix-agent" "$units/vorlix-agent.service" || fail "agent ExecStart"
grep -qx "RestartForceExitStatus=42" "$units/vorlix-agent.service" || fail "agent restart on update"
grep -qx "EnvironmentFile=-$sysconfdir/vorlix/agent.env" "$units/vorlix-agent.service" ||
  fail "agent EnvironmentFile"
env_file=$(under "$sysconfdir")/vorlix/agent.env
[ -f "$env_file" ] || fail "agent.env not installed in $sysconfdir/vorlix"
[ "$(stat -c %a "$env_file")" = 600 ] || fail "agent.env is readable by others"
# Nothing is set but the switch that keeps a packaged agent from replacing itself.
[ "$(grep -v '^#' "$env_file" | grep .)" = "AGENT_DISABLE_AUTO_UPDATE=true" ] ||
  fail "agent.env sets more than AGENT_DISABLE_AUTO_UPDATE"
grep -qx "User=vorlix-dashboard" "$units/vorlix-dashboard.service" || fail "dashboard User="

if [ "$man_pages" = ON ]; then
  man1=$(under "$mandir")/man1
  for page in vorlix-agent vorlix-dashboard; do
    gzip -t "$man1/$page.1.gz" 2>/dev/null || fail "$page.1.gz missing or not gzip"
  done
  # Without roff's escaped hyphens, for plain patterns.
  agent_man=$(gzip -dc "$man1/vorlix-agent.1.gz" | sed 's/\\-/-/g')
  # From --help: the options and the subcommands; from the include: the rest.
  for want in '--prefer-ip-version' '^\.SH COMMANDS' 'vorlix-agent check-mem' '^\.SH "EXIT STATUS"' \
    '^\.B 42' '^\.SH FILES' '^\.SH ENVIRONMENT' '^\.SH "SEE ALSO"'; do
    printf '%s\n' "$agent_man" | grep -q -- "$want" || fail "vorlix-agent(1) lacks $want"
  done
  gzip -dc "$man1/vorlix-dashboard.1.gz" | sed 's/\\-/-/g' | grep -q 'vorlix-dashboard serve' ||
    fail "vorlix-dashboard(1) lacks its serve command"
else
  echo "help2man not found: manual pages not checked"
fi

example=$root/share/doc/vorlix-agent/examples/hardening.conf.example
[ -f "$example" ] || fail "hardening example not installed"
[ -f "$root/share/doc/vorlix-agent/operating.md" ] || fail "operating.md not installed"

if command -v systemd-analyze >/dev/null 2>&1; then
  # The units name the configured prefix; point them at this tree to verify them.
  check=$tmp/units
  mkdir -p "$check/vorlix-agent.service.d"
  for unit in vorlix-agent.service vorlix-dashboard.service; do
    sed "s#^ExecStart=$configured_bindir/#ExecStart=$(under "$bindir")/#" "$units/$unit" >"$check/$unit"
  done
  cp "$example" "$check/vorlix-agent.service.d/hardening.conf"
  # Documentation=man:... is checked against the pages just installed.
  man_check=--man=no
  [ "$man_pages" = ON ] && man_check=--man=yes
  out=$(MANPATH=$(under "$mandir") systemd-analyze verify "$man_check" \
    "$check/vorlix-agent.service" "$check/vorlix-dashboard.service" 2>&1) ||
    { echo "$out" >&2; fail "systemd-analyze verify"; }
  [ -z "$out" ] || { echo "$out" >&2; fail "systemd-analyze verify warned"; }
else
  echo "systemd-analyze not found: units not verified"
fi
echo "install tree ok: $root"
