#!/usr/bin/env bash
# Installs the Penvault host and registers it with the browsers as the native messaging host
# com.penvault.signer, or removes exactly what an earlier install wrote.
#
#   install-host.sh [--user | --system] [--prefix DIR] [--root DIR] [--browser NAME]...
#                   [--host-binary FILE] [--extensions FILE]
#                   [--chromium-extension ID]... [--firefox-extension ID]...
#                   [--allow-extension ID]... [--force] [--name NAME]
#   install-host.sh [--user | --system] [--prefix DIR] [--root DIR] [--record FILE] --uninstall
#   install-host.sh [--user | --system] [--prefix DIR] [--root DIR] [--record FILE] --refresh ...
#
# --user (the default for a user other than root) installs into ~/.local and writes the
# manifests where each browser looks for the user's own hosts; --system (the default for root)
# installs into /usr/local and writes them where the browsers look for every user's.
# --prefix changes the installation folder; --root DIR writes everything below DIR, while the
# manifests still name the paths as they will be once DIR is /, as DESTDIR does for make
# install. Browsers: chromium, chrome, brave, edge, firefox (all by default).
#
# The extensions allowed to start the host come from --extensions FILE (packaging/
# extensions.conf by default), replaced per browser family by the --chromium-extension and
# --firefox-extension arguments; --allow-extension ID adds one extension of either family (told
# apart by the form of the id) to what those give. Nothing in the environment changes them. A
# wildcard, or an id of the wrong form, is refused, each line of the file with its number; an
# id named twice is allowed once.
#
# A per-user install puts penvault-check on PATH, as a link in ~/.local/bin, when that folder
# exists. --name NAME starts the messages with NAME (penvault-manifests gives its own).
#
# A per-user install writes a Chromium-family browser's or Firefox's manifest only when that
# browser is installed (its program is on PATH) or its folder in HOME exists already, and makes
# the browser's folder readable by the user alone, as the browser itself would.
#
# An install records each file it wrote, with its checksum, and each folder it made, in
# LIBDIR/install-record. --uninstall removes those files that are still as written (it keeps,
# and names, any that were changed since), then those folders that are empty. An install over
# an earlier one first removes the earlier one's files. A file that this installer did not write
# is never replaced unless --force is given.
#
# --refresh writes only the manifests, for a launcher that is already installed in PREFIX, from
# the extensions named now, in place of those that the last refresh wrote: the Debian package
# runs it (as penvault-manifests) after an install and after each edit of
# /etc/penvault/extensions.conf. It keeps its own record, LIBDIR/manifests-record unless
# --record names another, which --uninstall with the same --record removes, and prints each
# path it wrote.
set -euo pipefail

readonly HOST_NAME="com.penvault.signer"
readonly HOST_DESCRIPTION="Penvault signer: signs with the PKCS#11 token of the user"
readonly ALL_BROWSERS=(chromium chrome brave edge firefox)
# The letters of the ids, spelt out: a range such as [a-z] follows the locale, in which it may
# take in letters with accents.
readonly LETTERS=abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ
readonly HEX=0123456789abcdefABCDEF
readonly CHROMIUM_ID_FORM="^[abcdefghijklmnop]{32}$"
readonly FIREFOX_NAME_FORM="^[${LETTERS}0123456789._-]*@[${LETTERS}0123456789._-]+$"
readonly FIREFOX_GUID_FORM="^\{[$HEX]{8}-([$HEX]{4}-){3}[$HEX]{12}\}$"
SOURCE_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly SOURCE_DIR

PROGRAM=install-host

say() {
    echo "$PROGRAM: $*" >&2
}

fail() {
    say "$@"
    exit 1
}

usage() {
    sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}" >&2
    exit 2
}

# -- options --------------------------------------------------------------------------------

