// The clip and its previews: the upload, the single-frame preview of the
// frame slider's frame, and the live preview, which plays a batch of every
// frame of the clip.
import { ReplyError, replyError, requestJson } from './net.js';
import { clipParams, frameParams } from './settings.js';

const LIVE_LABEL = '\u25B6 Live Preview';
const LOADING_LABEL = '\u23F3 Loading...';
const PAUSE_LABEL = '\u23F8 Pause';

const dropZone = document.getElementById('dropZone');
const fileInput = document.getElementById('fileInput');
const fileName = document.getElementById('fileName');
const processBtn = document.getElementById('processBtn');
const livePreviewBtn = document.getElementById('livePreviewBtn');
const refreshPreview = document.getElementById('refreshPreview');
const frameSlider = document.getElementById('frameSlider');
const frameNum = document.getElementById('frameNum');
const originalPlaceholder = document.getElementById('originalPlaceholder');
const effectPlaceholder = document.getElementById('effectPlaceholder');
const originalImg = document.getElementById('originalImg');
const effectImg = document.getElementById('effectImg');
const previewNotice = document.getElementById('previewNotice');
const previewStack = document.querySelector('.preview-stack');
const previewPanel = document.querySelector('.preview-panel');
const fullSizeBtn = document.getElementById('fullSizeBtn');
const effectView = document.getElementById('effectView');

// The current clip: the last upload that gave a video.
export const clip = {
    uploadId: null,
    totalFrames: 0,
};

// Called when an upload has put the frame slider on the new clip's middle.
let onClipFrame = () => {};

// The delayed update and the live preview: playback of the batch's frames
// and the batch request (at most one in flight, at most one more marked).
export const live = {
    previewTimeout: null,
    isAnimating: false,
    animationFrameId: null,
    originalFrames: [],
    effectFrames: [],
    currentAnimFrame: 0,
    animFps: 24,
    lastFrameTime: 0,
    isLoadingBatch: false,
    pendingBatchUpdate: false,
};

// The size the previews are asked for: the preview panel's box in device
// pixels, so that a frame is never sent larger than it can be shown; 1:1
// asks for full size. The resize that asks again waits for the window to
// settle.
export const view = {
    fullSize: false,
    resizeTimeout: null,
};

const RESIZE_DELAY_MS = 250;

export function displayBox() {
    if (view.fullSize) return [];
    const rect = previewPanel.getBoundingClientRect();
    const ratio = window.devicePixelRatio || 1;
    const width = Math.round(rect.width * ratio);
    const height = Math.round(rect.height * ratio);
    if (!(width > 0) || !(height > 0)) return [];
    return [['max_width', String(width)], ['max_height', String(height)]];
}

function askAfterResize() {
    if (view.resizeTimeout !== null) clearTimeout(view.resizeTimeout);
    view.resizeTimeout = setTimeout(() => {
        view.resizeTimeout = null;
        if (!clip.uploadId || view.fullSize) return;
        if (live.isAnimating) schedulePreviewUpdate();
        else updatePreview();
    }, RESIZE_DELAY_MS);
}

function setFullSize(on) {
    view.fullSize = on;
    fullSizeBtn.setAttribute('aria-pressed', on ? 'true' : 'false');
    effectView.classList.toggle('full-size', on);
    if (!clip.uploadId) return;
    if (live.isAnimating) schedulePreviewUpdate();
    else updatePreview();
}

function showNotice(text) {
    previewNotice.textContent = text;
    previewNotice.hidden = false;
}

function clearNotice() {
    previewNotice.textContent = '';
    previewNotice.hidden = true;
}

function showImages() {
    originalPlaceholder.style.display = 'none';
    effectPlaceholder.style.display = 'none';
    originalImg.style.display = 'block';
    effectImg.style.display = 'block';
}

function jpegSource(text) {
    return 'data:image/jpeg;base64,' + text;
}

