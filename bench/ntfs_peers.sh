#!/usr/bin/env bash
# Deleted-file recovery on the NTFS fixture images, side by side with the
# open-source peers: ntfsundelete (ntfs-3g) and The Sleuth Kit (fls -rd for
# the listing, tsk_recover for the copies). Per image and tool it counts
#   listed     deleted files of the manifest the tool lists under their name
#              (a made-up name such as "OrphanFile-104" or "<none>" does not count)
#   recovered  deleted files of the manifest whose SHA-256 is among the
#              files the tool wrote
#   extra      names the tool lists that are no deleted file of the manifest
# and prints one table. Peers that are missing are shown as "-".
# Usage: bench/ntfs_peers.sh [QUARRENDEL]
#   QUARRENDEL defaults to build/h-ntfs-rel/src/cli/quarrendel.
# Peers: apt-get install ntfs-3g sleuthkit
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/h-ntfs-rel/src/cli/quarrendel}
[[ -x $bin ]] || { echo "ntfs_peers: $bin is not built" >&2; exit 1; }
fixtures=$here/tests/fixtures/ntfs
have() { command -v "$1" >/dev/null; }

work=$(mktemp -d /tmp/aq-ntfs-peers.XXXXXX)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data

# Deleted files of a manifest: "sha256<TAB>name" per line.
deleted_rows() { awk -F'\t' '!/^#/ && $1 == "f" && $3 == "1" { n = $7; sub(/.*\//, "", n); print $6 "\t" n }' "$1"; }

# count_listed NAMES_FILE MANIFEST: how many deleted files of the manifest
# are named in NAMES_FILE (one base name a line), and how many names are
# no deleted file of it.
count_listed() {
  awk -F'\t' 'NR == FNR { want[$2] = 1; next } { have[$0] = 1 }
    END { for (n in want) if (n in have) listed++; for (n in have) if (!(n in want)) extra++;
          printf "%d %d\n", listed + 0, extra + 0 }' <(deleted_rows "$2") "$1"
}
# count_recovered DIR MANIFEST: deleted files of the manifest whose bytes
# are among the files below DIR.
count_recovered() {
  local sums=$work/sums
  find "$1" -type f -print0 | xargs -0 -r sha256sum | cut -d' ' -f1 | sort -u >"$sums"
  awk -F'\t' 'NR == FNR { got[$1] = 1; next } ($1 in got) { n++ } END { print n + 0 }' "$sums" <(deleted_rows "$2")
}

rows=()
for name in ntfs-basic ntfs-attrlist ntfs-4k ntfs-stale; do
  img=$work/$name.img
  manifest=$fixtures/$name.manifest
  gunzip -c "$fixtures/$name.img.gz" >"$img"
  before=$(sha256sum <"$img")
  total=$(deleted_rows "$manifest" | wc -l)

  # quarrendel: the JSON listing, then every file recovered into its folder tree.
  "$bin" scan "$img" --mode deleted --json 2>/dev/null |
    python3 -c 'import json,sys
for l in sys.stdin:
    j = json.loads(l)
    if not j["folder"]: print(j["name"])' >"$work/q.names"
  read -r listed extra < <(count_listed "$work/q.names" "$manifest")
  rm -rf "$work/q" && "$bin" recover "$img" --to "$work/q" --tree --mode deleted >/dev/null 2>&1 || true
  rows+=("$name quarrendel $total $listed $(count_recovered "$work/q" "$manifest") $extra")

  if have ntfsundelete; then
    # Scan lines: inode flags percent date time size name ("<none>" when nameless).
    ntfsundelete --scan "$img" 2>/dev/null |
      awk '$1 ~ /^[0-9]+$/ && substr($2, 1, 1) == "F" { n = $0; sub(/^[^ ]+ +[^ ]+ +[^ ]+ +[^ ]+ +[^ ]+ +[^ ]+ +/, "", n); if (n != "<none>") print n }' \
        >"$work/u.names"
    read -r listed extra < <(count_listed "$work/u.names" "$manifest")
    rm -rf "$work/u" && mkdir "$work/u"
    ntfsundelete --undelete --match '*' --truncate --destination "$work/u" "$img" >/dev/null 2>&1 || true
    rows+=("$name ntfsundelete $total $listed $(count_recovered "$work/u" "$manifest") $extra")
  else
    rows+=("$name ntfsundelete $total - - -")
  fi

  if have fls && have tsk_recover; then
    # fls -rd lines: "-/r * 94-128-2:<TAB>path"; files only, made-up orphan names left out.
    fls -rd "$img" 2>/dev/null |
      awk -F'\t' '$1 ~ /^-\/r|^r\/r/ { n = $2; sub(/.*\//, "", n); if (n !~ /^OrphanFile-[0-9]+$/) print n }' \
        >"$work/t.names"
    read -r listed extra < <(count_listed "$work/t.names" "$manifest")
    rm -rf "$work/t" && mkdir "$work/t"
    tsk_recover "$img" "$work/t" >/dev/null 2>&1 || true
    rows+=("$name fls/tsk_recover $total $listed $(count_recovered "$work/t" "$manifest") $extra")
  else
    rows+=("$name fls/tsk_recover $total - - -")
  fi

  [[ $(sha256sum <"$img") == "$before" ]] || { echo "ntfs_peers: $name changed while it was read" >&2; exit 1; }
done

printf '%-14s %-16s %8s %7s %10s %6s\n' image tool deleted listed recovered extra
for r in "${rows[@]}"; do
  # shellcheck disable=SC2086
  printf '%-14s %-16s %8s %7s %10s %6s\n' $r
done
