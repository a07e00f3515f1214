#!/usr/bin/env bash
# Makes a fresh SoftHSM2 token for demos and tests, with a small certificate hierarchy on it.
#
#   make-demo-token.sh [--real] DIR [PIN]
#
# --real lays the token out the way issued tokens are: RSA 2048 and 4096 keys, EC P-256 and P-384
# keys, 20-byte binary CKA_IDs (one starting with a zero byte), a text CKA_ID without a
# terminating zero byte, two certificates on one key (a renewal), a certificate without CKA_ID,
# a root CA and an intermediate CA with a certificate it issued, a CA certificate that may also
# sign, an encryption-only certificate, one without KeyUsage, a subject written in markup, an
# expired certificate (written first) and a not-yet-valid one, and UTF-8 names. SoftHSM hands
# its objects out in the order of their places in its memory, which changes from one
# C_Initialize to the next: no order of writing makes it list one first.
# Without it the token holds the four demo certificates "ca", "signer", "noemail" and "expired"
# under "text + zero byte" ids.
#
# DIR gets its own softhsm2.conf (tokens in DIR/tokens), the certificates and keys in DIR/certs,
# a description of them in DIR/token.json and DIR/env to source for SOFTHSM2_CONF. Running it
# again over the same DIR starts from nothing. The PINs are demo values only; PV_DEMO_PIN and
# PV_DEMO_SO_PIN override them, and a PIN argument overrides PV_DEMO_PIN.
set -euo pipefail

readonly TOKEN_LABEL="Penvault Demo"
readonly MODULE="${PV_SOFTHSM_MODULE:-/usr/lib/softhsm/libsofthsm2.so}"

fail() {
    echo "make-demo-token: $*" >&2
    exit 1
}

trap 'fail "step failed (line $LINENO): $BASH_COMMAND"' ERR

usage() {
    echo "usage: $(basename "$0") [--real] DIR [PIN]" >&2
    exit 2
}

check_tools() {
    local tool
    for tool in openssl pkcs11-tool softhsm2-util date; do
        command -v "$tool" >/dev/null || fail "$tool is not installed"
    done
    [[ -r "$MODULE" ]] || fail "SoftHSM2 module not found at $MODULE"
}

