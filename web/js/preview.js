// The clip and its previews: the upload, the single-frame preview of the
// frame slider's frame, and the live preview, which plays the stream of the
// clip's frames from the frame slider's frame on.
import { bindBackdrop, imageType, setClipAlpha } from './backdrop.js';
import { bridgeResult, host, waitForBridge } from './bridge.js';
import { ReplyError, replyError, requestJson } from './net.js';
import { droppedSequence } from './sequence_zip.js';
import { clipParams, frameParams } from './settings.js';
import {
    displayBox, drawCompare, layoutViews, noteAsked, setClip, showCompareLayer, showOriginalImage,
} from './viewer.js';

// The live-preview button's labels: a symbol (drawn by the page, see
// .glyph) and the words. The symbol's character stays in the text.
const LIVE_LABEL = ['play', '\u25B6', 'Live Preview'];
const LOADING_LABEL = ['loading', '\u23F3', 'Loading...'];
const PAUSE_LABEL = ['pause', '\u23F8', 'Pause'];

function setLiveLabel([glyph, character, words]) {
    const symbol = document.createElement('span');
    symbol.className = 'glyph glyph-' + glyph;
    symbol.setAttribute('aria-hidden', 'true');
    symbol.textContent = character;
    livePreviewBtn.replaceChildren(symbol, ' ' + words);
}

const dropZone = document.getElementById('dropZone');
const fileInput = document.getElementById('fileInput');
const fileName = document.getElementById('fileName');
const processBtn = document.getElementById('processBtn');
const livePreviewBtn = document.getElementById('livePreviewBtn');
const liveRate = document.getElementById('liveRate');
const refreshPreview = document.getElementById('refreshPreview');
const frameSlider = document.getElementById('frameSlider');
const frameNum = document.getElementById('frameNum');
const originalPlaceholder = document.getElementById('originalPlaceholder');
const effectPlaceholder = document.getElementById('effectPlaceholder');
const originalImg = document.getElementById('originalImg');
const effectImg = document.getElementById('effectImg');
const originalCanvas = document.getElementById('originalCanvas');
const effectCanvas = document.getElementById('effectCanvas');
// The frames are opaque JPEGs: canvases without alpha are cheaper to compose.
const originalDrawing = originalCanvas.getContext('2d', { alpha: false });
const effectDrawing = effectCanvas.getContext('2d', { alpha: false });
const previewNotice = document.getElementById('previewNotice');
const uploadError = document.getElementById('uploadError');
const frameTime = document.getElementById('frameTime');

// The current clip: the last upload that gave a video.
export const clip = {
    uploadId: null,
    totalFrames: 0,
    width: 0,
    height: 0,
    fps: 0,
};

// The frames the live preview loops over: range() gives [start, end) of the
// clip, or null for all of it (the export's In and Out marks).
export const loop = { range: () => null };

// Called when an upload has put the frame slider on the new clip's middle.
let onClipFrame = () => {};
// Called once a new clip is current.
let onNewClip = () => {};

// The delayed update and the live preview: frames of /preview_stream, read
// into a small buffer and played from it at the clip's rate (or as fast as
// they come). One stream at a time: a new one aborts the old one first.
// The buffer holds each frame's two JPEGs as blobs; only the first few are
// decoded ahead (createImageBitmap) and each is drawn onto a canvas in place
// of the images. No frame of the stream becomes an image element's source:
// the browser keeps the decoded pixels of every image it has shown in a
// cache of its own, hundreds of megabytes over a long clip, whereas a bitmap
// is given back as soon as it has been drawn or dropped.
export const live = {
    previewTimeout: null,
    isAnimating: false,
    animationFrameId: null,
    buffer: [],
    currentAnimFrame: 0,
    animFps: 24,
    lastFrameTime: 0,
    isLoadingStream: false,
    started: false,
    controller: null,
    streamId: 0,
    shownTimes: [],
    wakeReader: null,
};

// Playing starts once this many frames are in hand; reading waits while
// the buffer holds this many seconds of frames. Decoded, a frame is many
// times its JPEGs (a full 1080p pair 16 MB), so only the next few frames of
// the buffer are decoded: enough that each is ready before its turn.
const START_FRAMES = 3;
const BUFFER_SECONDS = 2;
const DECODE_AHEAD = 4;