MODE=""
PREFIX=""
ROOT=""
ACTION=install
FORCE=no
HOST_BINARY="$SOURCE_DIR/build/bin/PVSignerExtHost"
EXTENSIONS_FILE="$SOURCE_DIR/packaging/extensions.conf"
BROWSERS=()
ARG_CHROMIUM=()
ARG_FIREFOX=()
ARG_CHROMIUM_GIVEN=no
ARG_FIREFOX_GIVEN=no
ALLOWED=()
RECORD_OPTION=""

parse_options() {
    while (($#)); do
        case $1 in
            --user) MODE=user ;;
            --system) MODE=system ;;
            --uninstall) ACTION=uninstall ;;
            --refresh) ACTION=refresh ;;
            --force) FORCE=yes ;;
            --prefix | --root | --browser | --host-binary | --extensions | \
                --chromium-extension | --firefox-extension | --allow-extension | --record | --name)
                (($# >= 2)) || fail "$1 needs a value"
                set_option "$1" "$2"
                shift
                ;;
            --prefix=* | --root=* | --browser=* | --host-binary=* | --extensions=* | \
                --chromium-extension=* | --firefox-extension=* | --allow-extension=* | --record=* | \
                --name=*)
                set_option "${1%%=*}" "${1#*=}"
                ;;
            -h | --help) usage ;;
            *) fail "unknown argument: $1 (see --help)" ;;
        esac
        shift
    done
    if [[ -z $MODE ]]; then
        if [[ $(id -u) -eq 0 ]]; then MODE=system; else MODE=user; fi
    fi
    ((${#BROWSERS[@]})) || BROWSERS=("${ALL_BROWSERS[@]}")
}

set_option() {
    local name=$1 value=$2
    case $name in
        --prefix) PREFIX=$value ;;
        --root) ROOT=$value ;;
        --browser)
            [[ " ${ALL_BROWSERS[*]} " == *" $value "* ]] ||
                fail "unknown browser '$value' (one of: ${ALL_BROWSERS[*]})"
            BROWSERS+=("$value")
            ;;
        --host-binary) HOST_BINARY=$value ;;
        --extensions) EXTENSIONS_FILE=$value ;;
        --chromium-extension)
            ARG_CHROMIUM+=("$value")
            ARG_CHROMIUM_GIVEN=yes
            ;;
        --firefox-extension)
            ARG_FIREFOX+=("$value")
            ARG_FIREFOX_GIVEN=yes
            ;;
        --allow-extension) ALLOWED+=("$value") ;;
        --record) RECORD_OPTION=$value ;;
        --name) PROGRAM=$value ;;
    esac
}

