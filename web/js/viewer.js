// The pictures' views: how the original and the processed frame are compared
// (side by side, stacked, a wipe, the processed frame alone; backslash held
// shows the original in the processed frame's place), and the zoom and pan
// that every view shares. The views place their pictures themselves: each
// picture is drawn at the zoom's scale with the shared centre in the middle
// of its view. The previews are asked for at the size they are shown at, in
// device pixels, and never larger than the clip.
import { typingTarget } from './typing.js';

const previewStack = document.querySelector('.preview-stack');
const previewPanel = document.querySelector('.preview-panel');
const viewMode = document.getElementById('viewMode');
const zoomLevel = document.getElementById('zoomLevel');
const zoomInBtn = document.getElementById('zoomInBtn');
const zoomOutBtn = document.getElementById('zoomOutBtn');
const fullSizeBtn = document.getElementById('fullSizeBtn');
const originalView = document.getElementById('originalView');
const effectView = document.getElementById('effectView');
const originalImg = document.getElementById('originalImg');
const originalCanvas = document.getElementById('originalCanvas');
const compareImg = document.getElementById('compareImg');
const compareCanvas = document.getElementById('compareCanvas');
const compareDrawing = compareCanvas.getContext('2d', { alpha: false });
const wipeHandle = document.getElementById('wipeHandle');

export const MODES = ['side', 'stacked', 'wipe', 'processed'];
export const MIN_ZOOM = 0.25;
export const MAX_ZOOM = 8;
const ZOOM_STEP = 1.25;
const ASK_DELAY_MS = 250;

// `zoom` is null while the pictures fit their views, else image pixels to
// device pixels (1 is 1:1); `centre` is the clip point in the middle of the
// views, in clip pixels; `wipe` the divider's place across the view, 0 to 1.
export const view = {
    mode: 'stacked',
    chosen: false,
    zoom: null,
    centre: null,
    wipe: 0.5,
    holding: false,
    clipWidth: 0,
    clipHeight: 0,
    resizeTimeout: null,
    asked: '',
};

// Called when the pictures need asking for again at a new size.
let onNewSize = () => {};

function ratio() {
    return window.devicePixelRatio || 1;
}

function views() {
    return [originalView, effectView];
}

// The processed frame's view decides the geometry; the original's, where
// shown, has the same size.
function viewSize() {
    return [effectView.clientWidth, effectView.clientHeight];
}

function hasClip() {
    return view.clipWidth > 0 && view.clipHeight > 0;
}

// CSS pixels per clip pixel at fit.
function fitScale() {
    const [w, h] = viewSize();
    if (!hasClip() || !(w > 0) || !(h > 0)) return 0;
    return Math.min(w / view.clipWidth, h / view.clipHeight);
}

// CSS pixels per clip pixel as shown.
export function shownScale() {
    return view.zoom === null ? fitScale() : view.zoom / ratio();
}

// The zoom as image pixels to device pixels (fitted or not).
export function zoomFactor() {
    return shownScale() * ratio();
}

// The centre kept where the picture still covers the view: a picture
// narrower than its view stays in the middle.
function clampCentre(centre, scale) {
    const [w, h] = viewSize();
    const clampAxis = (c, clipSide, viewSide) => {
        const half = viewSide / 2 / scale;
        if (clipSide * scale <= viewSide) return clipSide / 2;
        return Math.min(Math.max(c, half), clipSide - half);
    };
    return [clampAxis(centre[0], view.clipWidth, w), clampAxis(centre[1], view.clipHeight, h)];
}

