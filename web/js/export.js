// Export: the quality, size and frame rate of the output, the web targets
// under Output, and the In and Out marks on the frame strip that set the
// range a render (and the live preview's loop) covers; the Export block
// tells what the output will be before it starts. The figures follow the
// render job's own rules (video/export_options.cpp): a long side never
// enlarged (a target's is fixed), even sizes for the video formats, frames
// taken evenly down to the rate, never above the clip's. The targets'
// recipes and the formats of even sizes come from the export tables
// (export_tables.js, generated).
import { EVEN_FORMATS, EXPORT_TARGETS } from './export_tables.js';
import { clip, loop } from './preview.js';
import { typingTarget } from './typing.js';

const formatSelect = document.getElementById('formatSelect');
const qualitySelect = document.getElementById('qualitySelect');
const sizeSelect = document.getElementById('sizeSelect');
const fpsSelect = document.getElementById('fpsSelect');
const exportInfo = document.getElementById('exportInfo');
const markInBtn = document.getElementById('markIn');
const markOutBtn = document.getElementById('markOut');
const rangeBand = document.getElementById('rangeBand');
const frameSlider = document.getElementById('frameSlider');

// A GIF starts at most at this rate and long side (the user may change both).
const GIF_FPS = 15;
const GIF_LONG_SIDE = 480;

// The marks, in source frames: In is the first frame of the range, Out the
// last one in it; either may be unset (the clip's start or end).
export const marks = { markIn: null, markOut: null };

function currentFrame() {
    return Math.trunc(Number(frameSlider.value)) || 0;
}

// [start, end) of the marks, or null when neither is set.
export function range() {
    if (marks.markIn === null && marks.markOut === null) return null;
    const start = marks.markIn === null ? 0 : marks.markIn;
    const end = marks.markOut === null ? clip.totalFrames : marks.markOut + 1;
    return [start, Math.max(end, start + 1)];
}

function selectedTarget() {
    return Object.prototype.hasOwnProperty.call(EXPORT_TARGETS, formatSelect.value) ? formatSelect.value : null;
}

// The export members of the /process body and of presets: the format or
// the target, then the quality, size, rate and range where they are not the
// defaults (high, the source's size and rate, the whole clip).
export function exportObject() {
    const target = selectedTarget();
    const body = target ? { target } : { format: formatSelect.value };
    if (qualitySelect.value !== 'high') body.quality = qualitySelect.value;
    if (sizeSelect.value !== 'source') body.size = Number(sizeSelect.value);
    if (fpsSelect.value !== 'source') body.fps = Number(fpsSelect.value);
    const r = range();
    if (r) body.range = r;
    return body;
}

function setSelect(select, value) {
    const text = String(value);
    if ([...select.options].some((option) => option.value === text)) select.value = text;
}

// Sets what a preset names of the export (its format is set by the preset
// module): target, quality, size, rate and range.
export function applyExport(preset) {
    const has = (name) => Object.prototype.hasOwnProperty.call(preset, name);
    if (has('target') && preset.target) setSelect(formatSelect, preset.target);
    if (has('quality')) setSelect(qualitySelect, preset.quality);
    if (has('size')) setSelect(sizeSelect, preset.size);
    if (has('fps')) setSelect(fpsSelect, preset.fps);
    if (has('range')) {
        const r = preset.range;
        if (Array.isArray(r) && r.length === 2 && Number(r[0]) >= 0 && Number(r[1]) > Number(r[0])) {
            marks.markIn = Math.trunc(Number(r[0]));
            marks.markOut = Math.trunc(Number(r[1])) - 1;
        } else {
            marks.markIn = null;
            marks.markOut = null;
        }
    }
    showExport();
}

// What the output will be: its size, frames and duration.
export function exportPlan() {
    if (!(clip.totalFrames > 0)) return null;
    const target = selectedTarget();
    const recipe = target ? EXPORT_TARGETS[target] : null;
    const format = recipe ? recipe.format : formatSelect.value;
    const even = EVEN_FORMATS.includes(format);
    const longSide = recipe ? recipe.longSide : (sizeSelect.value === 'source' ? 0 : Number(sizeSelect.value));
    const [width, height] = outputSize(clip.width, clip.height, longSide, even, recipe !== null);

    const sourceFps = clip.fps > 0 ? clip.fps : 24;
    let asked = fpsSelect.value === 'source' ? 0 : Number(fpsSelect.value);
    if (recipe && recipe.maxFps > 0) asked = asked > 0 ? Math.min(asked, recipe.maxFps) : recipe.maxFps;
    const fps = asked > 0 && asked < sourceFps - 1e-6 ? asked : sourceFps;

    const [start, end] = range() || [0, clip.totalFrames];
    let sourceFrames = Math.max(0, Math.min(end, clip.totalFrames) - start);
    if (recipe && recipe.maxSeconds > 0) {
        sourceFrames = Math.min(sourceFrames, Math.max(1, Math.floor(recipe.maxSeconds * sourceFps + 1e-9)));
    }
    const frames = fps < sourceFps ? Math.ceil(sourceFrames * fps / sourceFps - 1e-9) : sourceFrames;
    return { width, height, frames, fps, duration: frames / fps };
}