// Where the frame slider is: "00:01.23 - frame 37 of 300", the time the
// frame starts at in the clip (minutes, seconds and hundredths) and its
// number counted from 1.
export function frameTimeText(frame, total, fps) {
    const rate = fps > 0 ? fps : 24;
    const hundredths = Math.floor((frame * 100) / rate + 1e-9);
    const minutes = Math.floor(hundredths / 6000);
    const seconds = Math.floor(hundredths / 100) % 60;
    const pad = (n) => String(n).padStart(2, '0');
    return `${pad(minutes)}:${pad(seconds)}.${pad(hundredths % 100)} - frame ${frame + 1} of ${total}`;
}

export function showFrameTime() {
    frameTime.textContent = clip.uploadId ? frameTimeText(Number(frameSlider.value), clip.totalFrames, clip.fps) : '';
}

function showNotice(text) {
    previewNotice.textContent = text;
    previewNotice.hidden = false;
}

function clearNotice() {
    previewNotice.textContent = '';
    previewNotice.hidden = true;
}

// The previews on screen: the images of the single-frame preview, or the
// canvases the live preview draws on. Hidden canvases give back their pixels.
function showImages() {
    originalPlaceholder.style.display = 'none';
    effectPlaceholder.style.display = 'none';
    originalImg.style.display = 'block';
    effectImg.style.display = 'block';
    for (const canvas of [originalCanvas, effectCanvas]) {
        canvas.style.display = 'none';
        if (canvas.width === 0 && canvas.height === 0) continue;
        canvas.width = 0;
        canvas.height = 0;
    }
    showCompareLayer();
    layoutViews();
}

function showCanvases() {
    if (canvasesShown()) return;
    originalPlaceholder.style.display = 'none';
    effectPlaceholder.style.display = 'none';
    originalImg.style.display = 'none';
    effectImg.style.display = 'none';
    originalCanvas.style.display = 'block';
    effectCanvas.style.display = 'block';
    showCompareLayer();
    layoutViews();
}

function canvasesShown() {
    return effectCanvas.style.display === 'block';
}

// A single-frame preview after the live preview's canvases: they stay until
// both new images are decoded, so that the frame before the live preview
// never shows in between. Playing again before then keeps the canvases.
function replaceCanvases() {
    Promise.all([originalImg.decode(), effectImg.decode()])
        .catch(() => { /* shown as the images are, as without canvases */ })
        .then(() => {
            if (!live.isAnimating) showImages();
        });
}

// A reply's image as a source: JPEG, or the format the reply names (WebP
// for a clip with alpha).
function imageSource(text, format) {
    return 'data:' + imageType(format) + ';base64,' + text;
}

function queryString(leading, params) {
    return new URLSearchParams(leading.concat(params)).toString();
}

// One delayed update serves both kinds: a change always replaces the pending one.
export function schedulePreviewUpdate() {
    if (live.previewTimeout !== null) clearTimeout(live.previewTimeout);
    if (live.isAnimating) {
        live.previewTimeout = setTimeout(() => { live.previewTimeout = null; startStream(live.currentAnimFrame); }, 300);
    } else {
        live.previewTimeout = setTimeout(() => { live.previewTimeout = null; updatePreview(); }, 200);
    }
}

// A refused upload: its message under the drop zone, and the drop zone as
// it was before the file was chosen (the previous clip, if any, stays).
function refuseUpload(message, before) {
    fileName.textContent = before.name;
    dropZone.classList.toggle('has-file', before.taken);
    uploadError.textContent = message;
    uploadError.hidden = false;
}

export function handleFile(file) {
    const form = new FormData();
    form.append('video', file, file.name);
    takeClip(file.name, requestJson('/upload', { method: 'POST', body: form }));
}

// A clip the desktop program reads where it lies (no copy, no upload limit).
function openLocal(name, path) {
    takeClip(name, waitForBridge(3000, 'open_local').then((bridge) => {
        if (!bridge) throw new Error('the desktop bridge is missing');
        return bridge.open_local(path);
    }).then(bridgeResult));
}

