// Keys on the page: the key toggle beside each setting's control, the key
// strip under the frame slider (the selected setting's keys, every other
// setting's faintly; a key takes the frame slider to its frame), the ease of
// the selected setting's key at the current frame, and the keyboard: K
// toggles the key of the focused setting (else the selected one), [ and ] go
// to the previous and next key (the selected setting's while it has keys,
// else any setting's).
import { keyAt, nextKeyFrame } from './keys.js';
import {
    SETTINGS, currentFrame, keyable, onSettingsShown, select, selection, setEase, settingOf, showFrame,
    toggleKey,
} from './settings.js';
import { typingTarget } from './typing.js';

const frameSlider = document.getElementById('frameSlider');
const keyStrip = document.getElementById('keyStrip');
const keyCaption = document.getElementById('keyCaption');
const keyEase = document.getElementById('keyEase');

const KEYED = SETTINGS.filter(keyable).map((setting) => ({
    setting,
    toggle: document.getElementById('key-' + setting.id),
    label: document.querySelector(`label[for="${setting.id}"] > span`).textContent,
}));

function entryOf(wire) {
    return KEYED.find((entry) => entry.setting.wire === wire) || null;
}

// Takes the frame slider to `frame` (the clip's last frame at most) as if
// the user had moved it.
function goToFrame(frame) {
    frameSlider.value = String(Math.min(frame, Number(frameSlider.max)));
    frameSlider.dispatchEvent(new Event('input', { bubbles: true }));
}

// Redraws the toggles, the strip and the ease menu from the settings' keys.
function render() {
    const frame = currentFrame();
    const last = Math.max(Number(frameSlider.max), 0);
    const selected = selection.selectedSetting;
    const marks = [];
    for (const { setting, toggle, label } of KEYED) {
        const here = keyAt(setting.keys, frame) !== null;
        toggle.setAttribute('aria-pressed', here ? 'true' : 'false');
        toggle.classList.toggle('animated', setting.keys.length > 0);
        toggle.classList.toggle('selected', setting.wire === selected);
        for (const key of setting.keys) {
            const mark = document.createElement('span');
            mark.className = 'key';
            if (setting.wire === selected) mark.classList.add('selected');
            if (key.frame === frame) mark.classList.add('current');
            mark.dataset.setting = setting.wire;
            mark.dataset.frame = String(key.frame);
            mark.title = `${label}: key at frame ${key.frame}`;
            mark.style.setProperty('--at', String(last > 0 ? Math.min(key.frame, last) / last : 0));
            marks.push(mark);
        }
    }
    // The selected setting's keys on top of the others.
    marks.sort((a, b) => a.classList.contains('selected') - b.classList.contains('selected'));
    keyStrip.replaceChildren(...marks);

    const entry = entryOf(selected);
    keyCaption.textContent = entry ? caption(entry) : '';
    const key = entry ? keyAt(entry.setting.keys, frame) : null;
    keyEase.value = key ? key.ease : 'linear';
    // Styles hold until their next key whatever the ease.
    keyEase.disabled = key === null || entry.setting.kind === 'choice';
}

// "Max Shift: 2 keys", "Max Shift: no keys".
function caption({ setting, label }) {
    const count = setting.keys.length;
    return `${label}: ${count === 0 ? 'no keys' : count === 1 ? '1 key' : count + ' keys'}`;
}

// The setting whose control or key toggle has the focus, or null.
function focusedSetting() {
    const focused = document.activeElement;
    const entry = KEYED.find(({ setting, toggle }) => focused === setting.control || focused === toggle);
    return entry ? entry.setting.wire : null;
}

// `onChange` is called whenever keys change the settings' values.
export function bindTimeline(onChange) {
    for (const { setting, toggle } of KEYED) {
        toggle.addEventListener('click', () => {
            toggleKey(setting.wire);
            onChange();
        });
    }
    frameSlider.addEventListener('input', showFrame);
    keyStrip.addEventListener('click', (event) => {
        const mark = event.target.closest('.key');
        if (!mark) return;
        select(mark.dataset.setting);
        goToFrame(Number(mark.dataset.frame));
    });
    keyEase.addEventListener('change', () => {
        setEase(selection.selectedSetting, keyEase.value);
        onChange();
    });
    document.addEventListener('keydown', (event) => {
        if (event.defaultPrevented || event.ctrlKey || event.metaKey || event.altKey) return;
        if (typingTarget(event.target)) return;
        if (event.key === 'k' || event.key === 'K') {
            event.preventDefault();
            const wire = focusedSetting() || selection.selectedSetting;
            if (!wire) return;
            toggleKey(wire);
            onChange();
        } else if (event.key === '[' || event.key === ']') {
            event.preventDefault();
            const selected = settingOf(selection.selectedSetting);
            const keyed = selected && selected.keys.length > 0 ? [selected] : SETTINGS;
            const frames = keyed.flatMap((setting) => setting.keys.map((key) => key.frame));
            const frame = nextKeyFrame(frames, currentFrame(), event.key === '[' ? -1 : 1);
            if (frame !== null) goToFrame(frame);
        }
    });
    onSettingsShown(render);
    render();
}