// Places every picture of every view at the shared zoom and centre.
export function layoutViews() {
    const scale = shownScale();
    if (!(scale > 0)) {
        updateZoomDisplay();
        return;
    }
    if (view.centre === null) view.centre = [view.clipWidth / 2, view.clipHeight / 2];
    view.centre = clampCentre(view.centre, scale);
    const [w, h] = viewSize();
    const shownWidth = view.clipWidth * scale;
    const shownHeight = view.clipHeight * scale;
    for (const element of views()) {
        const x = w / 2 - view.centre[0] * scale;
        const y = h / 2 - view.centre[1] * scale;
        element.style.setProperty('--x', x + 'px');
        element.style.setProperty('--y', y + 'px');
        element.style.setProperty('--w', shownWidth + 'px');
        element.style.setProperty('--h', shownHeight + 'px');
        element.classList.toggle('pannable', shownWidth > w + 0.5 || shownHeight > h + 0.5);
        // Enlarged well beyond its pixels, a picture shows them as squares.
        element.classList.toggle('pixelated', zoomFactor() >= 2);
    }
    effectView.style.setProperty('--wipe', view.wipe * 100 + '%');
    wipeHandle.setAttribute('aria-valuenow', String(Math.round(view.wipe * 100)));
    updateZoomDisplay();
}

function updateZoomDisplay() {
    const factor = zoomFactor();
    const percent = Math.round(factor * 100);
    if (!hasClip() || !(factor > 0)) zoomLevel.textContent = 'Fit';
    else zoomLevel.textContent = view.zoom === null ? `Fit ${percent}%` : `${percent}%`;
    fullSizeBtn.setAttribute('aria-pressed', view.zoom === 1 ? 'true' : 'false');
}

// The size the previews are asked for: the picture as shown, in device
// pixels, and never more than the clip. Nothing before a clip is known.
export function displayBox() {
    const scale = shownScale();
    if (!hasClip() || !(scale > 0)) return [];
    const factor = scale * ratio();
    const side = (clipSide) => String(Math.max(1, Math.min(clipSide, Math.ceil(clipSide * factor - 1e-6))));
    return [['max_width', side(view.clipWidth)], ['max_height', side(view.clipHeight)]];
}

function boxKey() {
    return JSON.stringify(displayBox());
}

// Remembers the size a request was made at.
export function noteAsked() {
    view.asked = boxKey();
}

// Asks again, once things have settled, when the size shown has changed.
function askWhenSettled() {
    if (view.resizeTimeout !== null) clearTimeout(view.resizeTimeout);
    view.resizeTimeout = setTimeout(() => {
        view.resizeTimeout = null;
        if (hasClip() && boxKey() !== view.asked) onNewSize();
    }, ASK_DELAY_MS);
}

// Zooms to `factor` (image to device pixels; null fits), keeping the clip
// point under `anchor` ([x, y] in view pixels; the middle when null) where
// it is.
export function zoomTo(factor, anchor = null) {
    if (!hasClip()) return;
    const before = shownScale();
    if (!(before > 0)) return;
    view.zoom = factor === null ? null : Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, factor));
    const after = shownScale();
    const [w, h] = viewSize();
    const [ax, ay] = anchor || [w / 2, h / 2];
    const centre = view.centre || [view.clipWidth / 2, view.clipHeight / 2];
    const px = centre[0] + (ax - w / 2) / before;
    const py = centre[1] + (ay - h / 2) / before;
    view.centre = factor === null ? [view.clipWidth / 2, view.clipHeight / 2]
        : [px - (ax - w / 2) / after, py - (ay - h / 2) / after];
    layoutViews();
    askWhenSettled();
}

export function zoomBy(step, anchor = null) {
    zoomTo(zoomFactor() * step, anchor);
}

// The pointer's place in the view it is over, or null.
let pointer = null;
export function pointerAnchor() {
    if (!pointer) return null;
    for (const element of views()) {
        const r = element.getBoundingClientRect();
        if (r.width > 0 && pointer[0] >= r.left && pointer[0] < r.right && pointer[1] >= r.top && pointer[1] < r.bottom) {
            return [pointer[0] - r.left, pointer[1] - r.top];
        }
    }
    return null;
}

export function zoomIn() {
    zoomBy(ZOOM_STEP, pointerAnchor());
}

