# Sourced by the scripts that run Windows programs under Wine: one Wine prefix of the
# project's own, no crash dialogs, no offers to download Mono or Gecko, no debug chatter.
# Wine sees the project's font set (DejaVu and Symbola), or with ORI_WINE_FONTS=default
# every font of the machine, Noto Color Emoji included, in a prefix of its own (Wine
# keeps a cache of the fonts it has seen).
root_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ "${ORI_WINE_FONTS:-project}" = default ]; then
    export WINEPREFIX="$root_dir/build/windows/wineprefix-default-fonts"
    unset FONTCONFIG_FILE
else
    export WINEPREFIX="${WINEPREFIX:-$root_dir/build/windows/wineprefix}"
    export FONTCONFIG_FILE="$root_dir/scripts/wine-fonts.conf"
fi
export WINEDEBUG="${WINEDEBUG:--all}"
# winemenubuilder would copy Start-menu entries into this machine's own menus.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree=d;mshtml=d;winemenubuilder.exe=d}"
export WINEARCH=win64

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot --init >/dev/null 2>&1 || true
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 || true
    wineserver -w
fi
