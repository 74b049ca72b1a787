# Sourced by the scripts: installs what the build and the tests need, once.
# Later additions go into QV_PACKAGES; nothing is installed by hand.
QV_PACKAGES=(
  cmake ninja-build g++ pkg-config
  libssl-dev liblzo2-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 iproute2 iputils-ping strace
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
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages (run as root to install them): $missing" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q </dev/null
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing </dev/null
}

qv_jobs() { nproc 2>/dev/null || echo 4; }