function outputSize(width, height, longSide, even, enlarge) {
    if (!(width > 0 && height > 0)) return [0, 0];
    const longer = Math.max(width, height);
    if (longSide <= 0 || (longer <= longSide && !enlarge)) return [width, height];
    const fit = (length) => (even ? Math.max(2, 2 * Math.round(length / 2)) : Math.max(1, Math.round(length)));
    const side = even ? longSide - (longSide % 2) : longSide;
    const scale = longSide / longer;
    return width >= height ? [side, fit(height * scale)] : [fit(width * scale), side];
}

function showExport() {
    const plan = exportPlan();
    exportInfo.textContent = plan === null ? ''
        : `${plan.width} \u00D7 ${plan.height} px \u00B7 ${plan.frames} ${plan.frames === 1 ? 'frame' : 'frames'}`
            + ` \u00B7 ${plan.duration.toFixed(2)} s`;
    const r = range();
    const last = Math.max(clip.totalFrames - 1, 1);
    rangeBand.hidden = r === null;
    if (r !== null) {
        rangeBand.style.setProperty('--from', String(Math.min(r[0], last) / last));
        rangeBand.style.setProperty('--to', String(Math.min(r[1] - 1, last) / last));
        rangeBand.title = `Range: frames ${r[0]} to ${r[1] - 1}`;
    }
    markInBtn.setAttribute('aria-pressed', marks.markIn === null ? 'false' : 'true');
    markOutBtn.setAttribute('aria-pressed', marks.markOut === null ? 'false' : 'true');
}

// In at the current frame (Out moves along when it lay before it), Out
// likewise; clearing both covers the whole clip again.
function markIn() {
    if (!clip.uploadId) return;
    marks.markIn = currentFrame();
    if (marks.markOut !== null && marks.markOut < marks.markIn) marks.markOut = marks.markIn;
    showExport();
}

function markOut() {
    if (!clip.uploadId) return;
    marks.markOut = currentFrame();
    if (marks.markIn !== null && marks.markIn > marks.markOut) marks.markIn = marks.markOut;
    showExport();
}

function clearMarks() {
    marks.markIn = null;
    marks.markOut = null;
    showExport();
}

// A GIF starts small: at most 15 fps and 480 px, where the clip is above.
// What it set goes back to the source's when another format is chosen,
// unless the user changed it meanwhile.
const gifSet = { fps: null, size: null };

function gifDefaults() {
    if (formatSelect.value !== 'gif') {
        if (gifSet.fps !== null && fpsSelect.value === gifSet.fps) fpsSelect.value = 'source';
        if (gifSet.size !== null && sizeSelect.value === gifSet.size) sizeSelect.value = 'source';
        gifSet.fps = null;
        gifSet.size = null;
        return;
    }
    if (fpsSelect.value === 'source' && !(clip.fps > 0 && clip.fps <= GIF_FPS)) {
        fpsSelect.value = String(GIF_FPS);
        gifSet.fps = fpsSelect.value;
    }
    if (sizeSelect.value === 'source' && !(clip.width > 0 && Math.max(clip.width, clip.height) <= GIF_LONG_SIDE)) {
        sizeSelect.value = String(GIF_LONG_SIDE);
        gifSet.size = sizeSelect.value;
    }
}

// A new clip: its marks go, and its figures show.
export function exportClipChanged() {
    marks.markIn = null;
    marks.markOut = null;
    gifDefaults();
    showExport();
}

export function bindExport() {
    loop.range = range;
    formatSelect.addEventListener('change', () => {
        gifDefaults();
        showExport();
    });
    for (const select of [qualitySelect, sizeSelect, fpsSelect]) select.addEventListener('change', showExport);
    markInBtn.addEventListener('click', markIn);
    markOutBtn.addEventListener('click', markOut);
    document.addEventListener('keydown', (event) => {
        if (event.defaultPrevented || event.ctrlKey || event.metaKey) return;
        if (typingTarget(event.target)) return;
        if (event.altKey) {
            // Alt+X; on a Mac keyboard Alt gives another character, so the key's place counts.
            if (event.code === 'KeyX' || event.key === 'x' || event.key === 'X') {
                event.preventDefault();
                clearMarks();
            }
            return;
        }
        if (event.key === 'i' || event.key === 'I') {
            event.preventDefault();
            markIn();
        } else if (event.key === 'o' || event.key === 'O') {
            event.preventDefault();
            markOut();
        }
    });
    showExport();
}
