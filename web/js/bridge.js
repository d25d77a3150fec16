import { requestJson } from './net.js';

// The desktop window: whether the page runs in it (the service says so at
// /config) and its native bridge, window.quivermark, which the window defines
// once the page has loaded.

export const host = {
    isDesktop: false,
};

// Asks the service once, as the page loads. A failure leaves the page
// behaving as in a browser.
export function detectDesktop() {
    return requestJson('/config')
        .then((data) => { host.isDesktop = Boolean(data && data.desktop); })
        .catch(() => {});
}

// Yields the native bridge once it offers the method, or null after the
// deadline. Looks at once, then every 50 ms, measured by the wall clock.
export function waitForBridge(timeoutMs = 3000, method = 'save_output') {
    const deadline = Date.now() + timeoutMs;
    return new Promise((resolve) => {
        const look = () => {
            const bridge = window.quivermark;
            if (bridge && typeof bridge[method] === 'function') {
                resolve(bridge);
            } else if (Date.now() >= deadline) {
                resolve(null);
            } else {
                setTimeout(look, 50);
            }
        };
        look();
    });
}

// A bridge call's result: the JSON value native code returned, which some
// web views hand over as its text.
export function bridgeResult(result) {
    return typeof result === 'string' ? JSON.parse(result) : result;
}