export function zoomOut() {
    zoomBy(1 / ZOOM_STEP, pointerAnchor());
}

// The comparison: the stack's and the panel's classes.
export function setMode(mode) {
    if (!MODES.includes(mode)) return;
    view.mode = mode;
    viewMode.value = mode;
    previewStack.classList.toggle('horizontal', mode === 'side');
    for (const name of ['wipe', 'processed']) previewStack.classList.toggle(name, mode === name);
    if (mode === 'wipe') copyOriginal();
    layoutViews();
    askWhenSettled();
}

// A new clip: its shape picks the comparison unless the user chose one, and
// its pictures start fitted.
export function setClip(width, height) {
    view.clipWidth = width;
    view.clipHeight = height;
    view.zoom = null;
    view.centre = null;
    const tall = width / height <= 1;
    previewPanel.classList.toggle('portrait', tall);
    for (const element of views()) {
        element.style.setProperty('--clip-aspect', width > 0 && height > 0 ? `${width} / ${height}` : '16 / 9');
    }
    setMode(view.chosen ? view.mode : tall ? 'side' : 'stacked');
}

// The compare layer shows the original over the processed frame: the
// image's source while the images show, the original canvas's picture
// while the live preview's canvases do.
export function showOriginalImage(source) {
    compareImg.src = source;
}

function canvasesShown() {
    return originalCanvas.style.display === 'block';
}

export function comparing() {
    return view.mode === 'wipe' || view.holding;
}

// Draws a live frame's original onto the compare layer when it shows.
export function drawCompare(bitmap) {
    if (!comparing()) return;
    if (compareCanvas.width !== bitmap.width || compareCanvas.height !== bitmap.height) {
        compareCanvas.width = bitmap.width;
        compareCanvas.height = bitmap.height;
    }
    compareDrawing.drawImage(bitmap, 0, 0);
}

// The compare layer follows the pictures: the image or the canvas.
export function showCompareLayer() {
    const onCanvas = canvasesShown();
    compareImg.style.display = onCanvas || originalImg.style.display !== 'block' ? 'none' : 'block';
    compareCanvas.style.display = onCanvas ? 'block' : 'none';
    if (!onCanvas && compareCanvas.width > 0) {
        compareCanvas.width = 0;
        compareCanvas.height = 0;
    }
}

// The original canvas's picture onto the compare canvas, for a paused live
// preview that begins to be compared.
function copyOriginal() {
    if (!canvasesShown() || originalCanvas.width === 0) return;
    compareCanvas.width = originalCanvas.width;
    compareCanvas.height = originalCanvas.height;
    compareDrawing.drawImage(originalCanvas, 0, 0);
    showCompareLayer();
}

function setHolding(on) {
    if (view.holding === on) return;
    view.holding = on;
    if (on) copyOriginal();
    previewStack.classList.toggle('holding', on);
}

function moveWipeTo(clientX) {
    const r = effectView.getBoundingClientRect();
    if (!(r.width > 0)) return;
    view.wipe = Math.min(1, Math.max(0, (clientX - r.left) / r.width));
    layoutViews();
}

// Drags the wipe's divider with the pointer from `element`, which takes
// the pointer until it is let go.
function dragWipe(element, event) {
    event.preventDefault();
    event.stopPropagation();
    element.setPointerCapture(event.pointerId);
    const move = (e) => moveWipeTo(e.clientX);
    const end = () => {
        element.removeEventListener('pointermove', move);
        element.removeEventListener('pointerup', end);
        element.removeEventListener('pointercancel', end);
    };
    element.addEventListener('pointermove', move);
    element.addEventListener('pointerup', end);
    element.addEventListener('pointercancel', end);
}

