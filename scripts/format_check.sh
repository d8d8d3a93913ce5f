#!/usr/bin/env bash
# Checks that the lines the recent commits changed are laid out as
# .clang-format says; the rest of the tree is left as it is (no mass
# reformat).
#   scripts/format_check.sh [BASE]   the commits in BASE..HEAD (default: the
#                                    first parent, HEAD~1), merges left out
# Only commits made on top of the commit that brought .clang-format in are
# checked: a branch that forked before it was written without the rules.
# Each commit's own changed lines are formatted as clang-format 14 would
# and any difference is printed; the script fails when there is one.
# Without git history (an export of the tree) or without clang-format it
# says so and passes.
#   SKEIN_CLANG_FORMAT   the clang-format program (clang-format-14, else
#                        clang-format)
set -euo pipefail
cd "$(dirname "$0")/.."
exts=c,cc,cpp,h,hpp
cf=${SKEIN_CLANG_FORMAT:-$(command -v clang-format-14 || command -v clang-format || true)}
gcf=$(command -v git-clang-format-14 || command -v git-clang-format || true)
if [ -z "$cf" ] || [ -z "$gcf" ]; then
  echo "format_check.sh: no clang-format / git clang-format: not checked"
  exit 0
fi
if ! git rev-parse --verify -q HEAD >/dev/null; then
  echo "format_check.sh: not a git checkout: not checked"
  exit 0
fi
base=${1:-HEAD~1}
if ! git rev-parse --verify -q "$base^{commit}" >/dev/null; then
  echo "format_check.sh: no commit $base (a shallow clone?): not checked"
  exit 0
fi
# The oldest commit that added the rules: everything after it follows them.
rules=$(git log --format=%H --diff-filter=A -- .clang-format | tail -1)
if [ -z "$rules" ]; then
  echo "format_check.sh: .clang-format is not committed: not checked"
  exit 0
fi
bad=0
checked=0
for c in $(git rev-list --no-merges "$base..HEAD"); do
  [ "$c" != "$rules" ] || continue
  git merge-base --is-ancestor "$rules" "$c" || continue
  git rev-parse --verify -q "$c^" >/dev/null || continue
  checked=$((checked + 1))
  out=$("$gcf" --binary "$cf" --extensions "$exts" --diff "$c^" "$c" 2>&1 || true)
  case "$out" in
    ""|"no modified files to format"|"clang-format did not modify any files") ;;
    *)
      echo "format_check.sh: $(git log -1 --format='%h %s' "$c") changes lines that clang-format lays out otherwise:"
      echo "$out"
      bad=1
      ;;
  esac
done
if [ "$bad" -ne 0 ]; then
  echo "format_check.sh: run 'git clang-format <commit>^' on the commits above (clang-format 14)"
  exit 1
fi
echo "format_check.sh: $checked commit(s) in $base..HEAD checked: their changed lines are formatted"
