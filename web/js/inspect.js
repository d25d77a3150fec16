// The page's state under plain global names (uploadId, jobId, isAnimating,
// ...), as the page's console, the desktop window's scripts and the page's
// tests read and set it. Each name is an accessor of the state that its own
// module keeps; nothing of the page itself reads these names.
import { host } from './bridge.js';
import { clip, live, view } from './preview.js';
import { job } from './render.js';
import { PARAM_CONTROLS, formatFixed, selection } from './settings.js';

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
    expose(view, ['fullSize', 'resizeTimeout']);
    expose(job, ['jobId', 'pollChain']);
    expose(host, ['isDesktop']);
    expose(selection, ['selectedSetting']);
    Object.defineProperty(window, 'PARAM_CONTROLS', { configurable: true, value: PARAM_CONTROLS });
    Object.defineProperty(window, 'formatFixed', { configurable: true, value: formatFixed });
}