// The file picker. In the desktop window the native Open dialog, offering
// what the page's own accepts; the chosen file is read where it lies, as a
// dropped one is, and a dismissed dialog changes nothing. In a browser the
// page's own, whose file is uploaded.
let choosing = false;
function chooseFile() {
    const bridge = window.quivermark;
    if (!host.isDesktop || !bridge || typeof bridge.choose_file !== 'function') {
        fileInput.click();
        return;
    }
    if (choosing) return;
    choosing = true;
    bridge.choose_file(fileInput.accept).then(bridgeResult).then((chosen) => {
        if (chosen && chosen.ok) openLocal(chosen.name, chosen.path);
        else if (chosen && chosen.error !== 'cancelled') throw new Error(chosen.error);
    }).catch((err) => {
        uploadError.textContent = 'The file could not be chosen: ' + err.message;
        uploadError.hidden = false;
    }).finally(() => { choosing = false; });
}

// The one file:// path a drop in the desktop window names, when it is a
// clip to read in place (single images are uploaded).
function droppedLocalPath(event) {
    if (!host.isDesktop || !event.dataTransfer) return null;
    const uris = (event.dataTransfer.getData('text/uri-list') || '').split(/\r?\n/)
        .filter((line) => line && !line.startsWith('#'));
    if (uris.length !== 1 || !uris[0].startsWith('file://')) return null;
    const path = decodeURIComponent(new URL(uris[0]).pathname);
    return /\.(png|jpe?g|tiff?|webp)$/i.test(path) ? null : path;
}

// Shows the reply of an upload (or of a clip opened in place) once it comes.
function takeClip(name, reply) {
    const file = { name };
    const before = { name: fileName.textContent, taken: dropZone.classList.contains('has-file') };
    fileName.textContent = file.name;
    dropZone.classList.add('has-file');
    dropZone.classList.add('loading');
    uploadError.textContent = '';
    uploadError.hidden = true;
    clearNotice();
    reply
        .then((data) => {
            const error = replyError(data);
            if (error !== null) {
                refuseUpload(error, before);
                return;
            }
            const frames = Math.trunc(Number(data.total_frames));
            if (!data.upload_id || !(frames > 0)) {
                refuseUpload(file.name + ' could not be read as a video.', before);
                return;
            }
            if (live.isAnimating) stopAnimation();
            clip.uploadId = data.upload_id;
            setClipAlpha(data.alpha === true);
            clip.fps = Number(data.fps) > 0 ? Number(data.fps) : 0;
            // A clip deeper than the 8-bit SDR frames of the effect is said so.
            if (data.warning) fileName.textContent = file.name + ' \u2014 ' + data.warning;
            clip.totalFrames = frames;
            frameSlider.max = String(clip.totalFrames - 1);
            frameSlider.value = String(Math.floor(clip.totalFrames / 2));
            frameSlider.disabled = false;
            frameNum.textContent = frameSlider.value;
            showFrameTime();
            onClipFrame();

            clip.width = Number(data.width) || 0;
            clip.height = Number(data.height) || 0;
            onNewClip();
            setClip(clip.width, clip.height);

            processBtn.disabled = false;
            refreshPreview.disabled = false;
            livePreviewBtn.disabled = false;
            dropZone.classList.remove('loading');
            updatePreview();
        })
        .catch((err) => {
            refuseUpload('Error uploading: ' + err.message, before);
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
    noteAsked();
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
            originalImg.src = imageSource(data.original, data.image_format);
            effectImg.src = imageSource(data.effect, data.image_format);
            showOriginalImage(originalImg.src);
            if (canvasesShown()) replaceCanvases();
            else showImages();
            clearNotice();
        })
        .catch((err) => {
            console.error('Preview error:', err);
            showNotice('The preview could not be made.');
        });
}

// A frame of the buffer: its number, its two JPEGs as blobs and, once
// decoded, its two bitmaps. A frame dropped while its decoding runs closes
// the bitmaps when they come.
function bufferedFrame(frame, original, effect) {
    return { frame, original, effect, bitmaps: null, decoding: false, dropped: false, failed: false };
}

function closeBitmaps(bitmaps) {
    for (const bitmap of bitmaps) bitmap.close();
}

function dropFrame(frame) {
    frame.dropped = true;
    if (frame.bitmaps) closeBitmaps(frame.bitmaps);
    frame.bitmaps = null;
}

function dropBuffer() {
    for (const frame of live.buffer.splice(0)) dropFrame(frame);
    wakeReader();
}

