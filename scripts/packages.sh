# The Debian 12 packages that building, testing and the benchmark scripts need, and the check
# that installs the missing ones. Sourced by demo.sh and test.sh.

PACKAGES=(
  build-essential cmake ninja-build googletest libgtest-dev libbenchmark-dev ffmpeg python3
  libjpeg-dev libtiff-dev mjpegtools mpeg2dec pkg-config libmpeg2-4-dev libmjpegtools-dev
  vcdimager clang libclang-rt-14-dev tstools python3-crcmod
  libjpeg-turbo-progs libtiff-tools netpbm imagemagick twolame socat locales mpg123 lame
  libavformat-dev libavcodec-dev libswscale-dev libswresample-dev bc libxml2-utils
)

# Installs with apt-get whatever of PACKAGES is not installed; stops the calling script with a
# message when something is missing and cannot be installed from here.
install_missing_packages() {
  if ! command -v dpkg-query > /dev/null || ! command -v apt-get > /dev/null; then
    echo "This script installs its packages with apt-get on Debian 12, which this machine lacks." >&2
    echo "Install the equivalents of: ${PACKAGES[*]}" >&2
    exit 1
  fi
  local missing=() p
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2> /dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Run this script as root, or have root install them first:" >&2
    echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}
