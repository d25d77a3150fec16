// The page as an editor, in Chromium against the real service: the layout in
// common window sizes with clips of every shape, the comparison views and
// the wipe, undo and redo, a session by keyboard alone, Live Preview
// following the frame slider, the symbols the page draws and its icon.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { OUTPUT_DIR, pageTests, placeInView, requestsTo, uploadAndPreview, waitFor, watchDrawing } from './support.mjs';

const ICON = path.join(import.meta.dirname, '..', '..', 'packaging', 'quivermark.svg');

const env = pageTests({
    prefix: 'qm-page-editor-',
    clips: {
        'landscape.mp4': { width: 320, height: 180, frames: 24 },
        'portrait.mp4': { width: 180, height: 320, frames: 24 },
        'square.mp4': { width: 200, height: 200, frames: 24 },
        'long.mp4': { width: 64, height: 48, frames: 120 },
    },
    prepare: (env) => {
        fs.writeFileSync(env.file('look.json'), JSON.stringify({ shift: 9, noise_type: 'static', format: 'gif' }));
        fs.mkdirSync(OUTPUT_DIR, { recursive: true });
    },
});
const clip = env.file;

function pageValue(page, fn, arg) {
    return page.evaluate(fn, arg);
}

describe('fits the window', () => {
    const WINDOWS = [[1280, 720], [1366, 768], [1440, 900], [1920, 1080], [800, 1000], [390, 844]];
    const CLIPS = [['landscape.mp4', 320, 180], ['portrait.mp4', 180, 320], ['square.mp4', 200, 200]];

    // The boxes that must be in the window, and what scrolls.
    function boxes(page) {
        return page.evaluate(() => {
            const box = (el) => el.getBoundingClientRect().toJSON();
            return {
                picture: box(effectImg),
                view: box(effectView),
                slider: box(frameSlider),
                keys: box(document.querySelector('.key-track')),
                process: box(processBtn),
                columns: ['.preview-panel', '.controls-panel', '.controls-panel-right'].map((s) => box(document.querySelector(s))),
                scroll: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
            };
        });
    }

    const inside = (inner, outer, slack = 0.5) => inner.left >= outer.left - slack && inner.right <= outer.right + slack &&
        inner.top >= outer.top - slack && inner.bottom <= outer.bottom + slack && inner.width > 0 && inner.height > 0;

    for (const [width, height] of WINDOWS) {
        test(`${width}x${height}: the processed frame whole and fitted, the frame strip${width >= 1000 ? ' and Process Video' : ''} in view`, async () => {
            const { context, page } = await env.open({ viewport: { width, height } });
            const window = { left: 0, top: 0, right: width, bottom: height, width, height };
            for (const [name, clipWidth, clipHeight] of CLIPS) {
                const what = `${name} in ${width}x${height}`;
                await uploadAndPreview(page, clip(name));
                await page.waitForFunction(() => resizeTimeout === null);
                const b = await boxes(page);
                await page.screenshot({ path: path.join(OUTPUT_DIR, `editor-${width}x${height}-${name.replace('.mp4', '')}.png`) });
                assert.ok(inside(b.picture, b.view), `${what}: the picture whole in its view`);
                assert.ok(inside(b.picture, window), `${what}: the picture in the window`);
                // Fitted: as large as the view allows, at the clip's shape.
                const fit = Math.min(b.view.width / clipWidth, b.view.height / clipHeight);
                assert.ok(Math.abs(b.picture.width - clipWidth * fit) < 1 && Math.abs(b.picture.height - clipHeight * fit) < 1,
                    `${what}: fitted (${b.picture.width}x${b.picture.height} at ${fit})`);
                assert.ok(b.picture.height > 150, `${what}: ${b.picture.height} px high`);
                assert.ok(inside(b.slider, window) && inside(b.keys, window), `${what}: the frame strip in the window`);
                assert.equal(b.scroll[0], width, `${what}: nothing scrolls sideways`);
                const [previews, left, right] = b.columns;
                if (width >= 1000) {
                    assert.ok(inside(b.process, window), `${what}: Process Video in the window`);
                    assert.equal(b.scroll[1], height, `${what}: the page itself does not scroll`);
                    assert.ok(left.top === previews.top && right.top === previews.top, `${what}: three columns`);
                } else {
                    assert.ok(previews.bottom <= left.top && left.bottom <= right.top, `${what}: stacked, the previews first`);
                }
            }
            await context.close();
        });
    }
});

