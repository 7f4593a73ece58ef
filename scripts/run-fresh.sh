# ./run fresh: proves that the README's commands need nothing but bash and
# the clone. Builds a Debian 12 minbase root with debootstrap (from the
# mirror this machine's apt uses, plus git, as a new user has), then, in a
# new copy of that root for each command, clones this project (its committed
# HEAD) and runs the command there with nothing else installed:
#   demo    ./run demo, 3 s of live values
#   test    ./run test, the whole suite
#   panel   ./run panel until it prints its address
# Each command's result and the tail of its log are printed; the logs stay in
# build-fresh/logs/. Every mount lives in a mount and process namespace of
# its own, so nothing is left mounted and nothing left running when a
# command ends, fails or is interrupted. Needs root (debootstrap, chroot).
#
# The minbase root and the downloaded packages are shared with ./run trial:
# a root built less than a day ago is used again, and both go when this
# command ends.
# FRESH_COMMANDS="demo panel" picks the commands; FRESH_MIRROR=URL the mirror;
# FRESH_KEEP=1 keeps the roots for a look inside afterwards.
# Sourced by ./run.
# SPDX-License-Identifier: MIT

PACKAGES_fresh=(debootstrap git)

FRESH_SUITE=bookworm
# Upper bounds on a whole command, package installation included, so that a
# hung step ends the check rather than CI's time.
declare -A FRESH_TIMEOUT=([demo]=1800 [test]=3600 [panel]=1800)
# How long ./run panel may take to print its address once it has built.
FRESH_PANEL_READY_SECONDS=120
FRESH_LOG_TAIL=25
FRESH_ERROR_LINES='CMake Error|error:|FAILED:|[*][*][*]Failed|Could NOT find|^E: '

# The Debian repositories this machine's apt uses, as "URI SUITE" lines.
fresh_repositories() {
  apt-get indextargets --format '$(ORIGIN) $(REPO_URI) $(RELEASE)' 'Identifier: Packages' 2>/dev/null |
    awk '$1 == "Debian" { print $2, $3 }' | sort -u
}

fresh_mirror() {
  if [ -n "${FRESH_MIRROR:-}" ]; then
    echo "$FRESH_MIRROR"
    return
  fi
  local uri
  uri="$(fresh_repositories | awk -v s="$FRESH_SUITE" '$2 == s { print $1; exit }')"
  echo "${uri:-http://deb.debian.org/debian/}"
}

# A mount still held below DIR: the check's own namespaces make that
# impossible, so one found is reported rather than silently removed.
fresh_mounts_below() {
  awk -v d="$1/" 'index($5 "/", d) == 1 { print $5 }' /proc/self/mountinfo
}

fresh_remove_root() {
  local dir="$1"
  [ -e "$dir" ] || return 0
  if [ -n "$(fresh_mounts_below "$dir")" ]; then
    echo "fresh: still mounted below $dir, not removed:" >&2
    fresh_mounts_below "$dir" >&2
    return 1
  fi
  rm -rf --one-file-system "$dir"
}

# fresh_base_root TARBALL LOG MIRROR: the minbase root every command starts from.
fresh_base_root() {
  local tarball="$1" log="$2" mirror="$3" dir
  dir="$(dirname "$tarball")/base-root"
  fresh_remove_root "$dir" || return 1
  echo "fresh: building a Debian 12 minbase root from $mirror (log: $log)"
  if ! debootstrap --variant=minbase --include=git "$FRESH_SUITE" "$dir" "$mirror" >"$log" 2>&1; then
    echo "fresh: could not build a Debian 12 root with debootstrap from $mirror;" >&2
    echo "fresh: the mirror must be reachable (FRESH_MIRROR=URL picks another). Its log ends:" >&2
    tail -n "$FRESH_LOG_TAIL" "$log" >&2
    fresh_remove_root "$dir"
    return 1
  fi
  # The same repositories as this machine, so a package this machine's
  # apt can see is the one the new user gets.
  local repos
  repos="$(fresh_repositories)"
  if [ -n "$repos" ]; then
    printf '%s\n' "$repos" | awk '{ print "deb " $1 " " $2 " main" }' >"$dir/etc/apt/sources.list"
  fi
  # What Debian's installer writes and debootstrap does not: without it
  # "localhost" does not resolve, which no installed machine is like.
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$dir/etc/hosts"
  # Services that packages start at install wait for a real boot: a chroot
  # must not start them on this machine's network.
  printf '#!/bin/sh\nexit 101\n' >"$dir/usr/sbin/policy-rc.d"
  chmod 755 "$dir/usr/sbin/policy-rc.d"
  tar -C "$dir" -cf "$tarball" . && fresh_remove_root "$dir"
}

