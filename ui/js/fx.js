// Background particles; the scene itself builds on these names.
export let currentElement = 'fire';

export function startParticles() {}
export function stopParticles() {}
export function setParticleElement(el) {
    currentElement = el;
}
