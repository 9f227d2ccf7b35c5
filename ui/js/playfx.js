// Loading image and play effects; the effects build on these names.
export async function renderLoadingImage() {}
export function flyEmblemToPlay() {}
export function playFxStart() {}
export function playFxStop() {}
export function setEmblemAway(on) {
    document.querySelector('.app')?.classList.toggle('emblem-away', !!on);
}

// A square sprite: a radial gradient from the centre to half the side through [offset, colour] stops. Made once
// per glow and stamped many times, so no frame draws a gradient of its own.
export function _fxSprite(side, stops) {
    const c = document.createElement('canvas');
    c.width = side;
    c.height = side;
    const g = c.getContext('2d');
    if (!g) return c;
    const r = side / 2;
    const grad = g.createRadialGradient(r, r, 0, r, r, r);
    for (const [offset, colour] of stops) grad.addColorStop(offset, colour);
    g.fillStyle = grad;
    g.fillRect(0, 0, side, side);
    return c;
}