function queryString(leading, params) {
    return new URLSearchParams(leading.concat(params)).toString();
}

// One delayed update serves both kinds: a change always replaces the pending one.
export function schedulePreviewUpdate() {
    if (live.previewTimeout !== null) clearTimeout(live.previewTimeout);
    if (live.isAnimating) {
        live.previewTimeout = setTimeout(() => { live.previewTimeout = null; fetchBatchFrames(); }, 300);
    } else {
        live.previewTimeout = setTimeout(() => { live.previewTimeout = null; updatePreview(); }, 200);
    }
}

export function handleFile(file) {
    fileName.textContent = file.name;
    dropZone.classList.add('has-file');
    dropZone.classList.add('loading');
    clearNotice();

    const form = new FormData();
    form.append('video', file, file.name);
    requestJson('/upload', { method: 'POST', body: form })
        .then((data) => {
            const error = replyError(data);
            if (error !== null) {
                showNotice(error);
                return;
            }
            const frames = Math.trunc(Number(data.total_frames));
            if (!data.upload_id || !(frames > 0)) {
                showNotice('The file could not be read as a video.');
                return;
            }
            clip.uploadId = data.upload_id;
            // A clip deeper than the 8-bit SDR frames of the effect is said so.
            if (data.warning) fileName.textContent = file.name + ' \u2014 ' + data.warning;
            clip.totalFrames = frames;
            frameSlider.max = String(clip.totalFrames - 1);
            frameSlider.value = String(Math.floor(clip.totalFrames / 2));
            frameSlider.disabled = false;
            frameNum.textContent = frameSlider.value;
            onClipFrame();

            if (data.width / data.height <= 1) {
                previewStack.classList.add('horizontal');
                previewPanel.classList.add('portrait');
            } else {
                previewStack.classList.remove('horizontal');
                previewPanel.classList.remove('portrait');
            }

            processBtn.disabled = false;
            refreshPreview.disabled = false;
            livePreviewBtn.disabled = false;
            dropZone.classList.remove('loading');
            updatePreview();
        })
        .catch((err) => {
            alert('Error uploading: ' + err.message);
        })
        .finally(() => {
            dropZone.classList.remove('loading');
        });
}

export function updatePreview() {
    if (!clip.uploadId) return;
    // The settings as they are at this frame: keyed ones as their values there.
    const query = queryString([['upload_id', clip.uploadId], ['frame', frameSlider.value]],
        frameParams(Number(frameSlider.value)).concat(displayBox()));
    requestJson('/preview?' + query)
        .then((data) => {
            const error = replyError(data);
            if (error !== null) {
                console.error('Preview error:', error);
                showNotice(error);
                return;
            }
            if (typeof data.original !== 'string' || typeof data.effect !== 'string') {
                throw new Error('the reply holds no frames');
            }
            originalImg.src = jpegSource(data.original);
            effectImg.src = jpegSource(data.effect);
            showImages();
            clearNotice();
        })
        .catch((err) => {
            console.error('Preview error:', err);
            showNotice('The preview could not be made.');
        });
}