describe('compare', () => {
    test('side by side, stacked, wipe with its divider dragged, processed; backslash held shows the original', async () => {
        const { context, page } = await env.open({ viewport: { width: 1280, height: 720 } });
        await uploadAndPreview(page, clip('landscape.mp4'));
        const state = () => page.evaluate(() => {
            const box = (el) => el.getBoundingClientRect().toJSON();
            return {
                mode: viewMode.value,
                original: originalBox.checkVisibility() ? box(originalBox) : null,
                effect: box(effectBox),
                compare: compareLayer.checkVisibility(),
                handle: wipeHandle.checkVisibility() ? box(wipeHandle) : null,
                labels: [...document.querySelectorAll('.preview-box h4')].map((h) => h.textContent),
            };
        });
        assert.deepEqual(await pageValue(page, () => [...viewMode.options].map((o) => [o.value, o.textContent])),
            [['side', 'Side by side'], ['stacked', 'Stacked'], ['wipe', 'Wipe'], ['processed', 'Processed']]);
        // A landscape clip starts stacked.
        let s = await state();
        assert.deepEqual([s.mode, s.labels, s.compare, s.handle], ['stacked', ['Original', 'Processed'], false, null]);
        assert.ok(s.original.bottom <= s.effect.top);

        await page.selectOption('#viewMode', 'side');
        s = await state();
        assert.ok(s.original.top === s.effect.top && s.original.right < s.effect.left, 'side by side');
        assert.equal(s.original.width, s.effect.width);

        await page.selectOption('#viewMode', 'processed');
        s = await state();
        assert.deepEqual([s.original, s.compare, s.handle], [null, false, null]);

        // The wipe: the original over the processed frame, left of the divider.
        await page.selectOption('#viewMode', 'wipe');
        s = await state();
        assert.equal(s.original, null);
        assert.equal(s.compare, true);
        assert.deepEqual(await pageValue(page, () => [compareImg.src === originalImg.src, compareImg.checkVisibility()]),
            [true, true]);
        assert.deepEqual(await placeInView(page, 'compareImg'), await placeInView(page, 'effectImg'));
        const view = await page.$eval('#effectView', (v) => v.getBoundingClientRect().toJSON());
        assert.ok(Math.abs(s.handle.left + s.handle.width / 2 - (view.left + view.width / 2)) < 1, 'the divider in the middle');
        await page.mouse.move(s.handle.left + s.handle.width / 2, s.handle.top + s.handle.height / 2);
        await page.mouse.down();
        await page.mouse.move(view.left + view.width / 4, s.handle.top + 20, { steps: 5 });
        await page.mouse.up();
        assert.ok(Math.abs(await pageValue(page, () => wipePosition) - 0.25) < 0.01);
        s = await state();
        assert.ok(Math.abs(s.handle.left + s.handle.width / 2 - (view.left + view.width / 4)) < 1, 'the divider followed');
        // The original is drawn left of the divider only.
        const clipped = await pageValue(page, () => [getComputedStyle(compareLayer).clipPath, wipePosition]);
        const match = /^inset\(0px ([\d.]+)% 0px 0px\)$/.exec(clipped[0]);
        assert.ok(match && Math.abs(Number(match[1]) - (1 - clipped[1]) * 100) < 0.01, clipped.join());
        // The divider is the page's own control: the arrows move it.
        await page.focus('#wipeHandle');
        await page.keyboard.press('ArrowRight');
        assert.ok(Math.abs(await pageValue(page, () => wipePosition) - 0.27) < 0.001);
        // A press anywhere on a fitted picture puts the divider there.
        await page.mouse.click(Math.round(view.left + view.width * 0.75), Math.round(view.top + 30));
        assert.ok(Math.abs(await pageValue(page, () => wipePosition) - 0.75) < 0.01);
        await page.screenshot({ path: path.join(OUTPUT_DIR, 'editor-wipe.png') });

        // Backslash held: the original whole in the processed frame's place, in every view.
        for (const mode of ['wipe', 'stacked']) {
            await page.selectOption('#viewMode', mode);
            await page.focus('#frameSlider');
            await page.keyboard.down('Backslash');
            assert.deepEqual(await pageValue(page, () => [document.querySelector('.preview-stack').classList.contains('holding'),
                compareLayer.checkVisibility(), getComputedStyle(compareLayer).clipPath, wipeHandle.checkVisibility(),
                compareLayer.querySelector('.layer-label').textContent]), [true, true, 'none', false, 'Original'], mode);
            await page.keyboard.up('Backslash');
            assert.deepEqual(await pageValue(page, () => [document.querySelector('.preview-stack').classList.contains('holding'),
                compareLayer.checkVisibility()]), [false, mode === 'wipe'], mode);
        }
        // The choice stays for the next clip.
        await uploadAndPreview(page, clip('portrait.mp4'));
        assert.equal((await state()).mode, 'stacked');
        await context.close();
    });
});