// Starts decoding the first DECODE_AHEAD frames of the buffer that are not
// decoded yet; called whenever a frame comes or goes.
function decodeAhead() {
    for (const frame of live.buffer.slice(0, DECODE_AHEAD)) {
        if (frame.decoding) continue;
        frame.decoding = true;
        Promise.all([decodeJpeg(frame.original), decodeJpeg(frame.effect)]).then((bitmaps) => {
            if (bitmaps.includes(null)) {
                closeBitmaps(bitmaps.filter((bitmap) => bitmap !== null));
                frame.failed = true;
            } else if (frame.dropped) {
                closeBitmaps(bitmaps);
            } else {
                frame.bitmaps = bitmaps;
            }
        });
    }
}

// The bitmap of a JPEG, or null when it cannot be decoded.
function decodeJpeg(blob) {
    return createImageBitmap(blob).catch((err) => {
        console.error('Live preview error:', err);
        return null;
    });
}

// Draws a bitmap onto its canvas at the bitmap's size and closes it.
function drawBitmap(canvas, drawing, bitmap) {
    if (canvas.width !== bitmap.width || canvas.height !== bitmap.height) {
        canvas.width = bitmap.width;
        canvas.height = bitmap.height;
    }
    // An image with alpha shows the backdrop, not the frame before it.
    drawing.clearRect(0, 0, canvas.width, canvas.height);
    drawing.drawImage(bitmap, 0, 0);
    bitmap.close();
}

function wakeReader() {
    const wake = live.wakeReader;
    live.wakeReader = null;
    if (wake) wake();
}

function bufferLimit() {
    return Math.max(START_FRAMES, Math.ceil(BUFFER_SECONDS * live.animFps));
}

function imageBlob(bytes, format) {
    return new Blob([bytes], { type: imageType(format) });
}

// Aborts the stream being read, if any; the frames in hand are dropped.
function abortStream() {
    live.streamId += 1;
    if (live.controller) live.controller.abort();
    live.controller = null;
    live.isLoadingStream = false;
    dropBuffer();
}

// Starts the stream of the clip from `frame`, looping, at the display size.
// Playback goes on (or starts) once its first frames are in hand.
function startStream(frame) {
    if (!clip.uploadId) return;
    abortStream();
    const id = live.streamId;
    const controller = new AbortController();
    live.controller = controller;
    live.isLoadingStream = true;
    live.started = false;
    live.shownTimes = [];
    liveRate.textContent = '';
    setLiveLabel(LOADING_LABEL);
    if (!live.isAnimating) {
        live.isAnimating = true;
        live.animationFrameId = requestAnimationFrame(animatePreview);
    }
    let first = Math.min(Math.max(0, Math.trunc(Number(frame)) || 0), Math.max(0, clip.totalFrames - 1));
    const leading = [['upload_id', clip.uploadId], ['frame', ''], ['loop', '1']];
    // Over the range alone when one is marked, from its start when the
    // frame lies outside it.
    const range = loop.range();
    if (range !== null) {
        const end = Math.min(range[1], clip.totalFrames);
        const start = Math.min(range[0], end - 1);
        if (first < start || first >= end) first = start;
        leading.push(['loop_start', String(start)], ['loop_end', String(end)]);
    }
    leading[1][1] = String(first);
    // The settings over the clip: keyed ones as their keys.
    const query = queryString(leading, clipParams().concat(displayBox()));
    noteAsked();
    fetch('/preview_stream?' + query, { signal: controller.signal })
        .then(async (response) => {
            if (!response.ok) {
                let message = 'The live preview could not be made.';
                try {
                    const error = replyError(await response.json());
                    if (error !== null) message = error;
                } catch (err) { /* no JSON: the general message */ }
                throw new ReplyError(message);
            }
            await readStream(streamReader(response.body), id);
        })
        .catch((err) => {
            if (id !== live.streamId) return;
            console.error('Live preview error:', err);
            showNotice(err instanceof ReplyError ? err.message : 'The live preview could not be made.');
            stopAnimation();
        })
        .finally(() => {
            if (id === live.streamId) live.isLoadingStream = false;
        });
}

// The stream's bytes not yet taken as frames, in one buffer of the page's
// own, reused from record to record: a record's JPEGs are copied into their
// blobs and its room read over again. A byte stream is read straight into
// the free end of the buffer; the chunks of any other stream are copied
// there. Either way reading makes next to no garbage, which would otherwise
// pile up between the browser's garbage collections at the stream's rate.
const READ_SIZE = 64 * 1024;

