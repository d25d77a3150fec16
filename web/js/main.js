// The page's script, loaded as a module by the page; each concern is a
// module of its own with its own state:
//   controls.js  the settings' controls, generated from the settings table
//   settings.js  the settings' values, keys and value displays, in the forms
//                requests and presets carry them
//   keys.js      keys: the value at a frame, and changes to a list of keys
//   timeline.js  key toggles, the key strip, the ease menu, K, [ and ]
//   timing.js    Hold Frames beside a boil rate, Loop and the loop points
//   history.js   undo, redo, double-click to default and Reset All
//   viewer.js    the comparison, zoom and pan of the pictures
//   preview.js   the upload, the single-frame preview and the live preview
//   render.js    Process Video, progress, Cancel and saving the result
//   recent.js    the list of recent renders
//   presets.js   Save Preset and Load Preset
//   export.js    quality, size, frame rate, targets, and the In and Out marks
//   export_tables.js  the targets' recipes and the formats of even sizes,
//                generated from the export tables
//   shortcuts.js Space, the frame keys and the list of shortcuts
//   typing.js    whether a key belongs to the focused field rather than the
//                page's shortcuts
//   bridge.js    the desktop window and its native bridge
//   net.js       requests to the service
//   inspect.js   the state under global names, for consoles and tests
import { detectDesktop } from './bridge.js';
import { bindExport, exportClipChanged } from './export.js';
import { bindHistory, commit, registerPart } from './history.js';
import { exposeState } from './inspect.js';
import { bindPresets, isPresetFile, loadPresetFile } from './presets.js';
import { askAtNewSize, bindPreview, schedulePreviewUpdate } from './preview.js';
import { bindRecent } from './recent.js';
import { bindRender } from './render.js';
import { bindControls, showFrame } from './settings.js';
import { bindShortcuts } from './shortcuts.js';
import { bindTimeline } from './timeline.js';
import { bindTiming } from './timing.js';
import { bindViewer } from './viewer.js';

const formatSelect = document.getElementById('formatSelect');

bindControls(schedulePreviewUpdate);
bindViewer(askAtNewSize);
bindPreview({ isOtherFile: isPresetFile, onOtherFile: loadPresetFile, onFrame: showFrame, onClip: exportClipChanged });
// A key toggled or eased is one step of the history.
bindTimeline(() => {
    schedulePreviewUpdate();
    commit();
});
bindTiming();
bindHistory(schedulePreviewUpdate);
registerPart('format', () => formatSelect.value, (value) => { formatSelect.value = value; });
formatSelect.addEventListener('change', commit);
bindPresets(commit);
bindExport();
bindRender();
bindRecent();
bindShortcuts();

// A file dropped beside the drop zone must not replace the page with the file.
window.addEventListener('dragover', (event) => event.preventDefault());
window.addEventListener('drop', (event) => event.preventDefault());

exposeState();
detectDesktop();
