// Undo and redo over the settings and their keys, and the ways back to the
// defaults: a double-click on a control, and Reset All. Each step is the
// state after one finished change: a slider's drag (or key press), a menu's
// choice, a key toggled or eased, a preset loaded, a reset. The state is made
// of parts registered by name (the settings, the output format, ...), each
// read and written whole.
import {
    SETTINGS, resetAllSettings, resetControl, restoreSettings, showFrame, snapshotSettings,
} from './settings.js';
import { typingTarget } from './typing.js';

const undoBtn = document.getElementById('undoBtn');
const redoBtn = document.getElementById('redoBtn');
const resetBtn = document.getElementById('resetBtn');

const LIMIT = 200;

export const history = {
    undo: [],
    redo: [],
    current: null,
};

const parts = [];
let onRestored = () => {};

// A part of the state: `get` returns it as plain data, `set` puts it back.
export function registerPart(name, get, set) {
    parts.push({ name, get, set });
    if (history.current !== null) history.current[name] = get();
}

function snapshot() {
    const state = {};
    for (const part of parts) state[part.name] = part.get();
    return state;
}

function same(a, b) {
    return JSON.stringify(a) === JSON.stringify(b);
}

function showButtons() {
    undoBtn.disabled = history.undo.length === 0;
    redoBtn.disabled = history.redo.length === 0;
}

// Takes the state as it now stands as one step, if anything has changed.
export function commit() {
    const state = snapshot();
    if (history.current !== null && same(state, history.current)) return;
    if (history.current !== null) history.undo.push(history.current);
    if (history.undo.length > LIMIT) history.undo.shift();
    history.redo = [];
    history.current = state;
    showButtons();
}

function restore(state) {
    for (const part of parts) if (Object.prototype.hasOwnProperty.call(state, part.name)) part.set(state[part.name]);
    history.current = state;
    showFrame();
    showButtons();
    onRestored();
}

export function undo() {
    if (history.undo.length === 0) return;
    history.redo.push(history.current);
    restore(history.undo.pop());
}

export function redo() {
    if (history.redo.length === 0) return;
    history.undo.push(history.current);
    restore(history.redo.pop());
}

export function resetAll() {
    resetAllSettings();
    onRestored();
    commit();
}

// A double-click is two clicks first: whatever they changed is folded into
// the reset, so that the double-click is one step.
function bindDoubleClickReset(setting) {
    let press = null;
    setting.control.addEventListener('pointerdown', () => {
        const now = performance.now();
        if (press === null || now - press.time > 600) {
            press = { time: now, depth: history.undo.length, state: history.current };
        }
    });
    setting.control.addEventListener('dblclick', () => {
        if (press !== null && performance.now() - press.time < 1000 && history.undo.length >= press.depth) {
            history.undo.length = press.depth;
            history.current = press.state;
        }
        press = null;
        resetControl(setting);
        commit();
    });
}

// `onChange` is called after undo, redo and Reset All have changed the settings.
export function bindHistory(onChange) {
    onRestored = onChange;
    registerPart('settings', snapshotSettings, restoreSettings);
    history.current = snapshot();
    for (const setting of SETTINGS) {
        setting.control.addEventListener('change', commit);
        bindDoubleClickReset(setting);
    }
    undoBtn.addEventListener('click', undo);
    redoBtn.addEventListener('click', redo);
    resetBtn.addEventListener('click', resetAll);
    document.addEventListener('keydown', (event) => {
        if (!(event.ctrlKey || event.metaKey) || event.altKey || typingTarget(event.target)) return;
        const key = event.key.toLowerCase();
        if (key === 'z' && !event.shiftKey) {
            event.preventDefault();
            undo();
        } else if ((key === 'z' && event.shiftKey) || key === 'y') {
            event.preventDefault();
            redo();
        }
    });
    showButtons();
}