function pendingBytes() {
    return { bytes: new Uint8Array(16 * READ_SIZE), start: 0, end: 0 };
}

// Room for `count` more bytes at the end: the kept bytes move to the front,
// and the buffer grows (to twice its size at least) for a larger record.
function makeRoom(pending, count) {
    if (pending.bytes.length - pending.end >= count) return;
    const kept = pending.bytes.subarray(pending.start, pending.end);
    if (pending.bytes.length - kept.length >= count) {
        pending.bytes.copyWithin(0, pending.start, pending.end);
    } else {
        const grown = new Uint8Array(Math.max(2 * pending.bytes.length, kept.length + count));
        grown.set(kept);
        pending.bytes = grown;
    }
    pending.start = 0;
    pending.end = kept.length;
}

// A reader that reads into the page's buffer where the stream allows it.
function streamReader(body) {
    try {
        return { reader: body.getReader({ mode: 'byob' }), byob: true };
    } catch (err) {
        return { reader: body.getReader(), byob: false };
    }
}

// Reads more of the stream into `pending`; false at its end.
async function readMore({ reader, byob }, pending) {
    if (byob) {
        makeRoom(pending, READ_SIZE);
        const { done, value } = await reader.read(pending.bytes.subarray(pending.end));
        if (done) return false;
        // The buffer comes back from the read as a new object over the same memory.
        pending.bytes = new Uint8Array(value.buffer);
        pending.end += value.length;
        return true;
    }
    const { done, value } = await reader.read();
    if (done) return false;
    makeRoom(pending, value.length);
    pending.bytes.set(value, pending.end);
    pending.end += value.length;
    return true;
}

// Reads the stream's records (4 bytes big-endian header length, the JSON
// header, the original JPEG, the processed JPEG) into the buffer, waiting
// while the buffer is full so that the service waits too.
async function readStream(stream, id) {
    const pending = pendingBytes();
    const decoder = new TextDecoder();
    for (;;) {
        for (;;) {
            const record = pending.bytes.subarray(pending.start, pending.end);
            if (record.length < 4) break;
            const headerLength = new DataView(record.buffer, record.byteOffset, 4).getUint32(0);
            if (record.length < 4 + headerLength) break;
            const header = JSON.parse(decoder.decode(record.subarray(4, 4 + headerLength)));
            const originalEnd = 4 + headerLength + Number(header.original);
            const effectEnd = originalEnd + Number(header.effect);
            if (record.length < effectEnd) break;
            if (id !== live.streamId) return;
            const fps = Number(header.fps);
            live.animFps = fps > 0 ? fps : 24;
            live.buffer.push(bufferedFrame(Number(header.frame),
                imageBlob(record.subarray(4 + headerLength, originalEnd), header.image_format),
                imageBlob(record.subarray(originalEnd, effectEnd), header.image_format)));
            decodeAhead();
            pending.start += effectEnd;
        }
        while (id === live.streamId && live.buffer.length >= bufferLimit()) {
            await new Promise((resolve) => { live.wakeReader = resolve; });
        }
        if (id !== live.streamId) {
            stream.reader.cancel().catch(() => {});
            return;
        }
        if (!await readMore(stream, pending)) return;
    }
}

function showRate() {
    const times = live.shownTimes;
    if (times.length < 2 || times.at(-1) - times[0] < 500) return;
    const achieved = ((times.length - 1) * 1000) / (times.at(-1) - times[0]);
    const clipRate = Math.round(live.animFps);
    liveRate.textContent = achieved >= live.animFps * 0.95
        ? `Playing ${clipRate} fps`
        : `Playing ${Math.round(achieved)} of ${clipRate} fps`;
}

