// The page's keys that are not a control's own: Space plays and pauses Live
// Preview; Left and Right step one frame (ten with Shift), Home and End go
// to the first and last frame; ? shows the list of every shortcut. None acts
// while a menu or a text field has the focus, nor where the key has a
// meaning of its own (Space on a button, the arrows on another slider).
import { toggleLivePreview } from './preview.js';
import { typingTarget } from './typing.js';

const frameSlider = document.getElementById('frameSlider');
const shortcutsHelp = document.getElementById('shortcutsHelp');
const helpBtn = document.getElementById('helpBtn');

// Elements that Space or Enter work themselves.
function pressable(target) {
    if (!(target instanceof Element)) return false;
    return target.closest('button, a[href], summary, [role="button"], input[type="checkbox"], input[type="radio"]') !== null;
}

// A slider other than the frame slider, whose arrows move itself.
function otherSlider(target) {
    return target instanceof Element && target !== frameSlider &&
        ((target.tagName === 'INPUT' && target.type === 'range') || target.getAttribute('role') === 'slider');
}

// Takes the frame slider to `frame`, within the clip, as if moved by hand.
function goToFrame(frame) {
    if (frameSlider.disabled) return;
    const last = Number(frameSlider.max);
    const next = Math.min(Math.max(0, frame), last);
    if (String(next) === frameSlider.value) return;
    frameSlider.value = String(next);
    frameSlider.dispatchEvent(new Event('input', { bubbles: true }));
    frameSlider.dispatchEvent(new Event('change', { bubbles: true }));
}

export function showShortcuts() {
    if (!shortcutsHelp.open) shortcutsHelp.showModal();
}

export function bindShortcuts() {
    helpBtn.addEventListener('click', showShortcuts);
    document.addEventListener('keydown', (event) => {
        if (event.defaultPrevented || event.ctrlKey || event.metaKey || event.altKey) return;
        if (shortcutsHelp.open || typingTarget(event.target, { menus: true })) return;
        const frame = Number(frameSlider.value);
        switch (event.key) {
            case ' ':
                if (pressable(event.target)) return;
                event.preventDefault();
                toggleLivePreview();
                return;
            case 'ArrowLeft':
            case 'ArrowRight': {
                if (otherSlider(event.target)) return;
                event.preventDefault();
                const step = (event.shiftKey ? 10 : 1) * (event.key === 'ArrowLeft' ? -1 : 1);
                goToFrame(frame + step);
                return;
            }
            case 'Home':
            case 'End':
                if (otherSlider(event.target)) return;
                event.preventDefault();
                goToFrame(event.key === 'Home' ? 0 : Number(frameSlider.max));
                return;
            case '?':
                event.preventDefault();
                showShortcuts();
                return;
            default:
        }
    });
}
