#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR CHECK: the tool as it is installed. CHECK is one of
#   prefix   cmake --install into a temporary prefix, then crop the sample with that binary
#   manpage  the man page renders without a warning in groff and lints clean in mandoc
#   deb      cpack builds a .deb with the right fields that lintian (where installed) finds no
#            error or warning in; dpkg installs it, the installed tool and man page work, and
#            dpkg -r leaves nothing of it behind
# Exits 77, which CTest counts as skipped, when what a check needs is missing. The deb check
# installs into the system itself, so it runs only as root and with CI or TOLVANE_TEST_DPKG
# set, and never over a tolvane package that is already installed.
set -euo pipefail
build="$1"
source="$2"
check="$3"
work="$(mktemp -d "${TMPDIR:-/tmp}/tolvane-install-XXXXXX")"
trap 'rm -rf "$work"' EXIT

skip() {
  echo "skipped: $*"
  exit 77
}

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# Crops the bundled sample with the given binary and checks what it wrote.
crop_sample() {
  local binary="$1"
  local expected_output="Reading $source/examples/sample.bmp ...
Writing $work/cropped.bmp ...
"
  [ "$("$binary" "$source/examples/sample.bmp" "$work/cropped.bmp" 16 8 80 56; echo x)" = \
    "${expected_output}x" ] || fail "$binary did not crop the sample"
  # 64 x 48 pixels of 24 bits: 54 bytes of header and 48 rows of 192 bytes.
  [ "$(stat -c %s "$work/cropped.bmp")" = $((54 + 48 * 192)) ] || fail "wrong output size"
}

case "$check" in
prefix)
  cmake --install "$build" --prefix "$work/prefix" > /dev/null
  [ -x "$work/prefix/bin/tolvane" ] || fail "no bin/tolvane"
  [ -f "$work/prefix/share/man/man1/tolvane.1.gz" ] || fail "no share/man/man1/tolvane.1.gz"
  gzip -dc "$work/prefix/share/man/man1/tolvane.1.gz" | cmp -s - "$source/docs/tolvane.1" ||
    fail "the installed man page is not docs/tolvane.1"
  [ -f "$work/prefix/share/doc/tolvane/copyright" ] || fail "no share/doc/tolvane/copyright"
  crop_sample "$work/prefix/bin/tolvane"
  ;;
manpage)
  page="$source/docs/tolvane.1"
  command -v groff > /dev/null || skip "no groff (Debian's groff-base)"
  warnings="$(groff -man -Tutf8 -ww -z "$page" 2>&1)"
  [ -z "$warnings" ] || fail "groff: $warnings"
  if command -v mandoc > /dev/null; then
    mandoc -Tlint "$page" || fail "mandoc -Tlint"
  else
    echo "no mandoc: linted with groff only"
  fi
  ;;
deb)
  command -v dpkg > /dev/null || skip "no dpkg"
  [ "$(id -u)" = 0 ] || skip "installing a package needs root"
  [ -n "${CI:-}${TOLVANE_TEST_DPKG:-}" ] || skip "set TOLVANE_TEST_DPKG=1 to let it install into this system"
  if dpkg-query -W -f='${Status}' tolvane 2> /dev/null | grep -q 'install ok'; then
    skip "a tolvane package is installed already"
  fi
  (cd "$build" && cpack -G DEB -B "$work/package" > "$work/cpack.log") || {
    cat "$work/cpack.log"
    fail "cpack"
  }
  deb="$(ls "$work"/package/tolvane_*.deb)"
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = tolvane ] || fail "Package: $(field Package)"
  version="$(sed -n 's/^project(tolvane VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")"
  [ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
  [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture"
  field Description | grep -q BMP || fail "Description: $(field Description)"
  # Only the C and C++ runtimes.
  for dependency in $(field Depends | tr ',' '\n' | sed 's/ *(.*//; s/^ *//'); do
    case "$dependency" in
    libc6 | libgcc-s1 | libstdc++6) ;;
    *) fail "unexpected dependency $dependency" ;;
    esac
  done
  field Depends | grep -q libstdc++6 || fail "no dependency on libstdc++6"
  [ "$(sed -n '1s/^tolvane (\(.*\)).*/\1/p' "$source/packaging/debian/changelog")" = "$version" ] ||
    fail "packaging/debian/changelog does not begin with version $version"
  if command -v lintian > /dev/null; then
    # As root lintian says it would rather not be; that line is no finding.
    lintian --fail-on error,warning --pedantic -I "$deb" 2>&1 |
      grep -v 'running with root privileges' || true
    lintian --fail-on error,warning "$deb" > /dev/null 2>&1 || fail "lintian found errors or warnings"
  else
    echo "no lintian: the package is not linted"
  fi

  dpkg -i "$deb" > /dev/null
  trap 'dpkg -r tolvane > /dev/null 2>&1 || true; rm -rf "$work"' EXIT
  dpkg -L tolvane > "$work/files"
  crop_sample /usr/bin/tolvane
  [ "$(command -v tolvane)" = /usr/bin/tolvane ] || fail "tolvane is not on the PATH"
  if command -v man > /dev/null; then
    man -w tolvane > /dev/null || fail "man cannot find tolvane(1)"
  fi
  dpkg -r tolvane > /dev/null
  if dpkg-query -W -f='${Status}' tolvane 2> /dev/null | grep -q 'install ok'; then
    fail "still installed after dpkg -r"
  fi
  while read -r path; do
    if [ -f "$path" ] || [ -L "$path" ]; then fail "$path is left behind"; fi
  done < "$work/files"
  ;;
*)
  fail "unknown check $check"
  ;;
esac
echo "ok: $check"