check_pin() {
    local what=$1 pin=$2
    ((${#pin} >= 4 && ${#pin} <= 255)) || fail "$what must be 4 to 255 characters long"
}

# Removes only what an earlier run made, so that a DIR holding other files is left alone.
prepare_dir() {
    mkdir -p "$DIR" || fail "cannot create $DIR"
    DIR=$(cd "$DIR" && pwd)
    rm -rf "$DIR/tokens" "$DIR/certs" "$DIR/.work" "$DIR/softhsm2.conf" "$DIR/token.json" "$DIR/env"
    mkdir -p "$DIR/tokens" "$DIR/certs" "$DIR/.work"
    chmod 700 "$DIR/tokens" "$DIR/.work"
}

write_softhsm_conf() {
    cat >"$DIR/softhsm2.conf" <<EOF
directories.tokendir = $DIR/tokens
objectstore.backend = file
log.level = ERROR
slots.removable = false
slots.mechanisms = ALL
library.reset_on_fork = false
EOF
    printf 'export SOFTHSM2_CONF=%q\n' "$DIR/softhsm2.conf" >"$DIR/env"
    export SOFTHSM2_CONF="$DIR/softhsm2.conf"
}

# One configuration for every step, so that the system's openssl.cnf adds nothing unexpected.
write_openssl_conf() {
    cat >"$WORK/openssl.cnf" <<EOF
[req]
distinguished_name = dn
prompt = no
[dn]

[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[signer_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
subjectAltName = email:asha.verma@penvault.example
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[noemail_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[expired_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[nokeyusage_ext]
basicConstraints = critical, CA:FALSE
subjectKeyIdentifier = hash

[subca_ext]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[casigner_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, digitalSignature, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[encrypt_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, keyEncipherment, dataEncipherment
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

# openssl x509 in OpenSSL 3.0 cannot set a start date; openssl ca can.
[ca]
default_ca = throwaway
[throwaway]
dir = $WORK/db
database = \$dir/index.txt
serial = \$dir/serial
new_certs_dir = \$dir
certificate = $CERTS/ca.pem
private_key = $WORK/ca.key
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
organizationName = optional
EOF
    mkdir -p "$WORK/db"
    : >"$WORK/db/index.txt"
    echo 1000 >"$WORK/db/serial"
}

# Keeps a step's chatter out of sight unless it fails.
quiet() {
    local log
    log=$(mktemp "$WORK/log.XXXXXX")
    "$@" >"$log" 2>&1 || {
        cat "$log" >&2
        fail "command failed: $*"
    }
    rm -f "$log"
}

# file [bits]
new_key() {
    quiet openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:"${2:-2048}" -out "$1"
}

# file curve (P-256, P-384, P-521)
new_ec_key() {
    quiet openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:"$2" \
        -pkeyopt ec_param_enc:named_curve -out "$1"
}

make_ca() {
    new_key "$WORK/ca.key"
    quiet openssl req -config "$WORK/openssl.cnf" -new -x509 -key "$WORK/ca.key" -sha256 \
        -days 3650 -set_serial 1 -subj "/CN=Penvault Demo CA/O=Penvault Demo" \
        -extensions ca_ext -out "$CERTS/ca.pem"
}

# name, subject, extension section, serial
make_issued() {
    local name=$1 subject=$2 ext=$3 serial=$4
    new_key "$CERTS/$name.key"
    quiet openssl req -config "$WORK/openssl.cnf" -new -key "$CERTS/$name.key" -subj "$subject" \
        -out "$WORK/$name.csr"
    quiet openssl x509 -req -in "$WORK/$name.csr" -CA "$CERTS/ca.pem" -CAkey "$WORK/ca.key" \
        -sha256 -days 730 -set_serial "$serial" -extfile "$WORK/openssl.cnf" -extensions "$ext" \
        -out "$CERTS/$name.pem"
}

# name, subject, extension section, start, end (as date -d takes them), key file, issuer (the
# name of a CA made here; the root "ca" by default). The CA's database is shared: call it for
# one certificate at a time.
make_dated() {
    local name=$1 subject=$2 ext=$3 start end key=${6:-$CERTS/$1.key} issuer=${7:-ca}
    start=$(date -u -d "$4" +%Y%m%d%H%M%SZ)
    end=$(date -u -d "$5" +%Y%m%d%H%M%SZ)
    [[ -e $key ]] || new_key "$key"
    quiet openssl req -config "$WORK/openssl.cnf" -utf8 -new -key "$key" -subj "$subject" \
        -out "$WORK/$name.csr"
    quiet openssl ca -batch -config "$WORK/openssl.cnf" -notext -utf8 -startdate "$start" \
        -enddate "$end" -extfile "$WORK/openssl.cnf" -extensions "$ext" \
        -cert "$CERTS/$issuer.pem" -keyfile "$WORK/$issuer.key" \
        -in "$WORK/$name.csr" -out "$CERTS/$name.pem"
}

make_expired() {
    make_dated expired "/CN=Old Signer" expired_ext '30 days ago' '1 day ago'
}

to_der() {
    quiet openssl x509 -in "$CERTS/$1.pem" -outform DER -out "$CERTS/$1.der"
}

text_hex() {
    printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n'
}

hex_id() {
    text_hex "$1"
    printf '00'
}

# The SHA-1 of the key's public half, as many issuers set CKA_ID.
key_hash_hex() {
    openssl pkey -in "$1" -pubout -outform DER 2>/dev/null | openssl dgst -sha1 -binary |
        od -An -tx1 -v | tr -d ' \n'
}

init_token() {
    quiet softhsm2-util --init-token --free --label "$TOKEN_LABEL" --pin "$PIN" --so-pin "$SO_PIN"
}

# file, type, name: the CKA_ID is the name's text followed by one zero byte.
write_object() {
    write_object_id "$1" "$2" "$3" "$(hex_id "$3")"
}

# file, type, label, CKA_ID in hexadecimal (empty: the object gets no CKA_ID)
write_object_id() {
    local file=$1 type=$2 name=$3 id=$4 idopt=()
    [[ -n $id ]] && idopt=(--id "$id")
    quiet pkcs11-tool --module "$MODULE" --token-label "$TOKEN_LABEL" --login --pin "$PIN" \
        --write-object "$file" --type "$type" "${idopt[@]}" --label "$name"
}

json_string() {
    local s=${1//\\/\\\\}
    s=${s//\"/\\\"}
    printf '"%s"' "$s"
}

# name, has key, is CA
json_entry() {
    local key=""
    [[ $2 == yes ]] && key="$CERTS/$1.key"
    json_entry_id "$1" "$key" "$3" "$(hex_id "$1")" "$(json_string "$1")"
}

# label, key file (empty: no key on the token), is CA, CKA_ID in hexadecimal (empty: none), the
# key identifier text as JSON (null where the bytes are no text; readers take it from the hex)
json_entry_id() {
    local name=$1 key=null is_ca=$3 id_hex=null
    [[ -n $2 ]] && key=$(json_string "$2")
    [[ -n $4 ]] && id_hex=$(json_string "$4")
    printf '    {"label": %s, "cka_id": %s, "cka_id_hex": %s, "cert_der": %s, "cert_pem": %s, "key": %s, "ca": %s}' \
        "$(json_string "$name")" "$5" "$id_hex" "$(json_string "$CERTS/$name.der")" \
        "$(json_string "$CERTS/$name.pem")" "$key" "$is_ca"
}

write_token_json() {
    {
        printf '{\n  "token_label": %s,\n  "module": %s,\n  "pin": %s,\n  "softhsm2_conf": %s,\n' \
            "$(json_string "$TOKEN_LABEL")" "$(json_string "$MODULE")" "$(json_string "$PIN")" \
            "$(json_string "$SOFTHSM2_CONF")"
        printf '  "certificates": [\n'
        json_entry ca no true
        printf ',\n'
        json_entry signer yes false
        printf ',\n'
        json_entry noemail yes false
        printf ',\n'
        json_entry expired yes false
        printf '\n  ]\n}\n'
    } >"$DIR/token.json"
}

# The real layout. Every certificate: label, subject, extension section, start, end, key file
# (empty: the key is not on the token), CKA_ID in hexadecimal (empty: none), its text as JSON.
make_real_token() {
    make_ca
    # Key generation dominates the run time, so the keys are made side by side.
    local pids=() pid name
    new_key "$CERTS/signer.key" 2048 &
    pids+=($!)
    new_key "$CERTS/big.key" 4096 &
    pids+=($!)
    for name in renewed noid nokeyusage expired future encrypt; do
        new_key "$CERTS/$name.key" 2048 &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do
        wait "$pid" || fail "key generation failed"
    done
    new_ec_key "$WORK/sub-ca.key" P-384
    new_ec_key "$CERTS/ec256.key" P-256
    new_ec_key "$CERTS/ec384.key" P-384
    new_ec_key "$CERTS/ca-signer.key" P-256
    new_ec_key "$CERTS/markup.key" P-256
    local renewed_id
    renewed_id="00$(key_hash_hex "$CERTS/renewed.key" | cut -c3-)"
    REAL=(
        "expired|$CERTS/expired.key|$(hex_id expired)|\"expired\""
        "ca||$(key_hash_hex "$WORK/ca.key")|null"
        "sub-ca||$(key_hash_hex "$WORK/sub-ca.key")|null"
        "signer|$CERTS/signer.key|$(key_hash_hex "$CERTS/signer.key")|null"
        "big|$CERTS/big.key|$(text_hex "Signer 4096")|\"Signer 4096\""
        "renewed-old|$CERTS/renewed.key|$renewed_id|\"\""
        "renewed-new|$CERTS/renewed.key|$renewed_id|\"\""
        "noid|||\"\""
        "nokeyusage|$CERTS/nokeyusage.key|$(hex_id nokeyusage)|\"nokeyusage\""
        "future|$CERTS/future.key|$(hex_id future)|\"future\""
        "ec256|$CERTS/ec256.key|$(key_hash_hex "$CERTS/ec256.key")|null"
        "ec384|$CERTS/ec384.key|$(hex_id ec384)|\"ec384\""
        "ca-signer|$CERTS/ca-signer.key|$(hex_id ca-signer)|\"ca-signer\""
        "encrypt|$CERTS/encrypt.key|$(hex_id encrypt)|\"encrypt\""
        "markup|$CERTS/markup.key|$(hex_id markup)|\"markup\""
    )
    make_dated signer "/CN=Ásha Vérma/O=Pénvault Démo Ltd" signer_ext '-1 day' '+730 days'
    make_dated big "/CN=Большой Подписант/O=Penvault Demo" noemail_ext '-1 day' '+730 days'
    make_dated renewed-old "/CN=Renée Dubois/O=Penvault Demo" noemail_ext '-400 days' \
        '+30 days' "$CERTS/renewed.key"
    make_dated renewed-new "/CN=Renée Dubois/O=Penvault Demo" noemail_ext '-1 day' \
        '+1000 days' "$CERTS/renewed.key"
    make_dated noid "/CN=No Identifier" noemail_ext '-1 day' '+365 days'
    make_dated nokeyusage "/CN=No Key Usage" nokeyusage_ext '-1 day' '+365 days'
    make_dated expired "/CN=Old Signer" expired_ext '-30 days' '-1 day'
    make_dated future "/CN=Future Signer" expired_ext '+10 days' '+400 days'
    make_dated sub-ca "/CN=Penvault Demo Issuing CA/O=Penvault Demo" subca_ext '-2 days' \
        '+1500 days' "$WORK/sub-ca.key"
    make_dated ec256 "/CN=Meera Iyer/O=Penvault Demo" noemail_ext '-1 day' '+730 days' "" sub-ca
    make_dated ec384 "/CN=Arjun Rao/O=Penvault Demo" noemail_ext '-1 day' '+730 days'
    make_dated ca-signer "/CN=Signing Authority/O=Penvault Demo" casigner_ext '-1 day' \
        '+730 days'
    make_dated encrypt "/CN=Encryption Only/O=Penvault Demo" encrypt_ext '-1 day' '+730 days'
    make_dated markup "/CN=Ravi <b>Kumar<\\/b> & Sons/O=Kumar & Co. <Accounts>" noemail_ext \
        '-1 day' '+730 days'
    to_der ca
    for name in signer big renewed-old renewed-new noid nokeyusage expired future sub-ca ec256 \
        ec384 ca-signer encrypt markup; do
        to_der "$name"
    done

    init_token
    local entry label key id
    for entry in "${REAL[@]}"; do
        IFS='|' read -r label key id _ <<<"$entry"
        write_object_id "$CERTS/$label.der" cert "$label" "$id"
        # The renewal shares its key: write it once.
        [[ -n $key && $label != renewed-new ]] && write_object_id "$key" privkey "$label" "$id"
    done
    rm -f "$CERTS/noid.key"
}

write_real_token_json() {
    local entry label key id text first=yes
    {
        printf '{\n  "token_label": %s,\n  "layout": "real",\n  "module": %s,\n  "pin": %s,\n' \
            "$(json_string "$TOKEN_LABEL")" "$(json_string "$MODULE")" "$(json_string "$PIN")"
        printf '  "softhsm2_conf": %s,\n  "certificates": [\n' "$(json_string "$SOFTHSM2_CONF")"
        for entry in "${REAL[@]}"; do
            IFS='|' read -r label key id text <<<"$entry"
            [[ $first == yes ]] || printf ',\n'
            first=no
            local is_ca=false
            [[ $label == ca || $label == sub-ca ]] && is_ca=true
            json_entry_id "$label" "$key" "$is_ca" "$id" "$text"
        done
        printf '\n  ]\n}\n'
    } >"$DIR/token.json"
}

main() {
    LAYOUT=demo
    if [[ ${1:-} == --real ]]; then
        LAYOUT=real
        shift
    fi
    (($# >= 1 && $# <= 2)) || usage
    DIR=$1
    PIN=${2:-${PV_DEMO_PIN:-123456}}
    SO_PIN=${PV_DEMO_SO_PIN:-12345678}
    check_pin "user PIN" "$PIN"
    check_pin "SO PIN" "$SO_PIN"
    check_tools
    umask 077
    prepare_dir
    CERTS="$DIR/certs"
    WORK="$DIR/.work"
    write_softhsm_conf
    write_openssl_conf

    if [[ $LAYOUT == real ]]; then
        make_real_token
        write_real_token_json
        rm -rf "$WORK"
        echo "Token \"$TOKEN_LABEL\" (real layout) ready in $DIR (source $DIR/env to use it)"
        return
    fi

    make_ca
    # Key generation dominates the run time, so the three end entities are made side by side.
    local pids=() pid
    make_issued signer "/CN=Asha Verma/O=Penvault Demo" signer_ext 2001 &
    pids+=($!)
    make_issued noemail "/CN=Ravi Kumar" noemail_ext 2002 &
    pids+=($!)
    make_expired &
    pids+=($!)
    for pid in "${pids[@]}"; do
        wait "$pid" || fail "certificate creation failed"
    done

    local name
    for name in ca signer noemail expired; do
        to_der "$name"
    done

    init_token
    for name in ca signer noemail expired; do
        write_object "$CERTS/$name.der" cert "$name"
    done
    for name in signer noemail expired; do
        write_object "$CERTS/$name.key" privkey "$name"
    done

    write_token_json
    rm -rf "$WORK"
    echo "Token \"$TOKEN_LABEL\" ready in $DIR (source $DIR/env to use it)"
}

main "$@"
