# Shared by scripts/run and scripts/test: installs what is missing, builds one configuration.
# Sourced, not run.

TALLY_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# Installs the Debian packages among "$@" that are not installed yet.
install_packages() {
  local missing=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

BUILD_PACKAGES=(g++ cmake make libboost-dev libsqlite3-dev libcrypt-dev libssl-dev libpq-dev
  libgtest-dev libbenchmark-dev sqlite3 python3)
# The throw-away PostgreSQL cluster and the nginx balancer of the scaling suites; promtool
# (in Debian's prometheus) checks the metrics text.
SERVER_PACKAGES=(postgresql nginx-light prometheus)

# What the browser suite needs: Debian's chromium and fonts, and Node.js with npm unless this
# machine already has its own (Debian's npm package would conflict with another node's npm).
install_browser_packages() {
  local packages=(chromium fonts-dejavu-core)
  command -v node >/dev/null || packages+=(nodejs)
  command -v npm >/dev/null || packages+=(npm)
  install_packages "${packages[@]}"
}

# configure_and_build DIR [cmake options...]
configure_and_build() {
  local dir=$1
  shift
  mkdir -p "$dir"
  cmake -S "$TALLY_ROOT" -B "$dir" -DTALLY_WERROR=ON "$@" >"$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log"; return 1; }
  cmake --build "$dir" -j "$JOBS" >"$dir/build.log" 2>&1 ||
    { grep -E -A5 "error|Error" "$dir/build.log" | head -80; return 1; }
}

# The hosts suite: network namespaces (iproute2), links with delay (vde2's switch and
# wirefilter), losses and partitions (nftables), entering a namespace as the server's account
# (util-linux's setpriv).
HOSTS_PACKAGES=(iproute2 vde-switch vde-wirefilter nftables util-linux)

# The deployment suites: nginx in front of tally, its certificate, systemd-analyze for the units;
# for the package, CPack's tools (dpkg-shlibdeps, file), lintian, and debootstrap for the fresh
# root it is installed into.
DEPLOY_PACKAGES=(nginx-light openssl systemd dpkg-dev file lintian debootstrap)

# make_sample_database [FILE]: makes FILE (default database/data.db) from the schema and the
# sample when it is absent or holds none of the three tables, as when the service was once
# started elsewhere and created an empty file. A database with any of them, as a table or a
# view and in any letter case (SQLite's names ignore it), is never touched.
make_sample_database() {
  local file=${1:-$TALLY_ROOT/database/data.db}
  local existed=0
  if [ -e "$file" ]; then
    existed=1
    local tables
    tables=$(sqlite3 -readonly "$file" "SELECT count(*) FROM sqlite_schema
      WHERE type IN ('table', 'view') AND lower(name) IN ('users', 'activities', 'history')" 2>&1) ||
      { echo "$file cannot be read as a database ($tables); left as it is" >&2; return 1; }
    [ "$tables" != 0 ] && return 0
  fi
  # One transaction that stops at the first error, so that a failed load leaves nothing behind.
  local failure
  if ! failure=$({ echo ".bail on"; echo "BEGIN;"; cat "$TALLY_ROOT/database/schema.sql" \
      "$TALLY_ROOT/database/sample.sql"; echo "COMMIT;"; } | sqlite3 "$file" 2>&1 >/dev/null); then
    [ "$existed" = 0 ] && rm -f "$file"
    echo "the sample could not be loaded into $file ($failure); left as it was" >&2
    return 1
  fi
  # WAL (readers never wait for the writer; see the README on durability), set after the load:
  # the journal mode cannot change inside a transaction.
  sqlite3 "$file" "PRAGMA journal_mode=WAL;" >/dev/null
}
