// The effect settings: their controls and value displays, their keys, and
// their values in the forms requests and presets carry. A setting is plain
// (its control's value) or keyed (a list of keys, keys.js); a keyed setting's
// control and display show its value at the frame slider's frame.
import { PARAM_CONTROLS } from './controls.js';
import { keyAt, keysFrom, newKeyEase, valueAt, withKey, withoutKey } from './keys.js';

export { PARAM_CONTROLS };

const frameSlider = document.getElementById('frameSlider');

// Every setting in request order: request name, control id, value display
// format ('text', digits after the point, or null), kind ('integer', 'real',
// 'choice', 'boolean'), whether it takes keys, its elements and its keys
// (empty while plain).
export const SETTINGS = PARAM_CONTROLS.map(([wire, id, format, kind, takesKeys]) => ({
    wire,
    id,
    format,
    kind,
    takesKeys,
    control: document.getElementById(id),
    display: format === null ? null : document.getElementById(id + 'Val'),
    keys: [],
}));

const byWire = new Map(SETTINGS.map((setting) => [setting.wire, setting]));

export function settingOf(wire) {
    return byWire.get(wire) || null;
}

// Whether the setting can change over the clip: numbers and styles can,
// but switches and the settings that are one value for the whole clip.
export function keyable(setting) {
    return setting.takesKeys;
}

// The setting whose control or key toggle was used last, by request name.
export const selection = {
    selectedSetting: null,
};

// Called after keys, the selection or the frame shown have changed.
const listeners = [];
export function onSettingsShown(listener) {
    listeners.push(listener);
}
function notify() {
    for (const listener of listeners) listener();
}

export function currentFrame() {
    return Number(frameSlider.value);
}

// Writes a decimal value text with exactly `digits` digits after the point,
// an exact half going up (0.25 -> 0.3, 0.75 -> 0.8). Works on the decimal
// digits themselves, so no binary rounding error can tip a half either way.
export function formatFixed(text, digits) {
    const match = /^\s*([+-]?)(\d*)(?:\.(\d*))?\s*$/.exec(String(text));
    if (!match || (match[2] === '' && (match[3] || '') === '')) {
        const n = Number(text);
        return Number.isFinite(n) ? n.toFixed(digits) : String(text);
    }
    const fraction = match[3] || '';
    const negative = match[1] === '-';
    // value = sign * magnitude / 10^fraction.length
    const magnitude = BigInt((match[2] || '0') + fraction);
    const scale = 10n ** BigInt(fraction.length);
    const target = 10n ** BigInt(digits);
    // floor(value * 10^digits + 1/2), computed on integers.
    let numerator = 2n * magnitude * target;
    if (negative) numerator = -numerator;
    numerator += scale;
    const denominator = 2n * scale;
    let rounded = numerator / denominator;
    if (numerator % denominator !== 0n && numerator < 0n) rounded -= 1n;
    const sign = rounded < 0n ? '-' : '';
    const digitsText = (rounded < 0n ? -rounded : rounded).toString().padStart(digits + 1, '0');
    if (digits === 0) return sign + digitsText;
    return sign + digitsText.slice(0, -digits) + '.' + digitsText.slice(-digits);
}

export function displayText(control, format) {
    return format === 'text' ? control.value : formatFixed(control.value, format);
}

// A number or style as a request's text ("4", "0.35", "sine").
function valueText(value) {
    return String(value);
}

// The control's own value: a number, a style's name, or a switch's state.
function controlValue(setting) {
    if (setting.kind === 'boolean') return setting.control.checked;
    if (setting.kind === 'choice') return setting.control.value;
    return Number(setting.control.value);
}

// The setting's plain value at `frame` as query text.
function plainText(setting, frame) {
    if (setting.keys.length > 0) return valueText(valueAt(setting.keys, setting.kind, frame));
    if (setting.kind === 'boolean') return setting.control.checked ? '1' : '0';
    return setting.control.value;
}

// The parameters of a single frame, [request name, text] in request order:
// each keyed setting as its value at that frame.
export function frameParams(frame = currentFrame()) {
    return SETTINGS.map((setting) => [setting.wire, plainText(setting, frame)]);
}

