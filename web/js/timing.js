// The boil over time: Hold Frames stands aside while a boil rate sets the
// pace, "Loop" makes the loop length the clip's (the render range's, once
// one is set), and the loop points show on the frame strip.
import { range } from './export.js';
import { clip } from './preview.js';
import { onSettingsShown, settingOf } from './settings.js';

const frameSlider = document.getElementById('frameSlider');
const loopStrip = document.getElementById('loopStrip');
const loopBtn = document.getElementById('loopBtn');

const boilRate = settingOf('boil_rate');
const hold = settingOf('hold');
const loopFrames = settingOf('loop_frames');

// Under Hold Frames, why it is off.
const holdNote = document.createElement('div');
holdNote.className = 'param-desc hold-note';
holdNote.id = 'holdNote';
holdNote.textContent = 'Off while Boil Rate sets the pace in drawings per second';
holdNote.hidden = true;
hold.control.closest('.param-row').append(holdNote);

// The most loop points drawn; a short loop over a long clip repeats too
// often to mark every one.
const MAX_LOOP_POINTS = 200;

// The frames a loop covers: the render range's, once one is set, else the
// whole clip's.
function loopSpan() {
    const marked = range();
    return marked ? marked[1] - marked[0] : clip.totalFrames;
}

function showHold() {
    const paced = Number(boilRate.control.value) > 0;
    hold.control.disabled = paced;
    holdNote.hidden = !paced;
    hold.control.closest('.param-row').classList.toggle('disabled', paced);
}

// A mark at every frame that starts the loop again (frame N, 2N, ...), the
// last frame's end standing for a loop as long as the clip.
function showLoopPoints() {
    const n = Number(loopFrames.control.value);
    const last = Math.max(Number(frameSlider.max), 0);
    const frames = clip.totalFrames;
    const marks = [];
    if (n > 0 && frames > 0) {
        for (let at = n; at <= frames && marks.length < MAX_LOOP_POINTS; at += n) {
            const mark = document.createElement('span');
            mark.className = 'loop-point';
            mark.dataset.frame = String(at);
            mark.title = at < frames ? `Loop: frame ${at} shows frame ${at % n} again`
                : `Loop: the clip's last frame leads into its first`;
            mark.style.setProperty('--at', String(last > 0 ? Math.min(at, last) / last : 0));
            marks.push(mark);
        }
    }
    loopStrip.replaceChildren(...marks);
    loopBtn.disabled = !(loopSpan() > 0);
}

function refresh() {
    showHold();
    showLoopPoints();
}

export function bindTiming() {
    boilRate.control.addEventListener('input', showHold);
    loopFrames.control.addEventListener('input', showLoopPoints);
    loopBtn.addEventListener('click', () => {
        const span = loopSpan();
        if (!(span > 0)) return;
        loopFrames.control.value = String(span);
        // As if the slider had been moved there and let go: its display, the
        // preview, one step of the history.
        loopFrames.control.dispatchEvent(new Event('input', { bubbles: true }));
        loopFrames.control.dispatchEvent(new Event('change', { bubbles: true }));
    });
    onSettingsShown(refresh);
    refresh();
}