# Paths go into JSON and the record line by line: a control character in one is refused.
check_path() {
    local what=$1 path=$2
    [[ $path == /* ]] || fail "$what must be an absolute path: $path"
    [[ $path != *[[:cntrl:]]* ]] || fail "$what holds a control character"
}

# -- where things go ------------------------------------------------------------------------

resolve_layout() {
    if [[ -n $ROOT ]]; then
        mkdir -p "$ROOT"
        ROOT=$(cd "$ROOT" && pwd)
        [[ $ROOT != / ]] || ROOT=""
    fi
    if [[ $MODE == user ]]; then
        [[ -n ${HOME:-} ]] || fail "HOME is not set"
        check_path HOME "$HOME"
        PREFIX=${PREFIX:-$HOME/.local}
    else
        PREFIX=${PREFIX:-/usr/local}
        if [[ -z $ROOT && $(id -u) -ne 0 ]]; then
            fail "--system writes to /etc and /usr: run it as root, or use --user"
        fi
    fi
    check_path "the prefix" "$PREFIX"
    PREFIX=${PREFIX%/}
    LIBDIR="$PREFIX/lib/penvault"
    # A per-user install keeps its shared files beside the launcher: PREFIX/share/penvault
    # would be ~/.local/share/penvault, the user's working folder, for the default prefix.
    if [[ $MODE == user ]]; then DATADIR=$LIBDIR; else DATADIR="$PREFIX/share/penvault"; fi
    LAUNCHER="$LIBDIR/penvault-host"
    if [[ -n $RECORD_OPTION ]]; then
        check_path "the record" "$RECORD_OPTION"
        RECORD=$RECORD_OPTION
    elif [[ $ACTION == refresh ]]; then
        RECORD="$LIBDIR/manifests-record"
    else
        RECORD="$LIBDIR/install-record"
    fi
}

user_config_home() {
    if [[ ${XDG_CONFIG_HOME:-} == /* ]]; then echo "$XDG_CONFIG_HOME"; else echo "$HOME/.config"; fi
}

# The manifest folder a browser reads, for this mode. Brave reads Google Chrome's system-wide
# folder; each Chromium-family browser reads the user's hosts from its default profile folder.
manifest_dir() {
    local browser=$1
    if [[ $MODE == user ]]; then
        local config
        config=$(user_config_home)
        case $browser in
            chromium) echo "$config/chromium/NativeMessagingHosts" ;;
            chrome) echo "$config/google-chrome/NativeMessagingHosts" ;;
            brave) echo "$config/BraveSoftware/Brave-Browser/NativeMessagingHosts" ;;
            edge) echo "$config/microsoft-edge/NativeMessagingHosts" ;;
            firefox) echo "$HOME/.mozilla/native-messaging-hosts" ;;
        esac
    else
        case $browser in
            chromium) echo "/etc/chromium/native-messaging-hosts" ;;
            chrome | brave) echo "/etc/opt/chrome/native-messaging-hosts" ;;
            edge) echo "/etc/opt/edge/native-messaging-hosts" ;;
            firefox) echo "/usr/lib/mozilla/native-messaging-hosts" ;;
        esac
    fi
}

# The browser's own folder in HOME, which it makes on its first start, and the programs that
# start it.
browser_home() {
    local config
    config=$(user_config_home)
    case $1 in
        chromium) echo "$config/chromium" ;;
        chrome) echo "$config/google-chrome" ;;
        brave) echo "$config/BraveSoftware" ;;
        edge) echo "$config/microsoft-edge" ;;
        firefox) echo "$HOME/.mozilla" ;;
    esac
}

browser_programs() {
    case $1 in
        chromium) echo chromium chromium-browser ;;
        chrome) echo google-chrome google-chrome-stable ;;
        brave) echo brave-browser brave ;;
        edge) echo microsoft-edge microsoft-edge-stable ;;
        firefox) echo firefox firefox-esr ;;
    esac
}

browser_present() {
    local program
    [[ ! -d $(browser_home "$1") ]] || return 0
    for program in $(browser_programs "$1"); do
        command -v "$program" >/dev/null 2>&1 && return 0
    done
    return 1
}

family() {
    if [[ $1 == firefox ]]; then echo firefox; else echo chromium; fi
}

# -- allowed extensions ---------------------------------------------------------------------

CHROMIUM_IDS=()
FIREFOX_IDS=()

# Adds an id to its family's list, once.
add_id() {
    local id
    if [[ $1 == chromium ]]; then
        for id in "${CHROMIUM_IDS[@]}"; do [[ $id != "$2" ]] || return 0; done
        CHROMIUM_IDS+=("$2")
    else
        for id in "${FIREFOX_IDS[@]}"; do [[ $id != "$2" ]] || return 0; done
        FIREFOX_IDS+=("$2")
    fi
}

# Why the id cannot be allowed for its family; nothing when it can.
id_problem() {
    local family=$1 id=$2
    if [[ $id == *'*'* ]]; then
        echo "refusing the wildcard '$id' for $family: name each allowed extension"
    elif [[ $family == chromium ]]; then
        [[ $id =~ $CHROMIUM_ID_FORM ]] || echo "'$id' is not a Chromium extension id (32 letters a to p)"
    else
        [[ $id =~ $FIREFOX_NAME_FORM || $id =~ $FIREFOX_GUID_FORM ]] ||
            echo "'$id' is not a Firefox add-on id (name@domain or {GUID})"
    fi
}

# Every line is read, and each one refused is told with its number, before the install stops.
read_extensions_file() {
    local line key value problem number=0 refused=0
    [[ -r $EXTENSIONS_FILE ]] || fail "cannot read the extensions file $EXTENSIONS_FILE"
    while IFS= read -r line || [[ -n $line ]]; do
        number=$((number + 1))
        line=${line%%#*}
        [[ $line =~ ^[[:space:]]*$ ]] && continue
        problem=
        if [[ $line =~ ^[[:space:]]*([^[:space:]=]+)[[:space:]]*=[[:space:]]*([^[:space:]]+)[[:space:]]*$ ]]; then
            key=${BASH_REMATCH[1]}
            value=${BASH_REMATCH[2]}
            case $key in
                chromium | firefox) problem=$(id_problem "$key" "$value") ;;
                *) problem="unknown browser family '$key' (chromium or firefox)" ;;
            esac
        else
            problem="expected 'chromium = ID' or 'firefox = ID'"
        fi
        if [[ -n $problem ]]; then
            say "$EXTENSIONS_FILE:$number: $problem"
            refused=$((refused + 1))
        else
            add_id "$key" "$value"
        fi
    done <"$EXTENSIONS_FILE"
    ((refused == 0)) || fail "$EXTENSIONS_FILE: $refused line(s) refused; nothing was written"
}

check_ids() {
    local family=$1 id problem
    shift
    for id in "$@"; do
        problem=$(id_problem "$family" "$id")
        [[ -z $problem ]] || fail "$problem"
    done
}

resolve_extensions() {
    read_extensions_file
    local id
    if [[ $ARG_CHROMIUM_GIVEN == yes ]]; then
        CHROMIUM_IDS=()
        for id in "${ARG_CHROMIUM[@]}"; do add_id chromium "$id"; done
    fi
    if [[ $ARG_FIREFOX_GIVEN == yes ]]; then
        FIREFOX_IDS=()
        for id in "${ARG_FIREFOX[@]}"; do add_id firefox "$id"; done
    fi
    for id in "${ALLOWED[@]}"; do
        if [[ $id =~ $CHROMIUM_ID_FORM ]]; then
            add_id chromium "$id"
        elif [[ $id == *@* || $id == \{* ]]; then
            add_id firefox "$id"
        elif [[ $id == *'*'* ]]; then
            fail "refusing the wildcard '$id': name each allowed extension"
        else
            fail "'$id' is neither a Chromium extension id (32 letters a to p) nor a Firefox add-on id (name@domain or {GUID})"
        fi
    done
    check_ids chromium "${CHROMIUM_IDS[@]}"
    check_ids firefox "${FIREFOX_IDS[@]}"
}

# -- writing --------------------------------------------------------------------------------

json_string() {
    local s=${1//\\/\\\\}
    s=${s//\"/\\\"}
    printf '"%s"' "$s"
}

json_list() {
    local first=yes item
    printf '['
    for item in "$@"; do
        [[ $first == yes ]] || printf ', '
        json_string "$item"
        first=no
    done
    printf ']'
}

manifest_text() {
    local family=$1 allowed
    if [[ $family == chromium ]]; then
        local origins=() id
        for id in "${CHROMIUM_IDS[@]}"; do origins+=("chrome-extension://$id/"); done
        allowed="\"allowed_origins\": $(json_list "${origins[@]}")"
    else
        allowed="\"allowed_extensions\": $(json_list "${FIREFOX_IDS[@]}")"
    fi
    printf '{\n  "name": %s,\n  "description": %s,\n  "path": %s,\n  "type": "stdio",\n  %s\n}\n' \
        "$(json_string "$HOST_NAME")" "$(json_string "$HOST_DESCRIPTION")" \
        "$(json_string "$LAUNCHER")" "$allowed"
}

RECORD_LINES=()
PREVIOUS_FILES=()

checksum() {
    sha256sum "$1" | cut -d' ' -f1
}

# Makes a folder and its missing parents, recording each one made.
make_dir() {
    local dir=$1 missing=() parent
    parent=$dir
    while [[ ! -d $ROOT$parent ]]; do
        missing=("$parent" "${missing[@]}")
        parent=$(dirname "$parent")
    done
    # What an install makes in HOME is the user's alone, as the browsers keep their folders.
    local made mode=755
    [[ $MODE == system ]] || mode=700
    for made in "${missing[@]}"; do
        mkdir -m "$mode" "$ROOT$made"
        RECORD_LINES+=("dir $made")
    done
}

# What an install writes: each target (a path below the root), its mode and its source, a file
# to copy or "manifest:FAMILY". It is checked whole before anything is written.
PLAN_TARGETS=()
PLAN_MODES=()
PLAN_SOURCES=()

plan() {
    PLAN_TARGETS+=("$1")
    PLAN_MODES+=("$2")
    PLAN_SOURCES+=("$3")
}

plan_files() {
    [[ -x $HOST_BINARY ]] ||
        fail "no host binary at $HOST_BINARY: build it first (cmake --build build) or give --host-binary"
    [[ $(realpath "$HOST_BINARY") != "$(realpath -m "$ROOT$LIBDIR/PVSignerExtHost")" ]] ||
        fail "--host-binary names the installed copy, which the install replaces"
    local check
    check="$(dirname "$HOST_BINARY")/penvault-check"
    # The launcher writes the settings with it.
    [[ -x $check ]] ||
        fail "no penvault-check beside $HOST_BINARY: build it first (cmake --build build)"
    plan "$LIBDIR/PVSignerExtHost" 755 "$HOST_BINARY"
    plan "$LIBDIR/penvault-check" 755 "$check"
    # On the user's PATH, when the folder for that exists (it is on PATH only if it does).
    if [[ $MODE == user && -d $ROOT$HOME/.local/bin ]]; then
        plan "$HOME/.local/bin/penvault-check" link "$LIBDIR/penvault-check"
    fi
    plan "$LAUNCHER" 755 "$SOURCE_DIR/packaging/penvault-host"
    plan "$DATADIR/PVLogo.png" 644 "$SOURCE_DIR/assets/PVLogo.png"
    plan "$DATADIR/PVHostSettings.json" 644 "$SOURCE_DIR/packaging/PVHostSettings.json"
    plan "$DATADIR/pkcs11-modules.list" 644 "$SOURCE_DIR/packaging/pkcs11-modules.list"
}

plan_manifests() {
    local browser dir fam planned=" "
    for browser in "${BROWSERS[@]}"; do
        fam=$(family "$browser")
        if [[ $fam == chromium && ${#CHROMIUM_IDS[@]} -eq 0 ]] ||
            [[ $fam == firefox && ${#FIREFOX_IDS[@]} -eq 0 ]]; then
            say "no $fam extension is allowed; no manifest for $browser"
            continue
        fi
        if [[ $MODE == user ]] && ! browser_present "$browser"; then
            say "$browser is not installed; no manifest for it"
            continue
        fi
        dir=$(manifest_dir "$browser")
        [[ $planned != *" $dir "* ]] || continue
        planned+="$dir "
        plan "$dir/$HOST_NAME.json" 644 "manifest:$fam"
    done
}

# Refuses the whole install when one target is someone else's file.
check_plan() {
    [[ $FORCE == no ]] || return 0
    local target
    for target in "${PLAN_TARGETS[@]}"; do
        if [[ -e $ROOT$target || -L $ROOT$target ]] && ! written_before "$target"; then
            fail "$ROOT$target exists and was not written by this installer; remove it or use --force"
        fi
    done
}

put_file() {
    local target=$1 mode=$2 source=$3
    make_dir "$(dirname "$target")"
    local partial="$ROOT$target.partial.$$"
    if [[ $mode == link ]]; then
        ln -s "$source" "$partial"
        mv -fT "$partial" "$ROOT$target"
        RECORD_LINES+=("link $target")
        return 0
    fi
    case $source in
        manifest:*) manifest_text "${source#manifest:}" >"$partial" ;;
        *) cat "$source" >"$partial" ;;
    esac
    chmod "$mode" "$partial"
    mv -f "$partial" "$ROOT$target"
    RECORD_LINES+=("file $(checksum "$ROOT$target") $target")
    [[ $ACTION != refresh ]] || echo "$ROOT$target"
}

apply_plan() {
    local i
    for i in "${!PLAN_TARGETS[@]}"; do
        put_file "${PLAN_TARGETS[i]}" "${PLAN_MODES[i]}" "${PLAN_SOURCES[i]}"
    done
}

write_record() {
    make_dir "$(dirname "$RECORD")"
    printf '%s\n' "${RECORD_LINES[@]}" >"$ROOT$RECORD"
}

# -- removing -------------------------------------------------------------------------------

# Removes what the record names; echoes nothing, warns about files changed since.
remove_recorded() {
    local kind rest sum path dirs=()
    while IFS=' ' read -r kind rest; do
        case $kind in
            file)
                sum=${rest%% *}
                path=${rest#* }
                [[ -e $ROOT$path ]] || continue
                if [[ $(checksum "$ROOT$path") == "$sum" ]]; then
                    rm -f "$ROOT$path"
                else
                    say "kept $ROOT$path: it was changed after the install"
                fi
                ;;
            link)
                # Only while it still leads to this install's program.
                if [[ -L $ROOT$rest && $(readlink "$ROOT$rest") == "$LIBDIR/penvault-check" ]]; then
                    rm -f "$ROOT$rest"
                elif [[ -e $ROOT$rest || -L $ROOT$rest ]]; then
                    say "kept $ROOT$rest: it was changed after the install"
                fi
                ;;
            dir) dirs=("$rest" "${dirs[@]}") ;;
        esac
    done <"$ROOT$RECORD"
    rm -f "$ROOT$RECORD"
    # The deepest folders were made last; removing in reverse order empties parents first.
    for path in "${dirs[@]}"; do
        rmdir "$ROOT$path" 2>/dev/null || true
    done
}

written_before() {
    local path
    for path in "${PREVIOUS_FILES[@]}"; do
        [[ $path != "$1" ]] || return 0
    done
    return 1
}

previous_install_files() {
    [[ -r $ROOT$RECORD ]] || return 0
    local kind rest
    while IFS=' ' read -r kind rest; do
        case $kind in
            file) PREVIOUS_FILES+=("${rest#* }") ;;
            link) PREVIOUS_FILES+=("$rest") ;;
        esac
    done <"$ROOT$RECORD"
}

# -- main -----------------------------------------------------------------------------------

main() {
    parse_options "$@"
    resolve_layout
    umask 022
    case $ACTION in
        uninstall)
            if [[ ! -r $ROOT$RECORD ]]; then
                say "nothing to remove: no install record at $ROOT$RECORD"
                return 0
            fi
            remove_recorded
            echo "Removed what $ROOT$RECORD named"
            ;;
        refresh)
            resolve_extensions
            [[ -x $ROOT$LAUNCHER ]] || fail "no launcher at $ROOT$LAUNCHER: install the host first"
            previous_install_files
            plan_manifests
            check_plan
            if [[ -r $ROOT$RECORD ]]; then
                remove_recorded
            fi
            trap write_record EXIT
            apply_plan
            trap - EXIT
            write_record
            ;;
        install)
            resolve_extensions
            ((${#CHROMIUM_IDS[@]} + ${#FIREFOX_IDS[@]})) ||
                fail "no extension is allowed to start the host: see $EXTENSIONS_FILE"
            previous_install_files
            plan_files
            plan_manifests
            check_plan
            if [[ -r $ROOT$RECORD ]]; then
                remove_recorded
            fi
            # Should a copy fail halfway, the record still names what was written.
            trap write_record EXIT
            apply_plan
            trap - EXIT
            write_record
            echo "Installed the Penvault host in $ROOT$LIBDIR; browsers start $LAUNCHER"
            ;;
    esac
}

main "$@"
