#!/usr/bin/env bash
# Draws the small stand-in textures of the in-window menu's tests with ImageMagick and the page's own typeface:
# tests/fixtures/menu/Textures holds an HD-sized set (background 1600 px wide), tests/fixtures/menu/original the
# background of the original-sized set (800 px wide). Run from anywhere; rewrites both folders.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
font="$root/ui/assets/cinzel.ttf"
hd="$root/tests/fixtures/menu/Textures"
sd="$root/tests/fixtures/menu/original"
mkdir -p "$hd" "$sd"
rm -f "$hd"/* "$sd"/*

# The title art: a night sky with a dark hill on the left; the right part is left open for the menu.
background() {
    local w=$1 h=$2 out=$3
    convert -size "${w}x${h}" gradient:'#22344a-#05080c' \
        -fill '#0b1016' -draw "ellipse $((w / 5)),$h $((w / 2)),$((h * 2 / 5)) 0,360" \
        -fill '#e9d9a8' -draw "circle $((w * 3 / 20)),$((h / 5)) $((w * 3 / 20 + w / 40)),$((h / 5))" \
        -quality 72 "$out"
}
background 1600 1200 "$hd/tex_mnu_title_bg.jpg"
background 800 600 "$sd/tex_mnu_title_bg.jpg"

convert -size 900x260 xc:none -font "$font" -pointsize 112 -weight 900 -fill '#f0c860' -stroke '#3a2408' \
    -strokewidth 2 -gravity center -annotate +0+0 'ORVANHOLD' -define png:color-type=6 "$hd/tex_mnu_title.png"

# The sign-in panel with its two dark boxes where the inputs lie.
w=760 h=620
convert -size "${w}x${h}" xc:none \
    -fill '#2a1d12' -stroke '#c79a45' -strokewidth 8 -draw "roundrectangle 6,6 $((w - 7)),$((h - 7)) 28,28" \
    -stroke none -fill '#0c0906' \
    -draw "rectangle $((w * 275 / 1000)),$((h * 235 / 1000)) $((w * 705 / 1000)),$((h * 320 / 1000))" \
    -draw "rectangle $((w * 275 / 1000)),$((h * 375 / 1000)) $((w * 705 / 1000)),$((h * 460 / 1000))" \
    -font "$font" -fill '#e8c36a' -pointsize 44 -gravity north -annotate +0+40 'SIGN IN' \
    -pointsize 26 -gravity northwest \
    -annotate "+36+$((h * 235 / 1000 + 12))" 'NAME' -annotate "+36+$((h * 375 / 1000 + 12))" 'PASSWORD' \
    "$hd/tex_mnu_login.png"

# Buttons: normal, hovered and pressed.
button() {
    local base=$1 w=$2 label=$3
    local fills=('#6b4a1f' '#a0722e' '#3f2a10') texts=('#f3e2b0' '#fff4cc' '#cdb27a') n
    for n in 1 2 3; do
        convert -size "${w}x80" xc:none -fill "${fills[$((n - 1))]}" -stroke '#e0b65c' -strokewidth 4 \
            -draw "roundrectangle 3,3 $((w - 4)),76 18,18" -stroke none -font "$font" -pointsize 34 \
            -fill "${texts[$((n - 1))]}" -gravity center -annotate +0+0 "$label" "$hd/${base}_${n}.png"
    done
}
button tex_btn_t_l_log 400 'SIGN IN'
button tex_btn_t_l_play 400 'PLAY'
button tex_btn_log_submit 300 'LOG IN'
button tex_btn_log_cancel 300 'CANCEL'
button tex_btn_t_s_single 400 'SINGLE PLAYER'
button tex_btn_t_s_multi 400 'MULTIPLAYER'
button tex_btn_t_s_highs 400 'HIGH SCORES'
button tex_btn_t_s_options 400 'OPTIONS'
button tex_btn_t_s_how 400 'HOW TO PLAY'
button tex_btn_t_s_quit 400 'QUIT'

# Small files: palette pictures with binary transparency and no metadata.
for f in "$hd"/*.png; do convert "$f" -strip -colors 64 "PNG8:$f"; done
