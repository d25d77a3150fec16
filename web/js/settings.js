// The effect settings' controls: their values as requests carry them, their
// value displays, and values that come from elsewhere (presets).
import { PARAM_CONTROLS } from './controls.js';

export { PARAM_CONTROLS };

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

function showValue(id, format) {
    if (format === null) return;
    const control = document.getElementById(id);
    document.getElementById(id + 'Val').textContent = displayText(control, format);
}

// The parameter set as [wire name, control value text] pairs, in wire order.
export function getParams() {
    return PARAM_CONTROLS.map(([wire, id]) => [wire, document.getElementById(id).value]);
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

// Sets every control that `values` names by request name (other members are
// ignored; values of the wrong type leave their control as it is) and
// rewrites the value displays.
export function applySettings(values) {
    for (const [wire, id, format] of PARAM_CONTROLS) {
        if (!Object.prototype.hasOwnProperty.call(values, wire)) continue;
        const control = document.getElementById(id);
        const value = format === null ? selectValue(control, values[wire]) : sliderValue(control, values[wire]);
        if (value === null) continue;
        control.value = value;
        showValue(id, format);
    }
}

// Every change of a control rewrites its display and calls `onChange`.
export function bindControls(onChange) {
    for (const [, id, format] of PARAM_CONTROLS) {
        const control = document.getElementById(id);
        if (format === null) {
            control.addEventListener('change', onChange);
        } else {
            control.addEventListener('input', () => {
                showValue(id, format);
                onChange();
            });
        }
    }
}