// The parameters over the clip, [request name, text] in request order: each
// keyed setting as the JSON text of its keys.
export function clipParams() {
    return SETTINGS.map((setting) => [setting.wire,
        setting.keys.length > 0 ? JSON.stringify(setting.keys) : plainText(setting, 0)]);
}

// The settings as a JSON body (/process) and a preset carry them, in request
// order: a plain setting as its control's text (a switch true or false), a
// keyed one as its list of keys.
export function settingsObject() {
    const body = {};
    for (const setting of SETTINGS) {
        if (setting.keys.length > 0) body[setting.wire] = setting.keys.map((key) => ({ ...key }));
        else if (setting.kind === 'boolean') body[setting.wire] = setting.control.checked;
        else body[setting.wire] = setting.control.value;
    }
    return body;
}

// Shows a value on the setting's control and display. A value between the
// slider's steps puts the slider on the nearest step; the display shows the
// value itself.
function showValue(setting, value) {
    if (setting.kind === 'boolean') {
        setting.control.checked = value;
        return;
    }
    setting.control.value = valueText(value);
    if (setting.display) {
        setting.display.textContent = setting.format === 'text'
            ? valueText(value) : formatFixed(valueText(value), setting.format);
    }
}

// Every keyed setting's control and display show its value at the frame
// slider's frame.
export function showFrame() {
    const frame = currentFrame();
    for (const setting of SETTINGS) {
        if (setting.keys.length > 0) showValue(setting, valueAt(setting.keys, setting.kind, frame));
    }
    notify();
}

export function select(wire) {
    selection.selectedSetting = wire;
    notify();
}

function setKeys(setting, keys) {
    setting.keys = keys;
    if (keys.length > 0) showValue(setting, valueAt(keys, setting.kind, currentFrame()));
}

// The key toggle: removes the setting's key at the current frame, or adds
// one there with the control's value.
export function toggleKey(wire) {
    const setting = settingOf(wire);
    if (!setting || !keyable(setting)) return;
    const frame = currentFrame();
    if (keyAt(setting.keys, frame)) setKeys(setting, withoutKey(setting.keys, frame));
    else setKeys(setting, withKey(setting.keys, frame, controlValue(setting), newKeyEase(setting.kind)));
    select(wire);
}

// The ease of the setting's key at the current frame.
export function setEase(wire, ease) {
    const setting = settingOf(wire);
    const frame = currentFrame();
    if (!setting || !keyAt(setting.keys, frame)) return;
    setKeys(setting, withKey(setting.keys, frame, keyAt(setting.keys, frame).value, ease));
    notify();
}

// A slider's value from a preset, as text, or null when the value has the
// wrong type: a JSON number, or a string holding a decimal number (as the
// page itself writes them), is a slider value; booleans, null, lists,
// objects and other strings are not. Values beyond the slider's range are
// clamped to its ends; the slider itself then rounds to its step.
export function sliderValue(control, value) {
    let number;
    if (typeof value === 'number') {
        number = value;
    } else if (typeof value === 'string' && /^\s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s*$/.test(value)) {
        number = Number(value);
    } else {
        return null;
    }
    if (!Number.isFinite(number)) return null;
    if (number < Number(control.min)) return control.min;
    if (number > Number(control.max)) return control.max;
    return String(number);
}

// A select's value from a preset, or null: only a string that names one of
// its options; anything else is left alone.
export function selectValue(control, value) {
    if (typeof value !== 'string') return null;
    return [...control.options].some((option) => option.value === value) ? value : null;
}

// A switch's state from a preset, or null: true or false, or the query
// forms 1 and 0.
function switchValue(value) {
    if (value === true || value === 1 || value === '1' || value === 'true') return true;
    if (value === false || value === 0 || value === '0' || value === 'false') return false;
    return null;
}

// A key's value from a preset: as the control would take it (a slider's
// value clamped to its range and put on its step, a style one of its
// names), or null.
function keyValue(setting, value) {
    if (setting.kind === 'choice') return selectValue(setting.control, value);
    const text = sliderValue(setting.control, value);
    if (text === null) return null;
    const slider = setting.control.cloneNode();
    slider.value = text;
    return Number(slider.value);
}

