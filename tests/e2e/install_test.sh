#!/usr/bin/env bash
# Installs the build into a temporary prefix, and once more staged through
# DESTDIR, and checks that every file lands in its XDG place and names the
# installed programs.   install_test.sh BUILD_DIR
set -uo pipefail

build=${1:?usage: install_test.sh BUILD_DIR}
source "$(dirname "$0")/checks.sh"

# Width and height of a PNG from its IHDR chunk.
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{printf "%dx%d", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}'; }

# desktop-file-validate has nothing to say of the entry.
validate_entry() {
    if ! command -v desktop-file-validate >/dev/null; then
        echo "note: desktop-file-validate not installed (package desktop-file-utils); skipped"
        return
    fi
    local out
    if out=$(desktop-file-validate "$1" 2>&1) && [[ -z $out ]]; then
        pass "desktop-file-validate $(basename "$1")"
    else
        fail "desktop-file-validate $(basename "$1"): $out"
    fi
}

check_prefix() {
    local root=$1 prefix=$2  # files live under $root$prefix and name $prefix
    local share="$root$prefix/share"

    for program in bin/sorvel bin/sorvel-server libexec/sorvel/sorvel libexec/sorvel/sorvel-input-method; do
        if [[ -x $root$prefix/$program ]]; then pass "$program installed"; else fail "$root$prefix/$program missing or not executable"; fi
    done

    local desktop="$share/applications/sorvel.desktop"
    if [[ -f $desktop ]]; then
        if [[ $(key "$desktop" Exec) == "$prefix/bin/sorvel" ]]; then
            pass "desktop entry runs $prefix/bin/sorvel"
        else
            fail "desktop entry Exec is '$(key "$desktop" Exec)', wanted $prefix/bin/sorvel"
        fi
        [[ $(key "$desktop" Icon) == sorvel ]] || fail "desktop entry Icon is '$(key "$desktop" Icon)'"
        [[ $(key "$desktop" Type) == Application ]] || fail "desktop entry Type is '$(key "$desktop" Type)'"
        validate_entry "$desktop"
    else
        fail "$desktop missing"
    fi

    # KDE lists the input methods it can start by this entry.
    local im_entry="$share/applications/sorvel-input-method.desktop"
    if [[ -f $im_entry ]]; then
        [[ $(key "$im_entry" Exec) == "$prefix/libexec/sorvel/sorvel-input-method" ]] \
            || fail "input method entry Exec is '$(key "$im_entry" Exec)'"
        [[ $(key "$im_entry" X-KDE-Wayland-VirtualKeyboard) == true ]] || fail "input method entry is not offered to KDE"
        validate_entry "$im_entry"
    else
        fail "$im_entry missing"
    fi

    local icons="$share/icons/hicolor" size png
    for size in 16 24 32 48 64 128 256; do
        png="$icons/${size}x${size}/apps/sorvel.png"
        if [[ ! -f $png ]]; then
            fail "$png missing"
        elif [[ $(head -c8 "$png" | od -An -tx1 | tr -d ' \n') != 89504e470d0a1a0a ]]; then
            fail "$png is not a PNG"
        elif [[ $(png_size "$png") != "${size}x${size}" ]]; then
            fail "$png is $(png_size "$png"), wanted ${size}x${size}"
        fi
    done
    [[ -f $icons/48x48/apps/sorvel.png ]] && pass "PNG icons"
    if grep -q '<svg' "$icons/scalable/apps/sorvel.svg" 2>/dev/null; then pass "scalable icon"; else fail "scalable icon missing"; fi

    # One system unit for the machine; no user unit.
    local unit="$root$prefix/lib/systemd/system/sorvel-server.service"
    if [[ -f $unit ]]; then
        if [[ $(key "$unit" ExecStart) == "$prefix/bin/sorvel-server" ]]; then
            pass "system unit starts $prefix/bin/sorvel-server"
        else
            fail "unit ExecStart is '$(key "$unit" ExecStart)', wanted $prefix/bin/sorvel-server"
        fi
        [[ $(key "$unit" WantedBy) == multi-user.target ]] || fail "unit is not wanted by multi-user.target"
    else
        fail "$unit missing"
    fi
    if [[ -e $root$prefix/lib/systemd/user ]]; then fail "a user unit folder was installed: $root$prefix/lib/systemd/user"; fi
}

prefix="$work/prefix"
if cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    pass "cmake --install --prefix"
    check_prefix "" "$prefix"
    # The installed programs run from their new place.
    if out=$("$prefix/bin/sorvel-server" --version 2>&1) && [[ $out == sorvel-server* ]]; then
        pass "installed sorvel-server runs ($out)"
    else
        fail "installed sorvel-server --version: $out"
    fi
    if command -v systemd-analyze >/dev/null; then
        # verify also checks that ExecStart names an executable file; unknown
        # keys are only warned about, so any word about the unit fails too.
        unit="$prefix/lib/systemd/system/sorvel-server.service"
        if out=$(systemd-analyze verify "$unit" 2>&1) && [[ $out != *sorvel-server* ]]; then
            pass "systemd-analyze verify"
        else
            fail "systemd-analyze verify: $out"
        fi
    fi
else
    fail "cmake --install --prefix failed:"; cat "$work/install.log"
fi

# A package build: staged under DESTDIR, the files name the final prefix.
if DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >"$work/stage.log" 2>&1; then
    pass "cmake --install with DESTDIR"
    check_prefix "$work/stage" /usr
else
    fail "cmake --install with DESTDIR failed:"; cat "$work/stage.log"
fi

finish installation