describe('undo', () => {
    // What the sequence below changes, as the page shows it.
    const look = (page) => page.evaluate(() => ({
        shift: shift.value,
        shown: shiftVal.textContent,
        wave: waveType.value,
        regionKeyed: document.getElementById('key-region').classList.contains('animated'),
        noise: noiseType.value,
        caRed: caRed.value,
        format: formatSelect.value,
        buttons: [undoBtn.disabled, redoBtn.disabled],
    }));

    test('each drag, choice, key, preset and reset is one step; undone and redone by keys and buttons', async () => {
        const { context, page } = await env.open();
        await uploadAndPreview(page, clip('landscape.mp4'));
        const states = [await look(page)];
        assert.deepEqual(states[0].buttons, [true, true]);

        // One drag of the Max Shift slider, over many values: one step.
        const slider = await page.$eval('#shift', (s) => s.getBoundingClientRect().toJSON());
        const thumbAt = (value) => slider.left + 8 + (slider.width - 16) * (value - 1) / 9;
        await page.mouse.move(thumbAt(3), slider.top + slider.height / 2);
        await page.mouse.down();
        for (const value of [4, 5, 6, 7, 8]) await page.mouse.move(thumbAt(value), slider.top + slider.height / 2, { steps: 2 });
        await page.mouse.up();
        assert.equal(await pageValue(page, () => [shift.value, undoDepth].join()), '8,1');
        states.push(await look(page));
        await page.selectOption('#waveType', 'sine');
        states.push(await look(page));
        await page.click('#key-region');
        states.push(await look(page));
        // A preset is one step, whatever it sets.
        await page.setInputFiles('#presetInput', clip('look.json'));
        await page.waitForFunction(() => shift.value === '9');
        states.push(await look(page));
        await page.click('#resetBtn');
        states.push(await look(page));
        assert.equal(await pageValue(page, () => undoDepth), 5);
        assert.deepEqual(states.map((s) => [s.shift, s.wave, s.regionKeyed, s.noise, s.format]), [
            ['3', 'noise', false, 'none', 'mp4'],
            ['8', 'noise', false, 'none', 'mp4'],
            ['8', 'sine', false, 'none', 'mp4'],
            ['8', 'sine', true, 'none', 'mp4'],
            ['9', 'sine', true, 'static', 'gif'],
            ['3', 'noise', false, 'none', 'gif'],
        ]);

        // Back through every step, by Ctrl+Z and the button in turn, then forward.
        for (let i = states.length - 2; i >= 0; --i) {
            if (i % 2) await page.keyboard.press('Control+z');
            else await page.click('#undoBtn');
            const expected = { ...states[i], buttons: [i === 0, false] };
            assert.deepEqual(await look(page), expected, `undone to step ${i}`);
        }
        await page.keyboard.press('Control+z');
        assert.deepEqual(await look(page), { ...states[0], buttons: [true, false] }, 'nothing more to undo');
        for (let i = 1; i < states.length; ++i) {
            if (i % 2) await page.keyboard.press('Control+Shift+z');
            else await page.click('#redoBtn');
            assert.deepEqual(await look(page), { ...states[i], buttons: [false, i === states.length - 1] }, `redone to step ${i}`);
        }
        // Undo asks for the preview of the settings it brings back.
        const preview = page.waitForRequest((r) => new URL(r.url()).pathname === '/preview');
        await page.keyboard.press('Meta+z');
        assert.equal(new URL((await preview).url()).searchParams.get('shift'), '9');

        // A new change after an undo drops what could be redone.
        await page.selectOption('#waveType', 'square');
        assert.deepEqual(await pageValue(page, () => [redoDepth, redoBtn.disabled]), [0, true]);

        // A double-click puts a control back to its default, as one step.
        await page.evaluate(() => {
            caRed.value = '-4';
            caRed.dispatchEvent(new Event('input', { bubbles: true }));
            caRed.dispatchEvent(new Event('change', { bubbles: true }));
        });
        const depth = await pageValue(page, () => undoDepth);
        await page.dblclick('#caRed');
        assert.deepEqual(await pageValue(page, () => [caRed.value, caRedVal.textContent, undoDepth]), ['0', '0', depth + 1]);
        await page.dblclick('#waveType');
        assert.equal(await pageValue(page, () => waveType.value), 'noise');
        await page.click('#undoBtn');
        await page.click('#undoBtn');
        assert.deepEqual(await pageValue(page, () => [caRed.value, caRedVal.textContent, waveType.value]), ['-4', '-4', 'square']);
        await context.close();
    });
});

