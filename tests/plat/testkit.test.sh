#!/bin/bash
# The test kit stays out of the product: the library and the shipped programs hold none of its
# code, and no PLAT_TEST_ switch is named in the programs.
# $1 is the build directory.
set -u
build="$1"
fail=0
command -v nm >/dev/null && command -v strings >/dev/null || exit 77

lib="$build/libqrn.a"
[ -f "$lib" ] || { echo "no $lib"; exit 1; }
syms=$(nm -C --defined-only "$lib" 2>/dev/null) || { echo "nm failed on $lib"; exit 1; }
# Every entry point of the kit, by concern; none may be defined in the library.
for name in 'plat::test::' failNext failPath clearFaults setMessageText setClockOffset \
    setSleepScale lastSleepRequest StateRoot installFakeResolver fakeAddHost fakeDelay \
    createConsoleInput pushConsoleInput setUserName setLocalSystem; do
    hits=$(grep -F -- "$name" <<<"$syms" | grep -v ' U ')
    if [ -n "$hits" ]; then
        echo "libqrn.a defines test kit code ($name):"
        echo "$hits" | head -5
        fail=1
    fi
done

# Static initialisers are code nm cannot name: the whole library, linked without the kit, must
# leave every source that steers the layer uninstalled.
probe="$build/probes/nokit"
if [ -x "$probe" ]; then
    "$probe" || { echo "the library installs a source of its own"; fail=1; }
else
    echo "no $probe"
    fail=1
fi

for bin in "$build/vqkill/vqkill" "$build/sleep/sleep"; do
    [ -x "$bin" ] || { echo "no $bin"; fail=1; continue; }
    if strings -a "$bin" | grep -q PLAT_TEST; then
        echo "$bin names a test switch:"
        strings -a "$bin" | grep PLAT_TEST | head -5
        fail=1
    fi
    # The layer's own variables are the state root and the exit-code channel; any other PLAT_ name
    # would be a switch that every user can set.
    other=$(strings -a "$bin" | grep -oE 'PLAT_[A-Z0-9_]+' | sort -u | grep -vxE 'PLAT_(ROOT|EXITADDR)')
    if [ -n "$other" ]; then
        echo "$bin names a layer switch beyond the state root and the exit-code channel:"
        echo "$other" | head -5
        fail=1
    fi
    if nm -C "$bin" 2>/dev/null | grep -q 'plat::test::'; then
        echo "$bin holds test kit code"
        fail=1
    fi
done
exit $fail
