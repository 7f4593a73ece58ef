# ./run trial: the install trial. Builds the Qt 5 and the Qt 6 packages
# (./run package, QT=6 ./run package), then installs all of them side by
# side into a fresh Debian 12 minbase root that never saw the source (the
# root machinery of ./run fresh, scripts/run-fresh.sh) and, there:
#   - runs the tools from the PATH on the installed driver;
#   - builds a host for each Qt with find_package (linked, and on the
#     headers alone with dlopen; QT_NO_CREATE_VERSIONLESS_TARGETS=ON) and
#     with pkg-config (linked and dlopen), installs them and has each read a
#     register from plcsim;
#   - has a host meet the other Qt's driver, which must fail at load with
#     the loader's message, never crash;
#   - removes, purges and reinstalls the packages: nothing may be left.
# It starts from the minbase root that ./run fresh keeps in build-fresh/
# (built again when older than a day); the log is
# build-trial/logs/trial.log. Needs root, as ./run fresh does.
# Sourced by ./run.
# SPDX-License-Identifier: MIT

PACKAGES_trial=(debootstrap git)
TRIAL_TIMEOUT=1800

# The trial's script, run in the root as /root/fresh-trial.sh; the packages
# are in /root/debs/, the clone (for the consumer's sources) in
# /root/Morlisk_Qen.
trial_inner_script() {
  cat <<'INNER'
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
src=/root/Morlisk_Qen/tests/consumer/host
debs=(/root/debs/*.deb)
packages=()
for deb in "${debs[@]}"; do packages+=("$(dpkg-deb -f "$deb" Package)"); done
step() { echo "trial: $*"; }
fail() {
  echo "trial: FAILED: $*"
  exit 1
}

step "installing ${packages[*]}, a compiler, CMake and pkg-config"
apt-get update -q >/dev/null
apt-get install -y -q --no-install-recommends "${debs[@]}" g++ cmake make pkg-config >/dev/null
libdir="/usr/lib/$(gcc -print-multiarch)"
qt6dir="$libdir/morlisk-qen-qt6"

step "the tools from the PATH"
for tool in qenhost plcsim qengate qenpanel; do
  "$tool" --version >/dev/null || fail "$tool --version"
done
qenhost --read D0 >/root/qenhost.out || fail "qenhost --read D0 on the installed driver: $(cat /root/qenhost.out)"
[ "$(ldconfig -p | grep -c 'libMorlisk_Qen\.so\.1 ')" = 1 ] ||
  fail "the loader's cache should hold the Qt 5 library only: $(ldconfig -p | grep Morlisk || true)"

# Hosts of both Qt majors, each built four ways and installed into /opt/qtN.
build_hosts() {
  local qt="$1" package="$2" pc="$3" out="/opt/qt$1"
  cmake -S "$src" -B "/root/build-qt$qt" -DQEN_PACKAGE="$package" -DCMAKE_BUILD_TYPE=Release \
    -DQT_NO_CREATE_VERSIONLESS_TARGETS=ON -DCMAKE_INSTALL_PREFIX="$out" >/dev/null
  cmake --build "/root/build-qt$qt" >/dev/null
  cmake --install "/root/build-qt$qt" >/dev/null
  # shellcheck disable=SC2046 # pkg-config's flags are words.
  g++ -std=c++17 -O2 "$src/host.cpp" $(pkg-config --cflags --libs "$pc") -o "$out/bin/pc_host"
  local runpath=""
  if [ "$qt" = 6 ]; then runpath="-Wl,-rpath,$(pkg-config --variable=libdir "$pc")"; fi
  # shellcheck disable=SC2046 # The headers, and Qt's core, which the host links itself.
  g++ -std=c++17 -O2 -DCONSUMER_DLOPEN "$src/host.cpp" $(pkg-config --cflags "$pc") \
    $(pkg-config --libs "Qt${qt}Core") $runpath -ldl -o "$out/bin/pc_dlopen_host"
}
step "building the Qt 5 and Qt 6 hosts (find_package and pkg-config, linked and dlopen)"
build_hosts 5 Morlisk_Qen morlisk-qen
build_hosts 6 Morlisk_Qen6 morlisk-qen-qt6
rm -rf /root/build-qt5 /root/build-qt6

printf 'D100 = 4321\nD101 = 77\n' >/root/preset.txt
# reads HOST: HOST reads D100 from a new plcsim, which is stopped by its pid.
reads() {
  rm -f /root/sim.out
  mkfifo /root/sim.out
  plcsim --listen 127.0.0.1:0 --load /root/preset.txt >/root/sim.out 2>/dev/null &
  local pid=$! line="" out
  exec 3</root/sim.out
  IFS= read -r -t 30 line <&3 || true
  case "$line" in
  "listening 127.0.0.1:"*) ;;
  *)
    kill "$pid" 2>/dev/null
    fail "plcsim did not start: $line"
    ;;
  esac
  local status=0
  out="$("$1" "${line##*:}" 100 2>&1)" || status=$?
  kill "$pid"
  [ "$status" = 0 ] || fail "$1: exit status $status: $out"
  wait "$pid" 2>/dev/null || true
  exec 3<&-
  [ "$out" = "D100 = 4321" ] || fail "$1 printed: $out"
  echo "  $1: $out"
}
step "each installed host reads the PLC through its own Qt's driver"
for qt in 5 6; do
  for host in consumer_host consumer_dlopen_host pc_host pc_dlopen_host; do
    reads "/opt/qt$qt/bin/$host"
  done
done

# refused WANT CMD...: CMD must fail (not by a signal) and say WANT.
refused() {
  local want="$1" status=0 out
  shift
  out="$("$@" 2>&1)" || status=$?
  [ "$status" != 0 ] && [ "$status" -lt 128 ] || fail "$*: exit status $status, wanted a refusal: $out"
  case "$out" in
  *"$want"*) echo "  refused ($status): $out" ;;
  *) fail "$*: no \"$want\" in: $out" ;;
  esac
}
step "a host that meets the other Qt's driver is refused at load"
refused "version MORLISK_QEN_QT6_1" /opt/qt6/bin/consumer_dlopen_host 1 100 "$libdir/libMorlisk_Qen.so.1"
refused "version MORLISK_QEN_1" /opt/qt5/bin/consumer_dlopen_host 1 100 "$qt6dir/libMorlisk_Qen.so.1"
refused "version \`MORLISK_QEN_QT6_1' not found" env LD_LIBRARY_PATH="$libdir" /opt/qt6/bin/consumer_host 1 100
refused "version \`MORLISK_QEN_QT6_1' not found" env LD_LIBRARY_PATH="$libdir" /opt/qt6/bin/pc_host 1 100
rm -rf /opt/qt5 /opt/qt6

# Files of ours anywhere in the root but the clone and the packages.
ours() {
  find / -xdev \( -path /root -o -path /proc -o -path /sys -o -path /dev \) -prune -o \
    \( -iname '*morlisk*' -o -name 'qenhost*' -o -name 'plcsim*' -o -name 'qengate*' -o \
    -name 'qenpanel*' \) -print
}
step "remove, purge and reinstall"
apt-get remove -y -q "${packages[@]}" >/dev/null
# (apt knows local packages only while they are installed.)
dpkg --purge "${packages[@]}" >/dev/null
for p in "${packages[@]}"; do
  case "$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null)" in
  "" | un*) ;;
  *) fail "$p is still known to dpkg after the purge" ;;
  esac
done
left="$(ours)"
[ -z "$left" ] || fail "purged, yet left behind: $left"
! ldconfig -p | grep -q Morlisk || fail "the loader's cache still names the library"
apt-get install -y -q --no-install-recommends "${debs[@]}" >/dev/null
qenhost --read D0 >/root/qenhost.out || fail "qenhost after the reinstall: $(cat /root/qenhost.out)"
step "passed: both Qt contracts side by side, each host on its own driver"
INNER
}

# Called by fresh_command once the root holds the clone.
fresh_prepare_trial() {
  local dir="$1"
  mkdir -p "$dir/root/debs"
  cp "$ROOT"/build/packages/*.deb "$ROOT"/build-qt6/packages/*.deb "$dir/root/debs/"
  trial_inner_script >"$dir/root/fresh-trial.sh"
}

cmd_trial() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "run: trial builds and enters a Debian root (debootstrap, chroot, mounts): run it as root," >&2
    echo "run: for example sudo ./run trial" >&2
    exit 2
  fi
  "$ROOT/run" package
  QT=6 "$ROOT/run" package
  local base="$ROOT/build-trial"
  mkdir -p "$base/logs"
  local tarball
  tarball="$(fresh_minbase)" || exit 1
  FRESH_TIMEOUT[trial]=$TRIAL_TIMEOUT
  if ! fresh_command trial "$tarball" "$base"; then
    echo "trial: FAILED (log: build-trial/logs/trial.log)" >&2
    exit 1
  fi
  echo "trial: the Qt 5 and Qt 6 packages passed side by side in a fresh Debian 12 root"
}