function fetchBatchFrames() {
    if (!clip.uploadId || live.isLoadingBatch) {
        live.pendingBatchUpdate = true;
        return;
    }
    live.isLoadingBatch = true;
    livePreviewBtn.textContent = LOADING_LABEL;
    // The settings over the clip: keyed ones as their keys.
    const query = queryString([['upload_id', clip.uploadId], ['num_frames', String(clip.totalFrames)]],
        clipParams().concat(displayBox()));
    requestJson('/preview_batch?' + query)
        .then((data) => {
            const error = replyError(data);
            if (error !== null) throw new ReplyError(error);
            if (!Array.isArray(data.original_frames) || !Array.isArray(data.effect_frames) ||
                data.effect_frames.length === 0) {
                throw new Error('the reply holds no frames');
            }
            live.originalFrames = data.original_frames;
            live.effectFrames = data.effect_frames;
            const fps = Number(data.fps);
            live.animFps = fps > 0 ? fps : 24;
            live.currentAnimFrame = 0;
            showImages();
            clearNotice();
            livePreviewBtn.textContent = PAUSE_LABEL;
            if (!live.isAnimating) {
                live.isAnimating = true;
                live.lastFrameTime = performance.now();
                animatePreview();
            } else if (live.animationFrameId === null) {
                animatePreview();
            }
        })
        .catch((err) => {
            console.error('Batch preview error:', err);
            showNotice(err instanceof ReplyError ? err.message : 'The live preview could not be made.');
            livePreviewBtn.textContent = live.isAnimating ? PAUSE_LABEL : LIVE_LABEL;
        })
        .finally(() => {
            live.isLoadingBatch = false;
            if (live.pendingBatchUpdate) {
                live.pendingBatchUpdate = false;
                fetchBatchFrames();
            }
        });
}

// Shows the batch frames in turn, one step per display refresh. Lateness
// within one interval is carried into the next frame's schedule; whole
// intervals missed between two refreshes are dropped.
function animatePreview() {
    if (!live.isAnimating || live.effectFrames.length === 0) {
        live.animationFrameId = null;
        return;
    }
    const now = performance.now();
    const elapsed = now - live.lastFrameTime;
    const interval = 1000 / live.animFps;
    if (elapsed >= interval) {
        live.lastFrameTime = now - (elapsed % interval);
        const index = live.currentAnimFrame % live.effectFrames.length;
        if (index < live.originalFrames.length) originalImg.src = jpegSource(live.originalFrames[index]);
        effectImg.src = jpegSource(live.effectFrames[index]);
        live.currentAnimFrame = (index + 1) % live.effectFrames.length;
    }
    live.animationFrameId = requestAnimationFrame(animatePreview);
}

function stopAnimation() {
    live.isAnimating = false;
    if (live.animationFrameId !== null) cancelAnimationFrame(live.animationFrameId);
    live.animationFrameId = null;
    livePreviewBtn.textContent = LIVE_LABEL;
}

// The first file of a drop, or null.
export function droppedFile(event) {
    const files = event.dataTransfer ? event.dataTransfer.files : null;
    return files && files.length > 0 ? files[0] : null;
}

// The drop zone, the file input, the frame slider, Refresh Frame and Live
// Preview. The drop zone lies in a settings column: a file that
// `isOtherFile` claims (a preset) goes to `onOtherFile` instead of being
// uploaded. `onFrame` is called when an upload has moved the frame slider.
export function bindPreview({ isOtherFile, onOtherFile, onFrame }) {
    onClipFrame = onFrame;
    frameSlider.addEventListener('input', () => {
        frameNum.textContent = frameSlider.value;
        schedulePreviewUpdate();
    });

    dropZone.addEventListener('click', () => fileInput.click());
    dropZone.addEventListener('dragover', (event) => {
        event.preventDefault();
        dropZone.classList.add('dragover');
    });
    dropZone.addEventListener('dragleave', () => dropZone.classList.remove('dragover'));
    dropZone.addEventListener('drop', (event) => {
        event.preventDefault();
        event.stopPropagation();
        dropZone.classList.remove('dragover');
        const file = droppedFile(event);
        if (file && isOtherFile(file)) onOtherFile(file);
        else if (file) handleFile(file);
    });
    fileInput.addEventListener('change', () => {
        if (fileInput.files.length > 0) handleFile(fileInput.files[0]);
        fileInput.value = '';
    });

    refreshPreview.addEventListener('click', updatePreview);
    fullSizeBtn.addEventListener('click', () => setFullSize(!view.fullSize));
    window.addEventListener('resize', askAfterResize);
    livePreviewBtn.addEventListener('click', () => {
        if (live.isAnimating) stopAnimation();
        else fetchBatchFrames();
    });
}
