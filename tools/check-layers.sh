#!/usr/bin/env bash
# Checks that the modules in src/ include one another only downward, in the one order below.
#   tools/check-layers.sh           fails naming every include that goes up or sideways
#   tools/check-layers.sh --graph   prints the module-level include graph and its order from the bottom up
set -euo pipefail
cd "$(dirname "$0")/.."

# The floors from the bottom up. A module may include its own files and any module on a lower floor.
# Modules that share a floor (diag and update) are independent of each other, so they may not include one
# another either: a shared floor is a promise that either can change without the other noticing.
# host is the top: it may include anything, and nothing includes it.
floors=(util gw content install game_config launch "diag update" app lib host)

# The order as people write it: util -> gw -> ... -> {diag, update} -> app -> lib -> host.
order_text() {
    local out="" f
    for f in "${floors[@]}"; do
        [[ $f == *" "* ]] && f="{${f// /, }}"
        out+="${out:+ -> }$f"
    done
    echo "$out"
}

declare -A floor_of=()
for i in "${!floors[@]}"; do
    for m in ${floors[$i]}; do floor_of[$m]=$i; done
done

# One line per include between two modules: "file:line includer included".
edges() {
    local file line text includer included
    while IFS=: read -r file line text; do
        includer=${file#src/}
        includer=${includer%%/*}
        included=${text#*\"}
        included=${included%%/*}
        [[ $includer == "$included" ]] && continue
        printf '%s:%s %s %s\n' "$file" "$line" "$includer" "$included"
    done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_]+/' src --include='*.hpp' --include='*.cpp' \
        --include='*.in' | sort -t: -k1,1 -k2,2n)
}

if [[ ${1:-} == --graph ]]; then
    pairs=$(edges | awk '{print $2, $3}' | sort -u)
    printf '%s\n' "$pairs" | awk '{print $1 " -> " $2}'
    # tsort fails on a cycle; its output lists every module below the ones that include it.
    order=$(printf '%s\n' "$pairs" | awk '{print $2, $1}' | tsort) || {
        echo "the module graph has a cycle" >&2
        exit 1
    }
    echo "acyclic, bottom up: $(printf '%s\n' "$order" | paste -sd ' ')"
    exit 0
fi

bad=0
while read -r where includer included; do
    if [[ -z ${floor_of[$includer]+set} ]]; then
        echo "$where: module $includer has no floor in tools/check-layers.sh" >&2
        bad=1
    elif [[ -z ${floor_of[$included]+set} ]]; then
        echo "$where: $includer includes $included, which has no floor in tools/check-layers.sh" >&2
        bad=1
    elif ((floor_of[$included] > floor_of[$includer])); then
        echo "$where: $includer includes $included, which sits above it" >&2
        bad=1
    elif ((floor_of[$included] == floor_of[$includer])); then
        echo "$where: $includer includes $included, which shares its floor" >&2
        bad=1
    fi
done < <(edges)

if ((bad)); then
    echo "layer check failed; the order from the bottom up: $(order_text)" >&2
    exit 1
fi
echo "layer check passed: $(order_text)"
