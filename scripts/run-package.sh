# ./run package: the Debian packages, built with CPack in build-package/
# (installed under /usr, the library in the multiarch folder, manual pages
# made with help2man, Debian's hardening flags) and left in build/packages/.
# Then a check of what each package holds and depends on, and lintian.
# ARCH and QT choose the target as for ./run test: QT=6 gives the Qt 6
# library packages (build-package-qt6/ into build-qt6/packages/), ARCH=armhf
# or arm64 the cross-built ones (build-package-armhf/ into
# build-armhf/packages/).
# Install them with: apt install ./build/packages/*.deb
# Sourced by ./run.
# SPDX-License-Identifier: MIT

# The gateway in the tools' package links libmosquitto, OpenSSL, libmodbus
# and libsystemd, the panel Qt's WebSockets.
PACKAGES_package=("${PACKAGES_tools[@]}" dpkg-dev file help2man lintian libmosquitto-dev
  libssl-dev libmodbus-dev libsystemd-dev libqt5websockets5-dev)

# package_finish DEB MULTIARCH: what CPack cannot say. Its DEB generator
# writes ldconfig calls into postinst and postrm whenever a library lies
# below /usr/lib; the library package activates libc's trigger instead
# (cmake/QenPackaging.cmake), so the scripts go. And the Multi-Arch field.
package_finish() {
  local deb="$1" multiarch="$2" tree
  tree="$(mktemp -d)"
  dpkg-deb -R "$deb" "$tree"
  if [ -f "$tree/DEBIAN/triggers" ]; then
    rm -f "$tree/DEBIAN/postinst" "$tree/DEBIAN/postrm"
  fi
  sed -i "/^Multi-Arch:/d; /^Architecture:/a Multi-Arch: $multiarch" "$tree/DEBIAN/control"
  dpkg-deb --root-owner-group -Zxz -b "$tree" "$deb" >/dev/null
  rm -rf "$tree"
}

cmd_package() {
  if [ -n "${SAN:-}" ]; then
    echo "run: packages are built without sanitizers; SAN is for build and test" >&2
    exit 2
  fi
  local suffix=""
  [ -n "$QEN_ARCH" ] && suffix="-$QEN_ARCH"
  [ "$QEN_QT" != 5 ] && suffix="$suffix-qt$QEN_QT"
  local dir="$ROOT/build-package$suffix" out="$ROOT/build$suffix/packages"
  local arch="${QEN_ARCH:-$(dpkg --print-architecture)}" triplet
  triplet="$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)"
  # Debian's flags for the target, the whole hardening set: fortified
  # calls, stack protector, read-only relocations bound at start.
  local flag cppflags cflags cxxflags ldflags
  for flag in CPPFLAGS CFLAGS CXXFLAGS LDFLAGS; do
    printf -v "${flag,,}" '%s' "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all \
      dpkg-architecture -a "$arch" -c dpkg-buildflags --get "$flag" 2>/dev/null)"
  done
  local options
  mapfile -t options < <(target_options)
  # The flags seed a new cache, on top of the toolchain's own; the objects
  # are reused when they are unchanged.
  rm -f "$dir/CMakeCache.txt"
  CFLAGS="$cppflags $cflags" CXXFLAGS="$cppflags $cxxflags" LDFLAGS="$ldflags" \
    cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_INSTALL_LIBDIR="lib/$triplet" -DSANITIZE= -DQEN_TESTS=OFF -DQEN_BENCH=OFF \
    -DQEN_MAN_PAGES=ON "$(werror_option)" "${options[@]}" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  rm -rf "$dir/cpack" "$out"
  # dpkg-shlibdeps looks up the target's libraries (multiarch) by this.
  (cd "$dir" && DEB_HOST_ARCH="$arch" cpack -G DEB -B "$dir/cpack")
  mkdir -p "$out"
  mv "$dir"/cpack/*.deb "$out/"
  local deb
  for deb in "$out"/*.deb; do
    case "$(dpkg-deb -f "$deb" Package)" in
    *-tools) package_finish "$deb" foreign ;;
    *) package_finish "$deb" same ;;
    esac
  done
  cmake -DPACKAGES="$out" -DBUILD="$dir" -P "$ROOT/tests/packages/check_packages.cmake"
  echo "package: $(cd "$out" && echo *.deb) in ${out#"$ROOT"/}/"
}