describe('keyboard', () => {
    test('from an empty page to a finished render by keyboard alone, every focus ring visible', async () => {
        const { context, page } = await env.open({ viewport: { width: 1280, height: 720 } });
        // The file chooser is taken over from the start (taking it over on
        // demand may come after the key).
        const choosers = [];
        page.on('filechooser', (chooser) => choosers.push(chooser));
        await page.evaluate(() => document.fonts.ready);
        // The focus, and whether it is drawn.
        const focus = () => page.evaluate(() => {
            const el = document.activeElement;
            const s = getComputedStyle(el);
            return { id: el.id, tag: el.tagName, ring: s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 1 };
        });
        await page.keyboard.press('Tab');
        assert.deepEqual(await focus(), { id: 'dropZone', tag: 'DIV', ring: true });
        await page.keyboard.press('Enter');
        await waitFor(() => choosers.length === 1, { what: 'the file chooser' });
        await choosers[0].setFiles(clip('landscape.mp4'));
        await page.waitForFunction(() => effectImg.style.display === 'block');
        assert.equal(await page.textContent('#frameTime'), '00:00.50 - frame 13 of 24');

        // The list of shortcuts, and Escape to close it.
        await page.keyboard.press('?');
        assert.equal(await pageValue(page, () => shortcutsHelp.open), true);
        await page.screenshot({ path: path.join(OUTPUT_DIR, 'editor-shortcuts.png') });
        await page.keyboard.press('Escape');
        assert.equal(await pageValue(page, () => shortcutsHelp.open), false);

        // Frames: End, Home, Right, Shift+Right, Left.
        const frames = [];
        for (const key of ['End', 'Home', 'ArrowRight', 'Shift+ArrowRight', 'ArrowLeft']) {
            await page.keyboard.press(key);
            frames.push(await pageValue(page, () => [frameSlider.value, frameNum.textContent, frameTime.textContent].join()));
        }
        assert.deepEqual(frames, [
            '23,23,00:00.95 - frame 24 of 24',
            '0,0,00:00.00 - frame 1 of 24',
            '1,1,00:00.04 - frame 2 of 24',
            '11,11,00:00.45 - frame 12 of 24',
            '10,10,00:00.41 - frame 11 of 24',
        ]);
        // The frame keys leave a menu alone.
        await page.focus('#noiseType');
        await page.keyboard.press('Home');
        assert.equal(await pageValue(page, () => frameSlider.value), '10');

        // Space plays and pauses (on a slider, where it has no meaning of its own).
        await page.focus('#shift');
        await page.keyboard.press('Space');
        assert.equal(await pageValue(page, () => isAnimating), true);
        await page.keyboard.press('Space');
        assert.equal(await pageValue(page, () => isAnimating), false);

        // Tab on to Process Video: every control on the way shows its ring.
        await page.focus('#dropZone');
        const visited = [];
        for (let i = 0; i < 120; ++i) {
            await page.keyboard.press('Tab');
            const f = await focus();
            visited.push(f);
            if (f.id === 'processBtn') break;
        }
        assert.equal(visited.at(-1).id, 'processBtn');
        assert.deepEqual(visited.filter((f) => !f.ring), [], 'every control on the way has a visible focus ring');
        assert.ok(visited.some((f) => f.id === 'viewMode') && visited.some((f) => f.id === 'frameSlider') &&
            visited.some((f) => f.id === 'key-shift'), visited.map((f) => f.id).join());
        await page.keyboard.press('Enter');
        await page.waitForFunction(() => downloadBtn.style.display === 'block', null, { timeout: 60000 });
        // On to the result.
        await page.focus('#refreshPreview');
        for (let i = 0; i < 10 && (await focus()).id !== 'downloadBtn'; ++i) await page.keyboard.press('Tab');
        assert.deepEqual(await focus(), { id: 'downloadBtn', tag: 'BUTTON', ring: true });
        const download = page.waitForEvent('download');
        await page.keyboard.press('Enter');
        assert.equal((await download).suggestedFilename(), 'landscape_boiled.mp4');
        await context.close();
    });
});