# A minbase root younger than this is used again (by ./run trial and
# ./run fresh alike): it is what debootstrap would build now.
FRESH_ROOT_MAX_AGE_MINUTES=1440

# fresh_minbase: the path of the shared minbase tarball, built when it is
# missing or older than FRESH_ROOT_MAX_AGE_MINUTES.
fresh_minbase() {
  local base="$ROOT/build-fresh" tarball="$ROOT/build-fresh/minbase.tar"
  mkdir -p "$base/logs"
  if [ -z "$(find "$tarball" -mmin "-$FRESH_ROOT_MAX_AGE_MINUTES" 2>/dev/null)" ]; then
    rm -f "$tarball"
    fresh_base_root "$tarball" "$base/logs/debootstrap.log" "$(fresh_mirror)" >&2 || return 1
  else
    echo "fresh: using the minbase root built $(date -r "$tarball" '+%F %H:%M')" >&2
  fi
  echo "$tarball"
}

# The script each root runs as the first process of its own namespace.
fresh_inner_script() {
  cat <<'INNER'
set -uo pipefail
cmd="$1" ready="$2"
cd /root/Morlisk_Qen
case "$cmd" in
demo) QEN_DEMO_SECONDS=3 ./run demo </dev/null ;;
test) ./run test </dev/null ;;
panel)
  # Until it prints its address; then it is stopped by its pid.
  mkfifo /root/panel.out
  # A free port: another panel on this machine may hold the default one.
  QEN_PANEL_LISTEN=127.0.0.1:0 ./run panel </dev/null >/root/panel.out 2>&1 &
  pid=$!
  exec 3</root/panel.out
  status=1 deadline=0 line=""
  while :; do
    if IFS= read -r -t 5 line <&3; then
      echo "$line"
      case "$line" in
      "panel: qenpanel with"*) deadline=$((SECONDS + ready)) ;;
      "qenpanel: serving http://"*)
        status=0
        break
        ;;
      esac
    elif [ $? -le 128 ]; then
      echo "fresh: ./run panel ended before it printed an address"
      break
    fi
    if [ "$deadline" -gt 0 ] && [ "$SECONDS" -gt "$deadline" ]; then
      echo "fresh: no address within ${ready} s of the build"
      break
    fi
  done
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  [ "$status" = 0 ] && echo "fresh: the panel printed its address and was stopped"
  exit "$status"
  ;;
*) exec /bin/bash "/root/fresh-$cmd.sh" ;;
esac
INNER
}

