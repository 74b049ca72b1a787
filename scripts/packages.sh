# Sourced by the scripts: installs what the build and the tests need, once.
# Later additions go into QV_PACKAGES; nothing is installed by hand.
QV_PACKAGES=(
  cmake ninja-build g++ pkg-config
  libssl-dev liblzo2-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 iproute2 iputils-ping strace openssl
  clang-14 libclang-rt-14-dev
  tinyproxy dante-server squid vsftpd nghttp2-server openssh-server openssh-client tftpd-hpa
  nginx iperf3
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

# Other builds on the machine may hold the dpkg lock for a while: wait for it.
qv_apt() { DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=900 "$@" </dev/null; }

# The legs of scripts/cross-test, each with what it needs: s390x is
# big-endian like the target, i386 has its 32-bit sizes and signed char, mips
# is the target itself. Only i386 installs its libraries, as Debian's
# foreign-architecture packages (names with :arch). Debian's security archive
# has no s390x builds, so installed beside the host's updated libraries they
# would have to move libc and OpenSSL down: that leg unpacks bookworm's s390x
# packages into a sysroot of its own instead (scripts/s390x-sysroot). Debian
# has no mips packages at all, so that leg builds OpenSSL and LZO from
# Debian's source packages (scripts/mips-deps).
QV_CROSS_LEGS=(s390x i386 mips)
QV_CROSS_PACKAGES_s390x=(
  gcc-s390x-linux-gnu g++-s390x-linux-gnu qemu-user-static
)
# Unpacked, not installed, with the libraries they depend on.
QV_SYSROOT_PACKAGES_s390x=(
  libssl-dev liblzo2-dev libcurl4-openssl-dev libgtest-dev libgmock-dev
)
QV_CROSS_PACKAGES_i386=(
  gcc-i686-linux-gnu g++-i686-linux-gnu libstdc++6:i386
  libssl-dev:i386 liblzo2-dev:i386 libcurl4-openssl-dev:i386
  libgtest-dev:i386 libgmock-dev:i386
)
QV_CROSS_PACKAGES_mips=(
  gcc-mips-linux-gnu g++-mips-linux-gnu qemu-user-static
  dpkg-dev make perl libgtest-dev
)

# Arguments: leg names. Prints the packages those legs need.
qv_cross_packages() {
  local leg
  for leg in "$@"; do
    local -n list=QV_CROSS_PACKAGES_$leg
    printf '%s\n' "${list[@]}"
  done
}

# Arguments: packages, names with :arch for foreign libraries; all go in one
# transaction. apt keeps a library at one version on every architecture, and
# the archives need not carry the same versions for each (an archive may
# have a newer build for one architecture than for another): every
# library is pinned to the newest version all its architectures have, moving
# the installed native copy along (never down: apt refuses a downgrade
# without being told). Its resolver gives up on such a transaction unless
# every foreign dependency is named, so they are, and are marked automatic
# again afterwards.
qv_install_cross_packages() {
  local missing archs arch foreign deps pins auto
  missing=$(qv_missing_packages "$@")
  [ -z "$missing" ] && return 0
  qv_require_root "$missing" || return 1
  archs=$(qv_foreign_archs $missing)
  for arch in $archs; do
    dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
  done
  qv_apt update
  # Package lists are split into words on purpose from here on.
  # shellcheck disable=SC2046,SC2086
  {
    foreign=$(grep : <<<"$missing" || true)
    deps=$(qv_missing_packages $(qv_foreign_closure "$archs" $foreign))
    pins=$(qv_common_versions $deps) || return 1
    qv_apt install -y --no-install-recommends $(grep -v : <<<"$missing") $pins
    auto=$(grep -vxF -f <(printf '%s\n' $foreign) <<<"$deps" || true)
    [ -z "$auto" ] || apt-mark auto $auto >/dev/null
  }
}

# Prints the architectures named by the :arch suffixes of the arguments.
qv_foreign_archs() {
  printf '%s\n' "$@" | sed -n 's/^[^:]*:\(.*\)$/\1/p' | LC_ALL=C sort -u
}

# Arguments: the architectures (one word, split on white space), then
# packages. Prints every pkg:arch of those architectures that installing the
# packages depends on.
qv_foreign_closure() {
  local pattern
  pattern=$(printf '%s\n' $1 | paste -sd '|')
  shift
  [ -n "$pattern" ] && [ $# -gt 0 ] || return 0
  apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
      --no-breaks --no-replaces --no-enhances "$@" </dev/null 2>/dev/null |
    grep -E "^[^ <]+:($pattern)\$" | LC_ALL=C sort -u
}

# Arguments: pkg:arch names. Prints pkg:arch=version for each, and
# pkg[:arch]=version for each installed copy of it on another architecture
# that has to move: the newest version that every architecture of the package
# can have. Fails naming a package that has none.
qv_common_versions() {
  local host installed
  [ $# -eq 0 ] && return 0
  host=$(dpkg --print-architecture)
  # shellcheck disable=SC2046
  installed=$(dpkg-query -W -f='${Package}:${Architecture} ${db:Status-Abbrev}\n' \
      $(printf '%s\n' "${@%:*}" | LC_ALL=C sort -u) 2>/dev/null |
    awk -v host=":$host" '$2 == "ii" { n = $1; sub(host "$", "", n); print n }')
  # shellcheck disable=SC2086
  apt-cache policy "$@" $installed </dev/null | awk '
    # Each block: "name[:arch]:", then its version table, newest first.
    /^[^ ]/ { id = $1; sub(/:$/, "", id); base = id; sub(/:.*/, "", base)
      if (!(base in ids)) order[++bases] = base
      ids[base] = ids[base] " " id; next }
    /^  Installed:/ { installed[id] = $2 }
    /^ (\*\*\*|   ) [^ ]/ { v = ($1 == "***") ? $2 : $1; n = ++count[id]
      version[id, n] = v; has[id, v] = 1 }
    END {
      for (b = 1; b <= bases; b++) {
        base = order[b]; k = split(substr(ids[base], 2), list, " "); pick = ""
        for (n = 1; n <= count[list[1]] && pick == ""; n++) {
          v = version[list[1], n]; all = 1
          for (i = 2; i <= k; i++) if (!has[list[i], v]) all = 0
          if (all) pick = v
        }
        if (pick == "") { print "no version of " base " for all of" ids[base] > "/dev/stderr"; failed = 1; continue }
        for (i = 1; i <= k; i++) if (installed[list[i]] != pick) print list[i] "=" pick
      }
      exit failed
    }'
}

# QV_JOBS caps the build jobs on a machine that others share.
qv_jobs() { echo "${QV_JOBS:-$(nproc 2>/dev/null || echo 4)}"; }