describe('live preview', () => {
    test('moving the frame slider while playing plays from there at once, no frame of the old place after it', async () => {
        const { context, page } = await env.open();
        await uploadAndPreview(page, clip('long.mp4'));
        await watchDrawing(page);
        await page.focus('#frameSlider');
        await page.evaluate(() => document.addEventListener('keydown', () => { window.pressedAt = performance.now(); }, true));
        await page.keyboard.press('Space');
        await waitFor(() => page.evaluate(() => window.liveShown.length >= 3), { what: 'frames played' });
        const streamsBefore = requestsTo(page, '/preview_stream').length;
        await page.keyboard.press('Home');
        await waitFor(() => page.evaluate(() => window.liveShown.some((s) => s.at > window.pressedAt)), { what: 'a frame after the move' });
        const after = await page.evaluate(() => window.liveShown.filter((s) => s.at > window.pressedAt));
        assert.equal(after[0].frame, 0, 'the first frame drawn is the slider\'s');
        assert.ok(after.every((s) => s.stream === after[0].stream), 'only the new stream draws');
        const streams = requestsTo(page, '/preview_stream').slice(streamsBefore);
        assert.equal(streams.length, 1);
        assert.equal(streams[0].url.searchParams.get('frame'), '0');
        await page.keyboard.press('Space');
        await context.close();
    });
});

describe('small things', () => {
    test('the symbols are drawn by the page; the service answers its icon', async () => {
        const { context, page } = await env.open();
        const glyph = () => page.evaluate(() => {
            const symbol = livePreviewBtn.querySelector('.glyph');
            const s = getComputedStyle(symbol);
            return [livePreviewBtn.textContent, symbol.className, s.fontSize, s.maskImage.startsWith('url("data:image/svg+xml')];
        });
        assert.deepEqual(await glyph(), ['\u25B6 Live Preview', 'glyph glyph-play', '0px', true]);
        await uploadAndPreview(page, clip('long.mp4'));
        await page.click('#livePreviewBtn');
        await page.waitForFunction(() => livePreviewBtn.textContent === '\u23F8 Pause');
        assert.deepEqual(await glyph(), ['\u23F8 Pause', 'glyph glyph-pause', '0px', true]);
        await page.click('#livePreviewBtn');
        // Icons of the tool buttons are SVG; the key marks are shapes, not characters.
        assert.deepEqual(await pageValue(page, () => ['undoBtn', 'redoBtn', 'zoomInBtn', 'zoomOutBtn'].map((id) =>
            [document.getElementById(id).textContent.trim(), document.getElementById(id).querySelector('svg') !== null])),
        [['', true], ['', true], ['', true], ['', true]]);
        await page.click('#key-shift');
        assert.equal(await pageValue(page, () => [...keyStrip.children].map((k) => k.textContent).join('|')), '');

        const icon = await fetch(new URL('/favicon.ico', env.service.url));
        assert.equal(icon.status, 200);
        assert.equal(icon.headers.get('content-type'), 'image/svg+xml');
        assert.equal(await icon.text(), fs.readFileSync(ICON, 'utf8'));
        assert.equal(await pageValue(page, () => document.querySelector('link[rel=icon]').href), new URL('/favicon.ico', env.service.url).href);
        assert.deepEqual(page.consoleErrors, []);
        await context.close();
    });

    test('frame time and time left', async () => {
        const { context, page } = await env.open();
        const texts = await page.evaluate(async () => {
            const { frameTimeText } = await import('/js/preview.js');
            const { timeLeftText } = await import('/js/render.js');
            return {
                frames: [[36, 300, 30], [0, 1, 24], [3723, 5000, 25], [100, 200, 0], [1001, 2000, 30000 / 1001]]
                    .map(([f, n, r]) => frameTimeText(f, n, r)),
                left: [[50, { progress: 10, time: 0 }, 4000], [11, { progress: 10, time: 0 }, 500],
                    [10, { progress: 10, time: 0 }, 5000], [20, { progress: 10, time: 0 }, 15000], [100, { progress: 10, time: 0 }, 5000],
                    [30, null, 5000]].map(([p, since, now]) => timeLeftText(p, since, now)),
            };
        });
        assert.deepEqual(texts, {
            frames: ['00:01.20 - frame 37 of 300', '00:00.00 - frame 1 of 1', '02:28.92 - frame 3724 of 5000',
                '00:04.16 - frame 101 of 200', '00:33.40 - frame 1002 of 2000'],
            left: ['about 5 s left', '', '', 'about 2 min left', '', ''],
        });
        await context.close();
    });
});
