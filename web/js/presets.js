// Presets: the settings and the output format as quivermark-preset.json,
// saved (a download in a browser, the Save dialog in the desktop window) and
// loaded from a chosen file or one dropped onto either settings column.
import { bridgeResult, host, waitForBridge } from './bridge.js';
import { droppedFile, schedulePreviewUpdate } from './preview.js';
import { applySettings, selectValue, settingsObject } from './settings.js';

const PRESET_FILE_NAME = 'quivermark-preset.json';

const formatSelect = document.getElementById('formatSelect');
const savePresetBtn = document.getElementById('savePresetBtn');
const loadPresetBtn = document.getElementById('loadPresetBtn');
const presetInput = document.getElementById('presetInput');
const presetNotice = document.getElementById('presetNotice');

// A message about a preset, under the preset buttons; the next preset that
// loads clears it.
function showPresetNotice(text) {
    presetNotice.textContent = text;
    presetNotice.hidden = false;
    presetNotice.scrollIntoView({ block: 'nearest' });
}

// The settings as the /process body carries them (a plain value as its
// control's text, a keyed setting as its keys), plus the output format.
function presetObject() {
    return { ...settingsObject(), format: formatSelect.value };
}

// Save Preset: in a browser a download of quivermark-preset.json; in the
// desktop window, whose web view may not store downloads, the bridge's Save
// dialog.
async function savePreset() {
    const text = JSON.stringify(presetObject(), null, 2) + '\n';
    if (host.isDesktop) {
        savePresetBtn.disabled = true;
        try {
            const bridge = await waitForBridge(3000, 'save_preset');
            if (bridge) {
                const result = bridgeResult(await bridge.save_preset(text));
                if (result && result.ok === true) showPresetNotice('Preset saved to ' + result.path);
                else if (!result || result.error !== 'cancelled') {
                    alert('Save failed: ' + (result ? result.error : result));
                }
                return;
            }
        } catch (err) {
            alert('Save error: ' + (err && err.message !== undefined ? err.message : err));
            return;
        } finally {
            savePresetBtn.disabled = false;
        }
    }
    const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
    const link = document.createElement('a');
    link.href = url;
    link.download = PRESET_FILE_NAME;
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// Called once a preset has been applied: the whole preset is one step.
let onApplied = () => {};

// Sets every setting the preset names, with its keys if it has them (other
// members are ignored), and the output format, and asks for one new preview.
function applyPreset(preset) {
    applySettings(preset);
    if (Object.prototype.hasOwnProperty.call(preset, 'format')) {
        const value = selectValue(formatSelect, preset.format);
        if (value !== null) formatSelect.value = value;
    }
    presetNotice.textContent = '';
    presetNotice.hidden = true;
    schedulePreviewUpdate();
    onApplied();
}

// Reads a preset file; one that is not JSON, or whose JSON is not an object,
// changes nothing and says so.
export function loadPresetFile(file) {
    file.text()
        .then((text) => {
            let preset;
            try {
                preset = JSON.parse(text);
            } catch (err) {
                showPresetNotice('Not a preset: ' + file.name + ' is not JSON.');
                return;
            }
            if (preset === null || typeof preset !== 'object' || Array.isArray(preset)) {
                showPresetNotice('Not a preset: ' + file.name + ' does not hold a JSON object.');
                return;
            }
            applyPreset(preset);
        })
        .catch(() => showPresetNotice('The preset file ' + file.name + ' could not be read.'));
}

export function isPresetFile(file) {
    return /\.json$/i.test(file.name) || file.type === 'application/json';
}

// The preset buttons, and a preset file dropped onto either settings column
// (other files are left alone there). `applied` is called after each preset
// has been applied.
export function bindPresets(applied = () => {}) {
    onApplied = applied;
    for (const column of document.querySelectorAll('.controls-panel, .controls-panel-right')) {
        column.addEventListener('drop', (event) => {
            event.preventDefault();
            const file = droppedFile(event);
            if (file && isPresetFile(file)) loadPresetFile(file);
        });
    }
    savePresetBtn.addEventListener('click', savePreset);
    loadPresetBtn.addEventListener('click', () => presetInput.click());
    presetInput.addEventListener('change', () => {
        if (presetInput.files.length > 0) loadPresetFile(presetInput.files[0]);
        presetInput.value = '';
    });
}