// Shows the buffer's frames in turn at the clip's rate, one step per display
// refresh at most; a frame that comes (or is decoded) late is shown when it
// is ready.
function animatePreview() {
    if (!live.isAnimating) {
        live.animationFrameId = null;
        return;
    }
    const next = live.buffer[0];
    if (next && next.failed) {
        showNotice('The live preview could not be made.');
        stopAnimation();
        return;
    }
    const now = performance.now();
    const interval = 1000 / live.animFps;
    const ready = next !== undefined && next.bitmaps !== null;
    if (!live.started && ready && (live.buffer.length >= START_FRAMES || !live.isLoadingStream)) {
        live.started = true;
        live.lastFrameTime = now - interval;
    }
    if (live.started && ready && now - live.lastFrameTime >= interval) {
        const elapsed = now - live.lastFrameTime;
        live.lastFrameTime = elapsed < 2 * interval ? now - (elapsed % interval) : now;
        const frame = live.buffer.shift();
        wakeReader();
        decodeAhead();
        live.currentAnimFrame = frame.frame;
        frameSlider.value = String(frame.frame);
        frameNum.textContent = frameSlider.value;
        showFrameTime();
        onClipFrame();
        drawCompare(frame.bitmaps[0]);
        drawBitmap(originalCanvas, originalDrawing, frame.bitmaps[0]);
        drawBitmap(effectCanvas, effectDrawing, frame.bitmaps[1]);
        frame.bitmaps = null;
        showCanvases();
        clearNotice();
        if (livePreviewBtn.textContent !== PAUSE_LABEL[1] + ' ' + PAUSE_LABEL[2]) setLiveLabel(PAUSE_LABEL);
        live.shownTimes.push(now);
        while (live.shownTimes.length > 2 && now - live.shownTimes[0] > 1000) live.shownTimes.shift();
        showRate();
    }
    live.animationFrameId = requestAnimationFrame(animatePreview);
}

// Pause: the stream ends and the frame on screen stays (on the canvases,
// until a single-frame preview replaces it).
function stopAnimation() {
    abortStream();
    live.isAnimating = false;
    live.started = false;
    if (live.animationFrameId !== null) cancelAnimationFrame(live.animationFrameId);
    live.animationFrameId = null;
    setLiveLabel(LIVE_LABEL);
    liveRate.textContent = '';
}

// Play or pause (Live Preview's button and Space).
export function toggleLivePreview() {
    if (livePreviewBtn.disabled) return;
    if (live.isAnimating) stopAnimation();
    else startStream(Number(frameSlider.value));
}

// The frame slider moved while playing: the frames in hand are dropped at
// once, so that nothing of the old place is drawn, and the stream starts
// again at the slider's frame as soon as the slider rests for a moment.
const SEEK_DELAY_MS = 60;
function seekLive() {
    abortStream();
    live.currentAnimFrame = Number(frameSlider.value);
    if (live.previewTimeout !== null) clearTimeout(live.previewTimeout);
    live.previewTimeout = setTimeout(() => {
        live.previewTimeout = null;
        if (live.isAnimating) startStream(Number(frameSlider.value));
    }, SEEK_DELAY_MS);
}

// The size shown has changed: the previews are asked for at the new size.
export function askAtNewSize() {
    if (!clip.uploadId) return;
    if (live.isAnimating) schedulePreviewUpdate();
    else updatePreview();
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
export function bindPreview({ isOtherFile, onOtherFile, onFrame, onClip = () => {} }) {
    onClipFrame = onFrame;
    onNewClip = onClip;
    bindBackdrop();
    frameSlider.addEventListener('input', () => {
        frameNum.textContent = frameSlider.value;
        showFrameTime();
        if (live.isAnimating) seekLive();
        else schedulePreviewUpdate();
    });

    dropZone.addEventListener('click', chooseFile);
    dropZone.addEventListener('keydown', (event) => {
        if (event.target !== dropZone || event.ctrlKey || event.metaKey || event.altKey) return;
        // An upload under way keeps the zone, as it does for the pointer.
        if (dropZone.classList.contains('loading')) return;
        if (event.key === 'Enter' || event.key === ' ') {
            event.preventDefault();
            chooseFile();
        }
    });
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
        // Several images or a folder go as one image sequence; in the
        // desktop window another single file is read where it lies.
        const local = droppedLocalPath(event);
        const sequence = droppedSequence(event);
        sequence.then((zip) => {
            if (zip) handleFile(zip);
            else if (file && isOtherFile(file)) onOtherFile(file);
            else if (file && local) openLocal(file.name, local);
            else if (file) handleFile(file);
        }).catch((err) => showNotice('The dropped files could not be read: ' + err.message));
    });
    fileInput.addEventListener('change', () => {
        if (fileInput.files.length > 0) handleFile(fileInput.files[0]);
        fileInput.value = '';
    });

    refreshPreview.addEventListener('click', updatePreview);
    livePreviewBtn.addEventListener('click', toggleLivePreview);
}
