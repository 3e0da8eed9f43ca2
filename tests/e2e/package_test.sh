#!/usr/bin/env bash
# Builds the Debian package from the build tree into a temporary folder and
# checks it: its control fields and dependencies, the files it holds, its
# maintainer scripts, lintian, and the programs run from an unpacked copy.
#   package_test.sh BUILD_DIR
set -uo pipefail

build=${1:?usage: package_test.sh BUILD_DIR}
source "$(dirname "$0")/checks.sh"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb="$work/out/sorvel_${version}_${arch}.deb"
if ! cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 || [[ ! -f $deb ]]; then
    echo "FAIL: cpack did not make $deb:"; cat "$work/cpack.log"
    exit 1
fi
pass "cpack made $(basename "$deb")"

# ---- control fields ----
field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == sorvel ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)', wanted $version"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture is '$(field Architecture)'"
summary=$(field Description | head -n1)
if [[ -n $summary && ${#summary} -le 80 ]]; then pass "short description: $summary"; else fail "short description '$summary'"; fi
depends=$(field Depends)
# pocketsphinx-en-us is listed by hand; the libraries come from dpkg-shlibdeps.
for dep in pocketsphinx-en-us libwebkit2gtk-4.1-0 libgtk-3-0 libportaudio2 libpocketsphinx3 libsqlite3-0 libsodium23 libc6; do
    if [[ ",$depends," =~ [,\ ]$dep[\ ,\(] ]]; then pass "depends on $dep"; else fail "Depends lacks $dep: $depends"; fi
done
dpkg-deb --info "$deb" >"$work/info.txt" || fail "dpkg-deb --info failed"

# ---- files ----
dpkg-deb --contents "$deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$work/contents.txt" || fail "dpkg-deb --contents failed"
for file in /usr/bin/sorvel /usr/libexec/sorvel/sorvel /usr/bin/sorvel-server /usr/share/applications/sorvel.desktop \
    /usr/share/icons/hicolor/48x48/apps/sorvel.png /usr/share/icons/hicolor/256x256/apps/sorvel.png \
    /usr/share/icons/hicolor/scalable/apps/sorvel.svg /usr/lib/systemd/user/sorvel-server.service \
    /usr/lib/systemd/user-preset/80-sorvel.preset /usr/share/doc/sorvel/copyright /usr/share/doc/sorvel/changelog.gz; do
    if grep -qx "$file" "$work/contents.txt"; then pass "holds $file"; else fail "does not hold $file"; fi
done
if grep -v '^/usr/' "$work/contents.txt" | grep -qv '^/$'; then fail "files outside /usr: $(grep -v '^/usr/' "$work/contents.txt" | grep -v '^/$' | tr '\n' ' ')"; fi

# ---- maintainer scripts: the user unit is enabled for every user ----
dpkg-deb --control "$deb" "$work/control"
if [[ -x $work/control/postinst ]] && grep -q 'systemctl --global enable sorvel-server.service' "$work/control/postinst" \
    && sh -n "$work/control/postinst"; then
    pass "postinst enables the user unit for all users"
else
    fail "postinst does not enable sorvel-server.service globally"
fi
[[ -x $work/control/prerm ]] && sh -n "$work/control/prerm" || fail "prerm missing or not a shell script"

# ---- lintian ----
if command -v lintian >/dev/null; then
    # Errors fail; the warnings are listed (see the README for the known ones).
    if lintian --fail-on error "$deb" >"$work/lintian.txt" 2>&1; then
        pass "lintian: no errors"
    else
        fail "lintian found errors"
    fi
    sed 's/^/  lintian: /' "$work/lintian.txt"
else
    echo "note: lintian not installed; skipped"
fi

# ---- the unpacked programs run ----
root="$work/root"
dpkg -x "$deb" "$root" || fail "dpkg -x failed"
if out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/sorvel" --version 2>&1) && [[ $out == "sorvel $version" ]]; then
    pass "sorvel --version without a display: $out"
else
    fail "sorvel --version: $out"
fi
# `sorvel` hands everything but --version and ptt to the desktop program beside it.
out=$(HOME="$work" env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/sorvel" 2>&1)
if [[ $out == *"Sorvel starting"*"cannot open the display"* ]]; then
    pass "sorvel starts the desktop program in /usr/libexec/sorvel"
else
    fail "sorvel did not start the desktop program: $out"
fi
if out=$("$root/usr/bin/sorvel-server" --help 2>&1) && [[ $out == *usage:\ sorvel-server* ]]; then
    pass "sorvel-server --help"
else
    fail "sorvel-server --help: $out"
fi
# What the postinst and the preset do, on the unpacked tree: the unit ends up
# wanted by every user's default.target. The preset must win over a
# distribution whose presets disable everything else.
if command -v systemctl >/dev/null; then
    echo 'disable *' >"$work/99-default.preset"
    for how in enable preset; do
        rm -rf "$root/etc/systemd"
        [[ $how == preset ]] && cp "$work/99-default.preset" "$root/usr/lib/systemd/user-preset/"
        systemctl --root="$root" --global "$how" sorvel-server.service >/dev/null 2>&1
        link="$root/etc/systemd/user/default.target.wants/sorvel-server.service"
        if [[ $(readlink "$link") == /usr/lib/systemd/user/sorvel-server.service ]]; then
            pass "systemctl --global $how wants the unit for every user"
        else
            fail "systemctl --global $how did not link $link"
        fi
    done
fi
[[ $(key "$root/usr/share/applications/sorvel.desktop" Exec) == /usr/bin/sorvel ]] || fail "desktop entry does not run /usr/bin/sorvel"
[[ $(key "$root/usr/lib/systemd/user/sorvel-server.service" ExecStart) == /usr/bin/sorvel-server ]] \
    || fail "user unit does not start /usr/bin/sorvel-server"

finish package