// Sets every setting that `values` names by request name (other members are
// ignored; values of the wrong type, and lists of keys that are not, leave
// their setting as it is): a list of keys makes the setting keyed, a plain
// value makes it plain.
export function applySettings(values) {
    for (const setting of SETTINGS) {
        if (!Object.prototype.hasOwnProperty.call(values, setting.wire)) continue;
        const value = values[setting.wire];
        if (Array.isArray(value)) {
            if (!keyable(setting)) continue;
            const keys = keysFrom(value, (v) => keyValue(setting, v));
            if (keys !== null) setKeys(setting, keys);
            continue;
        }
        if (setting.kind === 'boolean') {
            const state = switchValue(value);
            if (state !== null) setting.control.checked = state;
            continue;
        }
        const text = setting.kind === 'choice'
            ? selectValue(setting.control, value) : sliderValue(setting.control, value);
        if (text === null) continue;
        setting.keys = [];
        setting.control.value = text;
        if (setting.display) setting.display.textContent = displayText(setting.control, setting.format);
    }
    notify();
}

// Every change of a control rewrites its display, selects its setting (one
// that can have keys), sets the key at the current frame of a keyed setting,
// and calls `onChange`.
export function bindControls(onChange) {
    for (const setting of SETTINGS) {
        const { control } = setting;
        const changed = () => {
            if (setting.display) setting.display.textContent = displayText(control, setting.format);
            if (setting.keys.length > 0) {
                const frame = currentFrame();
                setting.keys = withKey(setting.keys, frame, controlValue(setting),
                    keyAt(setting.keys, frame) ? undefined : newKeyEase(setting.kind));
            }
            if (keyable(setting)) select(setting.wire);
            onChange();
        };
        control.addEventListener(setting.kind === 'choice' || setting.kind === 'boolean' ? 'change' : 'input', changed);
    }
}

// The settings as they stand, for undo: each setting's control value (a
// switch's state) and a copy of its keys.
export function snapshotSettings() {
    const snapshot = {};
    for (const setting of SETTINGS) {
        snapshot[setting.wire] = {
            value: setting.kind === 'boolean' ? setting.control.checked : setting.control.value,
            keys: setting.keys.map((key) => ({ ...key })),
        };
    }
    return snapshot;
}

// Puts the settings back as a snapshot holds them.
export function restoreSettings(snapshot) {
    for (const setting of SETTINGS) {
        const entry = snapshot[setting.wire];
        if (!entry) continue;
        setting.keys = entry.keys.map((key) => ({ ...key }));
        if (setting.kind === 'boolean') setting.control.checked = entry.value;
        else setting.control.value = entry.value;
        if (setting.display) setting.display.textContent = displayText(setting.control, setting.format);
        if (setting.keys.length > 0) showValue(setting, valueAt(setting.keys, setting.kind, currentFrame()));
    }
    notify();
}

// The value a setting's control has at load: the markup's own.
export function defaultOf(setting) {
    const { control } = setting;
    if (setting.kind === 'boolean') return control.defaultChecked;
    if (setting.kind === 'choice') {
        const option = [...control.options].find((o) => o.defaultSelected) || control.options[0];
        return option.value;
    }
    return control.defaultValue;
}

// A control back at its default, as if the user had put it there: a keyed
// setting takes its default as its key at the current frame.
export function resetControl(setting) {
    if (setting.kind === 'boolean') setting.control.checked = defaultOf(setting);
    else setting.control.value = defaultOf(setting);
    const event = setting.kind === 'choice' || setting.kind === 'boolean' ? 'change' : 'input';
    setting.control.dispatchEvent(new Event(event, { bubbles: true }));
}

// Every setting at its default and without keys.
export function resetAllSettings() {
    for (const setting of SETTINGS) {
        setting.keys = [];
        if (setting.kind === 'boolean') setting.control.checked = defaultOf(setting);
        else setting.control.value = defaultOf(setting);
        if (setting.display) setting.display.textContent = displayText(setting.control, setting.format);
    }
    notify();
}
