#!/usr/bin/env bash
# scripts/deps.sh as a reader and a fresh machine meet it.
#   deps_check.sh lists <source dir>  README.md and docs/BUILD.md name
#       every package of every set deps.sh installs, and the main-command
#       item of each exactly the demo set: the lists a reader follows are
#       the ones deps.sh installs
#   deps_check.sh quiet <source dir>   an install through a stand-in
#       apt-get that prints hundreds of lines: nothing of them shows when
#       it succeeds, its end and the exit status when it fails
set -euo pipefail
what=$1 src=$2
deps=$src/scripts/deps.sh
case "$what" in
  lists)
    pages=("$src/README.md" "$src/docs/BUILD.md")
    fail=0
    for set in demo test coverage; do
      for p in $("$deps" --list "$set"); do
        grep -qF "\`$p\`" "${pages[@]}" || { echo "neither README.md nor docs/BUILD.md names \`$p\` (scripts/deps.sh --list $set)"; fail=1; }
      done
    done
    want=$("$deps" --list demo | sort -u)
    for page in "${pages[@]}"; do
      # The item from "- the main command:" to the next item or blank line:
      # its packages (words in backticks without a space or a slash).
      named=$(awk '/^- the main command:/ { on = 1 } on && (/^$/ || (/^- / && !/^- the main command:/)) { exit } on' \
        "$page" | grep -o '`[^`]*`' | tr -d '`' | grep -v '[ /]' | sort -u || true)
      if [ "$named" != "$want" ]; then
        echo "${page#"$src"/}'s '- the main command:' item names:"; echo "${named:-(no such item)}"
        echo "scripts/deps.sh --list demo installs:"; echo "$want"
        fail=1
      fi
    done
    exit $fail
    ;;
  quiet)
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    # Every package missing; apt-get prints as dpkg does and fails when
    # told to; sudo (for a run as another user) runs the command.
    printf '#!/bin/sh\nexit 1\n' >"$tmp/dpkg-query"
    printf '#!/bin/sh\nexec "$@"\n' >"$tmp/sudo"
    cat >"$tmp/apt-get" <<'EOF'
#!/bin/sh
for i in $(seq 300); do echo "Unpacking package-$i ..."; done
case "$*" in *install*) if [ -n "${FAKE_APT_FAIL:-}" ]; then echo "E: Unable to locate package $FAKE_APT_FAIL" >&2; exit 100; fi ;; esac
exit 0
EOF
    chmod +x "$tmp/dpkg-query" "$tmp/sudo" "$tmp/apt-get"
    fail=0
    out=$(PATH="$tmp:$PATH" TMPDIR=$tmp "$deps" demo 2>&1) || { echo "deps.sh failed with apt-get succeeding:"; echo "$out"; exit 1; }
    if [ "$(printf '%s\n' "$out" | wc -l)" -gt 2 ] || printf '%s\n' "$out" | grep -q Unpacking; then
      echo "apt-get's output shown though it succeeded:"; printf '%s\n' "$out" | head -5; fail=1
    fi
    rc=0
    out=$(PATH="$tmp:$PATH" TMPDIR=$tmp FAKE_APT_FAIL=cmake "$deps" demo 2>&1) || rc=$?
    if [ "$rc" -ne 100 ] || ! printf '%s\n' "$out" | grep -q "E: Unable to locate package cmake" ||
       ! printf '%s\n' "$out" | grep -q "failed (exit status 100)"; then
      echo "a failed apt-get (status 100) ended deps.sh with $rc and this:"; printf '%s\n' "$out" | tail -5; fail=1
    fi
    exit $fail
    ;;
  *) echo "usage: $0 lists|quiet <source dir>" >&2; exit 2 ;;
esac
