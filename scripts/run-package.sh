# ./run package: the Debian packages, built with CPack in build-package/
# (installed under /usr, manual pages made with help2man) and left in
# build/packages/. Then a check of what each package holds and depends on.
# Install them with: apt install ./build/packages/*.deb
# Sourced by ./run.

# The gateway in the tools' package links libmosquitto and libmodbus, the
# panel Qt's WebSockets.
PACKAGES_package=("${PACKAGES_tools[@]}" dpkg-dev file help2man libmosquitto-dev libmodbus-dev
  libqt5websockets5-dev)

cmd_package() {
  local dir="$ROOT/build-package" out="$ROOT/build/packages"
  configure_and_build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DSANITIZE= -DQEN_TESTS=OFF -DQEN_BENCH=OFF -DQEN_MAN_PAGES=ON "$(werror_option)"
  rm -rf "$dir/cpack" "$out"
  (cd "$dir" && cpack -G DEB -B "$dir/cpack")
  mkdir -p "$out"
  mv "$dir"/cpack/*.deb "$out/"
  cmake -DPACKAGES="$out" -DBUILD="$dir" -P "$ROOT/tests/packages/check_packages.cmake"
  echo "package: $(cd "$out" && echo *.deb) in build/packages/"
}