function bindWipe() {
    wipeHandle.addEventListener('pointerdown', (event) => {
        if (event.button === 0) dragWipe(wipeHandle, event);
    });
    wipeHandle.addEventListener('keydown', (event) => {
        if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight') return;
        event.preventDefault();
        event.stopPropagation();
        const step = event.shiftKey ? 0.1 : 0.02;
        view.wipe = Math.min(1, Math.max(0, view.wipe + (event.key === 'ArrowLeft' ? -step : step)));
        layoutViews();
    });
}

// Dragging a picture pans every view alike.
function bindPan(element) {
    element.addEventListener('pointerdown', (event) => {
        if (event.button !== 0) return;
        // A wipe over a picture that fits: the divider goes where it is pressed.
        if (!element.classList.contains('pannable')) {
            if (element === effectView && view.mode === 'wipe' && !view.holding) {
                moveWipeTo(event.clientX);
                dragWipe(element, event);
            }
            return;
        }
        event.preventDefault();
        element.setPointerCapture(event.pointerId);
        element.classList.add('panning');
        let last = [event.clientX, event.clientY];
        const move = (e) => {
            const scale = shownScale();
            if (!(scale > 0) || view.centre === null) return;
            view.centre = [view.centre[0] - (e.clientX - last[0]) / scale, view.centre[1] - (e.clientY - last[1]) / scale];
            last = [e.clientX, e.clientY];
            layoutViews();
        };
        const end = () => {
            element.classList.remove('panning');
            element.removeEventListener('pointermove', move);
            element.removeEventListener('pointerup', end);
            element.removeEventListener('pointercancel', end);
        };
        element.addEventListener('pointermove', move);
        element.addEventListener('pointerup', end);
        element.addEventListener('pointercancel', end);
    });
    // The wheel zooms about the pointer; a trackpad's pinch comes as the
    // wheel with Ctrl, in smaller steps.
    element.addEventListener('wheel', (event) => {
        if (!hasClip()) return;
        event.preventDefault();
        const r = element.getBoundingClientRect();
        const lines = event.deltaMode === 1 ? 33 : event.deltaMode === 2 ? r.height : 1;
        const delta = event.deltaY * lines;
        const factor = Math.exp(-delta * (event.ctrlKey ? 0.01 : 0.002));
        zoomBy(factor, [event.clientX - r.left, event.clientY - r.top]);
    }, { passive: false });
}

// `onSize` is called when the previews should be asked for again at the
// size now shown (after a zoom, a new comparison or a resized window).
export function bindViewer(onSize) {
    onNewSize = onSize;
    viewMode.addEventListener('change', () => {
        view.chosen = true;
        setMode(viewMode.value);
    });
    zoomInBtn.addEventListener('click', () => zoomBy(ZOOM_STEP));
    zoomOutBtn.addEventListener('click', () => zoomBy(1 / ZOOM_STEP));
    fullSizeBtn.addEventListener('click', () => zoomTo(view.zoom === 1 ? null : 1));
    for (const element of views()) bindPan(element);
    bindWipe();
    window.addEventListener('pointermove', (event) => { pointer = [event.clientX, event.clientY]; }, { passive: true });
    new ResizeObserver(() => {
        layoutViews();
        askWhenSettled();
    }).observe(effectView);

    document.addEventListener('keydown', (event) => {
        if (event.defaultPrevented || event.ctrlKey || event.metaKey || event.altKey) return;
        if (typingTarget(event.target, { menus: true })) return;
        if (event.key === '\\') {
            event.preventDefault();
            setHolding(true);
        } else if (event.key === '+' || event.key === '=') {
            event.preventDefault();
            zoomIn();
        } else if (event.key === '-' || event.key === '_') {
            event.preventDefault();
            zoomOut();
        } else if (event.key === '0') {
            event.preventDefault();
            zoomTo(null);
        } else if (event.key === '1') {
            event.preventDefault();
            zoomTo(1, pointerAnchor());
        }
    });
    document.addEventListener('keyup', (event) => {
        if (event.key === '\\') setHolding(false);
    });
    window.addEventListener('blur', () => setHolding(false));
    setMode(view.mode);
}
