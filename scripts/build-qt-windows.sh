#!/usr/bin/env bash
# Builds Qt for 64-bit Windows from Debian's own qtbase source with MinGW-w64, once per machine.
#
# Only what the window and its tests need: Core, Gui, Widgets, Test, the platform plugins
# `windows`, `minimal` and `offscreen`, and the ICO image plugin. The Linux Qt that Debian
# installs provides the host tools (moc, rcc, uic), so both must be the same version; the
# source fetched is the one matching the installed qt6-base-dev.
#
# Installs into $QT_WINDOWS_DIR (default /opt/ori-transfer/qt6-windows-x64) and does nothing
# when that folder already holds a build of the same version and recipe.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
prefix="${QT_WINDOWS_DIR:-/opt/ori-transfer/qt6-windows-x64}"
work="${QT_WINDOWS_WORK:-/var/tmp/ori-transfer-qt-windows}"
jobs="${JOBS:-$(nproc)}"

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

need=(g++-mingw-w64-x86-64-posix qt6-base-dev qt6-base-dev-tools cmake ninja-build dpkg-dev xz-utils perl python3)
missing=()
for p in "${need[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing packages the Qt build needs: ${missing[*]}"
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

version="$(dpkg-query -W -f='${Version}' qt6-base-dev)"
upstream="${version%%+*}"
upstream="${upstream%%-*}"

# Everything that decides what gets built; a change here means a new build.
configure_options=(
    -G Ninja
    -DCMAKE_BUILD_TYPE=Release
    -DBUILD_SHARED_LIBS=ON
    -DQT_BUILD_EXAMPLES=OFF
    -DQT_BUILD_TESTS=OFF
    -DQT_BUILD_BENCHMARKS=OFF
    -DQT_HOST_PATH=/usr
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
    # Modules and features the window does not use.
    -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF
    -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_vulkan=OFF -DFEATURE_zstd=OFF
    -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF -DFEATURE_icu=OFF -DFEATURE_sqlmodel=OFF
    -DFEATURE_testlib_selfcover=OFF
    # OpenGL off entirely: FEATURE_opengl=OFF alone still leaves dynamic GL on.
    -DINPUT_opengl=no -DFEATURE_opengl=OFF -DFEATURE_opengl_dynamic=OFF
    # Debian's source package leaves out the Wintab header; the tool has no use for tablets.
    -DFEATURE_tabletevent=OFF
    # Direct2D stays on: Qt's DirectWrite font database is only compiled with it.
    -DFEATURE_direct2d=ON -DFEATURE_directwrite=ON
    # Third-party libraries from Qt's own tree, so the DLLs need nothing beside them.
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF
    -DFEATURE_system_png=OFF -DFEATURE_system_doubleconversion=OFF
    # FreeType for the offscreen platform and the optional FreeType font engine.
    -DFEATURE_freetype=ON -DFEATURE_system_freetype=OFF -DFEATURE_fontconfig=OFF
)
recipe="$(printf '%s\n' "$upstream" "${configure_options[@]}" | cat - "$root/cmake/mingw-w64-x86_64.cmake" |
    sha256sum | cut -c1-16)"
stamp="qtbase $upstream for x86_64-w64-mingw32, recipe $recipe"

if [ -f "$prefix/.ori-transfer-build" ] && [ "$(cat "$prefix/.ori-transfer-build")" = "$stamp" ]; then
    echo "Qt for Windows is ready in $prefix ($stamp)"
    exit 0
fi

# `apt-get source` needs a source entry for the suites the machine already uses.
if ! apt-cache showsrc qt6-base 2>/dev/null | grep -q "^Version: $version\$"; then
    src_list=/etc/apt/sources.list.d/ori-transfer-deb-src.sources
    echo "Adding Debian source entries in $src_list"
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
            "${sudo_cmd[@]}" tee "$src_list" >/dev/null
    else
        grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' |
            "${sudo_cmd[@]}" tee "${src_list%.sources}.list" >/dev/null
    fi
    "${sudo_cmd[@]}" apt-get update -qq
fi

started=$(date +%s)
rm -rf "$work"
mkdir -p "$work"
cd "$work"
echo "Fetching Debian's qt6-base $version source"
apt-get source -qq "qt6-base=$version" >/dev/null 2>apt-source.log || { cat apt-source.log; exit 1; }
src="$(find "$work" -maxdepth 1 -mindepth 1 -type d -name 'qt6-base-*' | head -n1)"
[ -n "$src" ] || { echo "no unpacked qt6-base source in $work"; exit 1; }

echo "Configuring qtbase $upstream for Windows (log: $work/configure.log)"
mkdir -p "$work/build"
cmake -S "$src" -B "$work/build" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    "${configure_options[@]}" >"$work/configure.log" 2>&1 || { tail -n 60 "$work/configure.log"; exit 1; }

echo "Building with $jobs jobs (log: $work/build.log)"
cmake --build "$work/build" --parallel "$jobs" >"$work/build.log" 2>&1 || { grep -B5 -A20 -m3 'error' "$work/build.log" | head -n 120; exit 1; }

"${sudo_cmd[@]}" rm -rf "$prefix"
"${sudo_cmd[@]}" mkdir -p "$prefix"
"${sudo_cmd[@]}" cmake --install "$work/build" >"$work/install.log" 2>&1 || { tail -n 40 "$work/install.log"; exit 1; }
echo "$stamp" | "${sudo_cmd[@]}" tee "$prefix/.ori-transfer-build" >/dev/null

# The build tree is large; keep it only when asked (its unstripped DLLs help with backtraces).
if [ -z "${KEEP_QT_BUILD:-}" ]; then
    rm -rf "$work"
fi
echo "Qt for Windows built in $(( $(date +%s) - started )) s, installed in $prefix ($(du -sh "$prefix" | cut -f1))"
