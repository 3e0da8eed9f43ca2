#!/usr/bin/env bash
# Builds the Debian package from the build tree into a temporary folder and
# checks it: its control fields and dependencies, the files it holds, its
# maintainer scripts (run on an unpacked copy), lintian, the system unit
# (systemd-analyze verify), and the programs run from the unpacked copy.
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
for file in /usr/bin/sorvel /usr/libexec/sorvel/sorvel /usr/libexec/sorvel/sorvel-input-method /usr/bin/sorvel-server \
    /usr/share/applications/sorvel.desktop /usr/share/applications/sorvel-input-method.desktop \
    /usr/share/icons/hicolor/48x48/apps/sorvel.png /usr/share/icons/hicolor/256x256/apps/sorvel.png \
    /usr/share/icons/hicolor/scalable/apps/sorvel.svg /usr/lib/systemd/system/sorvel-server.service \
    /usr/share/doc/sorvel/copyright /usr/share/doc/sorvel/changelog.gz; do
    if grep -qx "$file" "$work/contents.txt"; then pass "holds $file"; else fail "does not hold $file"; fi
done
if grep -v '^/usr/' "$work/contents.txt" | grep -qv '^/$'; then fail "files outside /usr: $(grep -v '^/usr/' "$work/contents.txt" | grep -v '^/$' | tr '\n' ' ')"; fi
# The service is one for the machine: a user unit would start a copy per session.
if grep -E '/systemd/user(-preset)?/' "$work/contents.txt"; then fail "holds a user unit or preset"; else pass "no user unit"; fi

# ---- maintainer scripts ----
dpkg-deb --control "$deb" "$work/control"
for script in postinst prerm postrm; do
    if [[ -x $work/control/$script ]] && sh -n "$work/control/$script"; then
        pass "$script is a shell script"
    else
        fail "$script missing, not executable or not valid sh"
    fi
done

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
[[ $(key "$root/usr/share/applications/sorvel.desktop" Exec) == /usr/bin/sorvel ]] || fail "desktop entry does not run /usr/bin/sorvel"

# ---- the system unit ----
unit="$root/usr/lib/systemd/system/sorvel-server.service"
[[ $(key "$unit" ExecStart) == /usr/bin/sorvel-server ]] || fail "the unit does not start /usr/bin/sorvel-server"
[[ $(key "$unit" WantedBy) == multi-user.target ]] || fail "the unit is not wanted by multi-user.target"
[[ $(key "$unit" DynamicUser) == yes && $(key "$unit" StateDirectory) == sorvel-server ]] \
    || fail "the unit does not run as a dynamic user with its state folder"
if command -v systemd-analyze >/dev/null; then
    # verify also checks that ExecStart names an executable: a copy names
    # the unpacked program. Unknown keys are only warned about: any word
    # about the unit fails too.
    mkdir -p "$work/verify"
    sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$work/verify/sorvel-server.service"
    if out=$(systemd-analyze verify "$work/verify/sorvel-server.service" 2>&1) && [[ $out != *sorvel-server* ]]; then
        pass "systemd-analyze verify"
    else
        fail "systemd-analyze verify: $out"
    fi
else
    echo "note: systemd-analyze not installed (package systemd); skipped"
fi

# ---- the maintainer scripts at work, on the unpacked tree ----
# dpkg runs them so for a system built from outside (DPKG_ROOT): the links
# and deb-systemd-helper's records are made under that root, and nothing is
# started or stopped. Stand-ins for systemctl and deb-systemd-invoke note any
# call, which must not happen there.
mkdir -p "$work/shims"
for tool in systemctl deb-systemd-invoke; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/calls.txt" >"$work/shims/$tool"
    chmod +x "$work/shims/$tool"
done
maint() {
    DPKG_ROOT="$root" DPKG_MAINTSCRIPT_PACKAGE=sorvel DPKG_MAINTSCRIPT_NAME="$1" DPKG_MAINTSCRIPT_ARCH="$arch" \
        PATH="$work/shims:$PATH" sh "$work/control/$1" "${@:2}" || fail "$* exited $?"
}
wants="$root/etc/systemd/system/multi-user.target.wants/sorvel-server.service"
mask="$root/etc/systemd/system/sorvel-server.service"
old="$root/etc/systemd/user/default.target.wants/sorvel-server.service"
enabled() { [[ $(readlink "$wants") == /usr/lib/systemd/system/sorvel-server.service ]]; }

# An upgrade from the package that enabled a user unit for every user.
mkdir -p "$(dirname "$old")"
ln -s /usr/lib/systemd/user/sorvel-server.service "$old"
maint postinst configure "$version"
if enabled; then pass "postinst enables the system unit"; else fail "postinst did not link $wants"; fi
if [[ -L $old ]]; then fail "postinst left the user unit enabled for every user"; else pass "postinst withdraws the old user enablement"; fi
# The administrator disables it (as `systemctl disable` does): an upgrade keeps that.
rm -f "$wants"
maint postinst configure "$version"
if [[ -L $wants ]]; then fail "an upgrade enabled the unit the administrator disabled"; else pass "an upgrade keeps the unit disabled"; fi
maint prerm remove
maint postrm remove
if [[ $(readlink "$mask") == /dev/null ]]; then pass "removal masks the unit"; else fail "removal did not mask the unit"; fi
# The state folder as systemd leaves it for a dynamic user.
mkdir -p "$root/var/lib/private/sorvel-server"
echo data >"$root/var/lib/private/sorvel-server/sorvel-server.db"
ln -s private/sorvel-server "$root/var/lib/sorvel-server"
maint postrm purge
left=$(find "$root/etc/systemd" "$root/var/lib" -name '*sorvel*' 2>/dev/null)
if [[ -z $left ]]; then pass "purge removes the mask, the records and the state folder"; else fail "left after purge: $left"; fi
# A new installation after the purge enables it again.
maint postinst configure
if enabled && [[ ! -L $mask ]]; then pass "a new installation enables it again"; else fail "a new installation did not enable the unit"; fi
if [[ -s $work/calls.txt ]]; then fail "with DPKG_ROOT the scripts called: $(tr '\n' ';' <"$work/calls.txt")"; fi

finish package