# fresh_command CMD TARBALL [BASE]: CMD in a new root below BASE (the
# tarball's folder by default), its log in BASE/logs; its status.
fresh_command() {
  local cmd="$1" tarball="$2" base="${3:-$(dirname "$2")}"
  # Every root, whichever command made it, shares the downloaded packages.
  local dir="$base/root-$cmd" log="$base/logs/$cmd.log" archives="$ROOT/build-fresh/apt-archives"
  fresh_remove_root "$dir" || return 1
  mkdir -p "$dir" "$archives/partial"
  tar -C "$dir" -xf "$tarball"
  git clone -q --no-hardlinks "$ROOT" "$dir/root/Morlisk_Qen"
  cp -L /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
  fresh_inner_script >"$dir/root/fresh-inner.sh"
  # Another command that runs in such a root (./run trial) brings its own
  # files and its own script, /root/fresh-CMD.sh.
  if declare -F "fresh_prepare_$cmd" >/dev/null; then
    "fresh_prepare_$cmd" "$dir" || return 1
  fi
  # What a user might set; nothing else of this environment goes in.
  local pass=() v
  for v in WERROR JOBS CI http_proxy https_proxy no_proxy; do
    [ -n "${!v:-}" ] && pass+=("$v=${!v}")
  done
  echo "fresh: $cmd: ./run $cmd in a new root (log: $log)"
  local status=0 started=$SECONDS
  # unshare kills the namespace's first process when it goes itself, and
  # with it every process of the namespace: a timeout or a Ctrl-C here
  # leaves nothing running and nothing mounted.
  timeout --kill-after=30 "${FRESH_TIMEOUT[$cmd]}" \
    unshare --mount --pid --fork --kill-child --propagation private -- /bin/bash -c '
      set -e
      dir="$1" archives="$2"
      shift 2
      mount -t proc proc "$dir/proc"
      mount -t sysfs sysfs "$dir/sys"
      mount --rbind /dev "$dir/dev"
      # The roots share downloaded packages, not installed ones.
      mount --bind "$archives" "$dir/var/cache/apt/archives"
      chroot "$dir" "$@"
    ' fresh "$dir" "$archives" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root TERM=dumb "${pass[@]}" /bin/bash /root/fresh-inner.sh "$cmd" "$FRESH_PANEL_READY_SECONDS" \
    >"$log" 2>&1 </dev/null &
  local pid=$! interrupted=""
  trap 'interrupted=1; kill -TERM "$pid" 2>/dev/null' INT TERM
  wait "$pid" || status=$?
  # A signal ends the wait early: wait again for the namespace to be gone.
  while kill -0 "$pid" 2>/dev/null; do wait "$pid" || true; done
  trap - INT TERM
  local took=$((SECONDS - started))
  if [ -n "$interrupted" ]; then
    fresh_remove_root "$dir"
    echo "fresh: $cmd: interrupted after ${took} s; nothing of it is left running or mounted"
    exit 130
  fi
  if [ "$status" = 0 ]; then
    echo "fresh: $cmd: passed in ${took} s; its log ends:"
  elif [ "$status" = 124 ] || [ "$status" = 137 ]; then
    echo "fresh: $cmd: FAILED: still running after ${FRESH_TIMEOUT[$cmd]} s; its log ends:"
  else
    echo "fresh: $cmd: FAILED with exit status $status after ${took} s; its log ends:"
  fi
  tail -n "$FRESH_LOG_TAIL" "$log" | sed 's/^/  | /'
  # The first error may be far above the tail (a build goes on after it).
  if [ "$status" != 0 ] && grep -qE "$FRESH_ERROR_LINES" "$log"; then
    echo "fresh: $cmd: its first errors:"
    grep -m 5 -E "$FRESH_ERROR_LINES" "$log" | sed 's/^/  | /'
  fi
  if [ -z "${FRESH_KEEP:-}" ]; then fresh_remove_root "$dir" || status=1; fi
  return "$status"
}

cmd_fresh() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "run: fresh builds and enters Debian roots (debootstrap, chroot, mounts): run it as root," >&2
    echo "run: for example sudo ./run fresh" >&2
    exit 2
  fi
  local commands=(${FRESH_COMMANDS:-demo test panel}) c
  for c in "${commands[@]}"; do
    if [ -z "${FRESH_TIMEOUT[$c]:-}" ]; then
      echo "run: FRESH_COMMANDS takes demo, test and panel, not '$c'" >&2
      exit 2
    fi
  done
  if [ -n "$(git -C "$ROOT" status --porcelain --untracked-files=no)" ]; then
    echo "fresh: the roots get a clone of the committed HEAD; uncommitted changes are not in it"
  fi
  local base="$ROOT/build-fresh"
  mkdir -p "$base/logs"
  local tarball
  tarball="$(fresh_minbase)" || exit 1
  local failed=()
  for c in "${commands[@]}"; do
    fresh_command "$c" "$tarball" || failed+=("$c")
  done
  if [ -z "${FRESH_KEEP:-}" ]; then rm -rf "$base/apt-archives" "$tarball"; fi
  if [ ${#failed[@]} -gt 0 ]; then
    echo "fresh: FAILED on a fresh Debian 12 root: ${failed[*]} (logs in build-fresh/logs/)" >&2
    exit 1
  fi
  echo "fresh: ${commands[*]}: each passed on a fresh Debian 12 root with only its own packages"
}
