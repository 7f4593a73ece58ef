# ./run panel: qenpanel with the demo project against the built-in
# simulator (counting and toggling values), on 127.0.0.1. Prints the address
# to open and runs until Ctrl-C. QEN_PANEL_LISTEN=HOST:PORT changes where it
# listens (default 127.0.0.1:8620; port 0 picks a free one).
# Sourced by ./run, which has already installed the missing packages.
# SPDX-License-Identifier: MIT

# A CJK font, so that the page's zh texts show as text in a browser here;
# Qt SQL's SQLite driver for the alarm and trend history.
PACKAGES_panel=("${PACKAGES_tools[@]}" libqt5websockets5-dev libqt5sql5-sqlite fonts-wqy-microhei)

cmd_panel() {
  local dir="$ROOT/build"
  local listen="${QEN_PANEL_LISTEN:-127.0.0.1:8620}"
  # A first configuration leaves out the tests and benchmarks, whose
  # packages the panel does not install; ./run test turns them on later.
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEN_TESTS=OFF -DQEN_BENCH=OFF
  fi
  cmake --build "$dir" -j "$JOBS" --target Morlisk_Qen plcsim qenpanel

  # The project is copied so that the editor's saves stay out of the clone.
  local work="$dir/panel-demo"
  mkdir -p "$work"
  [ -f "$work/demo-project.json" ] || cp "$ROOT/tools/qenpanel/demo/demo-project.json" "$work/"
  echo "panel: qenpanel with build/panel-demo/demo-project.json against the built-in simulator"
  echo "panel: at 115200 baud; D100 and D200 count, M0 toggles. Ctrl-C ends it."
  exec "$dir/bin/qenpanel" --project "$work/demo-project.json" --listen "$listen" --baud 115200 \
    --history "$work/history.db" \
    --sim-opt "--load=$ROOT/tools/qenpanel/demo/demo-preset.txt" \
    --sim-opt --count=D100 --sim-opt --count=D200 --sim-opt --toggle=M0 --sim-opt --tick=500
}
