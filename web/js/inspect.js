// The page's state under plain global names (uploadId, jobId, isAnimating,
// ...), as the page's console, the desktop window's scripts and the page's
// tests read and set it. Each name is an accessor of the state that its own
// module keeps; nothing of the page itself reads these names.
import { host } from './bridge.js';
import { clip, live } from './preview.js';
import { job } from './render.js';
import { history } from './history.js';
import { PARAM_CONTROLS, formatFixed, selection } from './settings.js';
import { view } from './viewer.js';

function expose(state, names) {
    for (const name of names) {
        Object.defineProperty(window, name, {
            configurable: true,
            get: () => state[name],
            set: (value) => { state[name] = value; },
        });
    }
}

export function exposeState() {
    expose(clip, ['uploadId', 'totalFrames']);
    expose(live, ['previewTimeout', 'isAnimating', 'animationFrameId', 'buffer', 'currentAnimFrame', 'animFps',
        'lastFrameTime', 'isLoadingStream', 'started', 'streamId']);
    expose(view, ['resizeTimeout']);
    // Under names of their own: the view's "mode" and "zoom" would read as
    // anything.
    for (const [name, key] of [['viewZoom', 'zoom'], ['viewCentre', 'centre'], ['wipePosition', 'wipe']]) {
        Object.defineProperty(window, name, {
            configurable: true,
            get: () => view[key],
        });
    }
    Object.defineProperty(window, 'undoDepth', { configurable: true, get: () => history.undo.length });
    Object.defineProperty(window, 'redoDepth', { configurable: true, get: () => history.redo.length });
    expose(job, ['jobId', 'pollChain']);
    expose(host, ['isDesktop']);
    expose(selection, ['selectedSetting']);
    Object.defineProperty(window, 'PARAM_CONTROLS', { configurable: true, value: PARAM_CONTROLS });
    Object.defineProperty(window, 'formatFixed', { configurable: true, value: formatFixed });
}
