# Sourced by the scripts: installs what the build and the tests need, once.
# Later additions go into QV_PACKAGES; nothing is installed by hand.
QV_PACKAGES=(
  cmake ninja-build g++ pkg-config
  libssl-dev liblzo2-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 iproute2 iputils-ping strace openssl
  clang-14 libclang-rt-14-dev
  tinyproxy dante-server squid vsftpd nghttp2-server openssh-server openssh-client tftpd-hpa
)

qv_missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || printf '%s\n' "$p"
  done
}

qv_install_packages() {
  local missing
  missing=$(qv_missing_packages "$@")
  [ -z "$missing" ] && return 0
  qv_require_root "$missing" || return 1
  qv_apt update
  # shellcheck disable=SC2086
  qv_apt install -y --no-install-recommends $missing
}

qv_require_root() {
  [ "$(id -u)" -eq 0 ] && return 0
  echo "missing packages (run as root to install them): $*" >&2
  return 1
}

qv_apt() { DEBIAN_FRONTEND=noninteractive apt-get -q "$@" </dev/null; }

# The cross build for a big-endian machine like the target (scripts/cross-test).
QV_CROSS_ARCH=s390x
QV_CROSS_PACKAGES=(
  gcc-s390x-linux-gnu g++-s390x-linux-gnu qemu-user-static libstdc++6:s390x
  libssl-dev:s390x liblzo2-dev:s390x libcurl4-openssl-dev:s390x
  libgtest-dev:s390x libgmock-dev:s390x
)

# Arguments: architecture, then packages (names with :arch for its libraries).
# apt keeps a library at one version on every architecture, and the security
# archive may carry newer native builds than foreign ones: the native copies
# move to the foreign version in the same transaction (never down: apt
# refuses a downgrade without being told). Its resolver gives up on such a
# transaction unless every foreign dependency is named, so they are, and are
# marked automatic again afterwards.
qv_install_cross_packages() {
  local arch=$1 missing deps auto
  shift
  missing=$(qv_missing_packages "$@")
  [ -z "$missing" ] && return 0
  qv_require_root "$missing" || return 1
  dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
  qv_apt update
  # Package lists are split into words on purpose from here on.
  # shellcheck disable=SC2046,SC2086
  {
    deps=$(qv_missing_packages $(qv_foreign_closure "$arch" $missing))
    qv_apt install -y --no-install-recommends $missing $deps $(qv_stale_native_peers "$arch" $deps)
    auto=$(grep -vxF -f <(printf '%s\n' $missing) <<<"$deps" || true)
    [ -z "$auto" ] || apt-mark auto $auto >/dev/null
  }
}

# Prints every pkg:arch that installing the given packages depends on.
qv_foreign_closure() {
  local arch=$1
  shift
  apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
      --no-breaks --no-replaces --no-enhances "$@" </dev/null 2>/dev/null |
    grep -E "^[^ <]+:$arch\$" | LC_ALL=C sort -u
}

# Arguments: architecture, then pkg:arch names. Prints name=version for each
# installed native package whose version differs from the foreign candidate.
qv_stale_native_peers() {
  local arch=$1 host
  shift
  [ $# -eq 0 ] && return 0
  host=$(dpkg --print-architecture)
  LC_ALL=C join \
    <(dpkg-query -W -f='${Package} ${db:Status-Abbrev} ${Version}\n' \
        "${@/%:$arch/:$host}" 2>/dev/null |
      awk '$2 == "ii" { print $1, $3 }' | LC_ALL=C sort) \
    <(apt-cache policy "$@" </dev/null |
      awk -v suffix=":$arch:" '/^[^ ]/ { n = $1; sub(suffix "$", "", n) }
        /Candidate:/ { print n, $2 }' | LC_ALL=C sort) |
    awk '$2 != $3 { print $1 "=" $3 }'
}

qv_jobs() { nproc 2>/dev/null || echo 4; }
