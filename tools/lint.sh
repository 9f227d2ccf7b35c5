#!/usr/bin/env bash
# Style gate: clang-format and clang-tidy over the C++ of src/, tests/, tools/bench and tools/demo, and a syntax check
# and prettier over the JavaScript of ui/, tests/ui and src/host (the bridge script); any finding fails.
#
#   bash tools/lint.sh                 files changed against the merge base with main (committed or not)
#   bash tools/lint.sh --all           every file of those folders
#   bash tools/lint.sh --build DIR     compile database of DIR (default build/, configured when missing)
#
# clang-tidy reads .clang-tidy and reports warnings only; this script is what turns them into a failure,
# so a build never breaks on a new compiler's new check. prettier reads .prettierrc.json and comes pinned in
# tests/ui/package.json (tools/install-node-deps.sh installs it).
set -euo pipefail
cd "$(dirname "$0")/.."

all=0
build=build
while (($#)); do
    case "$1" in
        --all) all=1 ;;
        --build)
            build="${2:?--build needs a folder}"
            shift
            ;;
        *)
            echo "lint.sh: unknown argument $1 (use --all, --build DIR)" >&2
            exit 2
            ;;
    esac
    shift
done

find_tool() {
    local t
    for t in "$@"; do
        if command -v "$t" >/dev/null 2>&1; then
            command -v "$t"
            return
        fi
    done
    echo "lint.sh: none of $* found; bash tools/install-deps.sh installs them" >&2
    exit 2
}
format="$(find_tool clang-format-14 clang-format)"
tidy="$(find_tool clang-tidy-14 clang-tidy)"
run_tidy="$(find_tool run-clang-tidy-14 run-clang-tidy)"

# The files of the folders given, that exist and whose names end as the pattern says.
in_scope() {
    local pattern="$1"
    shift
    {
        if ((all)); then
            git ls-files --cached --others --exclude-standard -- "$@"
        else
            local base
            base="$(git merge-base HEAD main)"
            git diff --name-only --diff-filter=d "$base" -- "$@"
            git ls-files --others --exclude-standard -- "$@"
        fi
    } | grep -E "$pattern" | grep -v '/node_modules/' | sort -u | while IFS= read -r f; do
        [[ -f $f ]] && printf '%s\n' "$f"
    done
}
mapfile -t files < <(in_scope '\.(cpp|hpp)$' src tests tools/bench tools/demo)
mapfile -t scripts < <(in_scope '\.m?js$' ui tests/ui src/host)

status=0

# ---- JavaScript -------------------------------------------------------------------------------------------------

if ((${#scripts[@]} == 0)); then
    echo "lint: no JavaScript files to check"
else
    # Every script of the page and of its tests is an ES module, whatever its name ends with.
    echo "lint: node --check on ${#scripts[@]} files"
    for f in "${scripts[@]}"; do
        if ! out="$(node --input-type=module --check <"$f" 2>&1)"; then
            printf '%s: %s\n' "$f" "$(printf '%s\n' "$out" | grep -m1 -E 'Error' || true)"
            printf '%s\n' "$out" | head -n 4 | sed 's/^/    /'
            status=1
        fi
    done
    prettier=tests/ui/node_modules/.bin/prettier
    [[ -x $prettier ]] || bash tools/install-node-deps.sh >&2
    if [[ ! -x $prettier ]]; then
        echo "lint.sh: prettier not found; bash tools/install-node-deps.sh installs it" >&2
        exit 2
    fi
    echo "lint: prettier on ${#scripts[@]} files"
    if ! "$prettier" --check --log-level=warn "${scripts[@]}"; then
        echo "lint: $prettier --write FILE... fixes the layout"
        status=1
    fi
fi

# ---- C++ --------------------------------------------------------------------------------------------------------

if ((${#files[@]} == 0)); then
    echo "lint: no C++ files to check"
    if ((status == 0)); then
        echo "lint: clean"
    fi
    exit "$status"
fi

echo "lint: clang-format on ${#files[@]} files"
if ! "$format" --dry-run --Werror "${files[@]}"; then
    status=1
fi

# clang-tidy runs on translation units; a changed header is checked through the sources of its folder and one
# source that includes it (a test helper is included only from other folders).
if [[ ! -f $build/compile_commands.json ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
units=()
for f in "${files[@]}"; do
    case "$f" in
        *.cpp) units+=("$f") ;;
        *.hpp)
            mapfile -t -O "${#units[@]}" units < <(
                git ls-files -- "$(dirname "$f")/*.cpp"
                git grep -l -E "#include \"(.*/)?$(basename "$f" | sed 's/[.]/[.]/g')\"" -- '*.cpp' | head -n 1 || true
            )
            ;;
    esac
done
mapfile -t units < <(printf '%s\n' "${units[@]}" | sort -u)
patterns=()
for u in "${units[@]}"; do
    # run-clang-tidy takes regular expressions over the database's absolute paths.
    patterns+=("^$(printf '%s' "$PWD/$u" | sed 's/[][\.*^$+?(){}|]/\\&/g')\$")
done

echo "lint: clang-tidy on ${#units[@]} translation units"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
tidy_status=0
"$run_tidy" -p "$build" -clang-tidy-binary "$tidy" -j "$(nproc)" -quiet "${patterns[@]}" >"$log" 2>&1 || tidy_status=$?

# A header's warning comes once per unit that includes it: each finding is shown once, and only for the
# files being checked.
wanted="$(mktemp)"
trap 'rm -f "$log" "$wanted"' EXIT
printf '%s\n' "${files[@]}" | sed "s|^|$PWD/|" >"$wanted"
findings="$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^/[^ ]+:[0-9]+:[0-9]+: (warning|error): ' | sort -u |
    awk -F: 'NR == FNR { want[$0] = 1; next } want[$1]' "$wanted" - || true)"
if [[ -n $findings ]]; then
    printf '%s\n' "$findings" | sed "s|^$PWD/||"
    echo "lint: $(printf '%s\n' "$findings" | wc -l) clang-tidy findings"
    status=1
elif ((tidy_status != 0)); then
    # clang-tidy failed without a finding in the checked files: a unit that does not compile, or a bad config.
    grep -E 'error|Error' "$log" | sort -u | head -n 40 >&2
    status=1
fi

if ((status == 0)); then
    echo "lint: clean"
fi
exit "$status"
