#!/usr/bin/env bash
# Fails, naming the files, when a tracked C++ source differs from what clang-format (the
# repository's .clang-format) makes of it. Fix them with:
#   git ls-files '*.cpp' '*.h' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null; then
  echo "check-format: clang-format is missing; scripts/install-deps.sh installs it" >&2
  exit 2
fi

mapfile -t files < <(git ls-files '*.cpp' '*.h')
unformatted=()
for f in "${files[@]}"; do
  # A tracked file deleted in the work tree is not ours to judge.
  [[ -f $f ]] || continue
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done

if ((${#unformatted[@]})); then
  echo "=== format: ${#unformatted[@]} file(s) differ from clang-format $(clang-format --version | grep -o '[0-9][0-9.]*' | head -1):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  echo "Format them with: git ls-files '*.cpp' '*.h' | xargs clang-format -i" >&2
  exit 1
fi
echo "=== format: ${#files[@]} files as clang-format makes them"
