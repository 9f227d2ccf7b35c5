// Loading image and play effects; the effects build on these names.
export async function renderLoadingImage() {}
export function flyEmblemToPlay() {}
export function playFxStart() {}
export function playFxStop() {}
export function setEmblemAway(on) {
    document.querySelector('.app')?.classList.toggle('emblem-away', !!on);
}
