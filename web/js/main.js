// The page's script, loaded as a module by the page; each concern is a
// module of its own with its own state:
//   controls.js  the settings' controls, generated from the settings table
//   settings.js  the controls' values, value displays and preset values
//   preview.js   the upload, the single-frame preview and the live preview
//   render.js    Process Video, progress, Cancel and saving the result
//   presets.js   Save Preset and Load Preset
//   bridge.js    the desktop window and its native bridge
//   net.js       requests to the service
//   inspect.js   the state under global names, for consoles and tests
import { detectDesktop } from './bridge.js';
import { exposeState } from './inspect.js';
import { bindPresets, isPresetFile, loadPresetFile } from './presets.js';
import { bindPreview, schedulePreviewUpdate } from './preview.js';
import { bindRender } from './render.js';
import { bindControls } from './settings.js';

bindControls(schedulePreviewUpdate);
bindPreview({ isOtherFile: isPresetFile, onOtherFile: loadPresetFile });
bindPresets();
bindRender();

// A file dropped beside the drop zone must not replace the page with the file.
window.addEventListener('dragover', (event) => event.preventDefault());
window.addEventListener('drop', (event) => event.preventDefault());

exposeState();
detectDesktop();
