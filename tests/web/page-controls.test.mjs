// Cancel, the output format and presets, in Chromium against the real
// service: a render held by a stand-in encoder that takes no frames (so that
// it runs until it is cancelled), renders of every format with the real
// encoder, and preset files saved, changed, loaded, dropped and malformed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import {
    OUTPUT_DIR, newContext, openPage, pageTests, requestsTo, sleep, uploadAndPreview, waitFor,
} from './support.mjs';

const WIRE_ORDER = ['shift', 'region', 'random', 'hold', 'variations', 'edge_weight', 'edge_sens', 'chunkiness',
    'wave_type', 'ca_red', 'ca_green', 'ca_blue', 'ca_blur', 'noise_type', 'noise_intensity', 'noise_size',
    'noise_speed', 'noise_random', 'relative_sizes', 'boil_rate', 'seed', 'loop_frames'];

// A look with every control away from its default, and another one. The
// switch is true or false, the other settings their controls' text.
const LOOK = {
    shift: '7', region: '20', random: '0.3', hold: '5', variations: '6', edge_weight: '0.2', edge_sens: '0.4',
    chunkiness: '0.9', wave_type: 'saw', ca_red: '-4', ca_green: '3', ca_blue: '-1', ca_blur: '2',
    noise_type: 'perlin_medium', noise_intensity: '0.12', noise_size: '2.5', noise_speed: '2.75', noise_random: '0.6',
    relative_sizes: true, boil_rate: '12', seed: '7', loop_frames: '24', format: 'webm',
};
const OTHER = {
    shift: '2', region: '9', random: '1', hold: '1', variations: '2', edge_weight: '1', edge_sens: '1',
    chunkiness: '0', wave_type: 'square', ca_red: '10', ca_green: '-10', ca_blue: '5', ca_blur: '0',
    noise_type: 'static', noise_intensity: '0.5', noise_size: '0.5', noise_speed: '0.25', noise_random: '0.1',
    relative_sizes: false, boil_rate: '0', seed: '9999', loop_frames: '0', format: 'gif',
};

const STAND_IN = 'held-ffmpeg';
const env = pageTests({
    prefix: 'qm-page-controls-',
    services: {
        service: {},                                                          // with the real encoder
        heldService: (env) => ({ args: ['--ffmpeg', env.file(STAND_IN)] }),  // with an encoder that takes no frames
    },
    // Long: large enough that its frames overfill the encoder's pipe (1 MiB)
    // even at 4:2:0, so that a held render stands at a frame.
    clips: {
        'long.mp4': { width: 192, height: 144, frames: 120 },
        'Short Take.mp4': { width: 96, height: 64, frames: 12 },
    },
    prepare: (env) => {
        fs.writeFileSync(env.file(STAND_IN), `#!/bin/sh\necho $$ >> '${encoderPids()}'\nexec sleep 600\n`,
            { mode: 0o755 });
        fs.mkdirSync(OUTPUT_DIR, { recursive: true });
    },
});
const file = env.file;
// Where the stand-in encoder writes its process ids.
const encoderPids = () => file('encoders.txt');

const pageValue = (page, expression, arg) => page.evaluate(expression, arg);

// Every control's value (the switch's state), display and the format, by request name.
function controlState(page) {
    return page.evaluate(() => {
        const state = {};
        for (const [wire, id, format, kind] of PARAM_CONTROLS) {
            const control = document.getElementById(id);
            state[wire] = kind === 'boolean' ? control.checked : control.value;
            if (format !== null) state[wire + ' shown'] = document.getElementById(id + 'Val').textContent;
        }
        state.format = formatSelect.value;
        return state;
    });
}

// Sets controls by request name as the user would, one input or change event each.
async function setControls(page, values) {
    await page.evaluate((values) => {
        const ids = Object.fromEntries(PARAM_CONTROLS.map(([wire, id]) => [wire, id]));
        ids.format = 'formatSelect';
        for (const [wire, value] of Object.entries(values)) {
            const control = document.getElementById(ids[wire]);
            if (control.type === 'checkbox') control.checked = value;
            else control.value = value;
            const input = control.tagName === 'INPUT' && control.type === 'range';
            control.dispatchEvent(new Event(input ? 'input' : 'change', { bubbles: true }));
        }
    }, values);
}

function valuesOf(state) {
    return Object.fromEntries(Object.entries(state).filter(([key]) => !key.endsWith(' shown')));
}

function renderState(page) {
    return page.evaluate(() => ({
        text: progressText.textContent,
        fill: progressFill.style.width,
        cancel: cancelBtn.checkVisibility(),
        process: processBtn.disabled,
        download: downloadBtn.checkVisibility(),
    }));
}

function alive(pid) {
    try {
        process.kill(pid, 0);
        return true;
    } catch {
        return false;
    }
}

const encoders = () => (fs.existsSync(encoderPids()) ?
    fs.readFileSync(encoderPids(), 'utf8').trim().split('\n').map(Number) : []);

// Starts a render on the page and waits until it stands at a frame.
async function startHeldRender(page) {
    await page.click('#processBtn');
    await page.waitForFunction(() => /^Frame \d+\/120$/.test(progressText.textContent) &&
        cancelBtn.checkVisibility(), null, { timeout: 60000 });
    return page.evaluate(() => jobId);
}

describe('cancel', () => {
    test('Cancel beside the progress stops the render where it stood; Process Video comes back', async () => {
        const { context, page } = await env.open({}, env.heldService);
        assert.equal(await pageValue(page, () => cancelBtn.checkVisibility()), false, 'hidden at load');
        await uploadAndPreview(page, file('long.mp4'));
        const jobId = await startHeldRender(page);
        const running = await renderState(page);
        assert.deepEqual([running.cancel, running.process, running.download], [true, true, false]);
        // The progress area is in view, scrolled there when the render started if need be.
        assert.ok(await pageValue(page, () => progressContainer.getBoundingClientRect().bottom <= innerHeight));
        await page.mouse.move(700, 900);
        await page.screenshot({ path: path.join(OUTPUT_DIR, 'page-render-running.png'), animations: 'disabled' });

        // The press retires polling at once: the bar stays as it stands now.
        const standing = await page.evaluate(() => {
            const width = progressFill.style.width;
            cancelBtn.click();
            return width;
        });
        const pollsAtPress = requestsTo(page, `/status/${jobId}`).length;
        await page.waitForFunction(() => !processBtn.disabled, null, { timeout: 30000 });
        assert.deepEqual(await renderState(page),
            { text: 'Cancelled', fill: standing, cancel: false, process: false, download: false });
        await page.screenshot({ path: path.join(OUTPUT_DIR, 'page-render-cancelled.png'), animations: 'disabled' });

        const posts = requestsTo(page, `/cancel/${jobId}`);
        assert.equal(posts.length, 1);
        assert.equal(posts[0].request.method(), 'POST');
        const record = await (await fetch(`${env.heldService.origin}/status/${jobId}`)).json();
        assert.deepEqual([record.status, record.message], ['cancelled', 'Cancelled']);
        assert.equal((await fetch(`${env.heldService.origin}/download/${jobId}`)).status, 400, 'no result to offer');
        // The frames' encoder, and the audio's beside it where the format carries sound.
        assert.ok(encoders().length >= 1 && encoders().every((pid) => !alive(pid)), 'the encoders have been ended');
        await sleep(1200);
        assert.ok(requestsTo(page, `/status/${jobId}`).length <= pollsAtPress + 1, 'polling has ended');
        assert.deepEqual(page.dialogs, []);

        // A render cancelled elsewhere is shown the same way when a poll meets its record.
        const second = await startHeldRender(page);
        const reply = await fetch(`${env.heldService.origin}/cancel/${second}`, { method: 'POST' });
        const cancelled = await reply.json();
        assert.equal(reply.status, 200);
        await page.waitForFunction(() => !processBtn.disabled, null, { timeout: 30000 });
        assert.deepEqual(await renderState(page),
            { text: 'Cancelled', fill: `${cancelled.progress}%`, cancel: false, process: false, download: false });
        assert.equal(requestsTo(page, `/cancel/${second}`).length, 0);
        await context.close();
    });

    test('a render that ends before the cancel arrives is shown as it ended; unknown jobs are reported', async () => {
        const { context, page } = await env.open();
        await uploadAndPreview(page, file('Short Take.mp4'));
        // The cancel is held until the render has completed: the service answers 409.
        const held = [];
        await page.route(/\/cancel\//, (route) => held.push(route));
        await page.click('#processBtn');
        await page.waitForFunction(() => cancelBtn.checkVisibility());
        const jobId = await pageValue(page, () => jobId);
        await page.click('#cancelBtn');
        await waitFor(() => held.length === 1, { what: 'the cancel request' });
        assert.equal(await pageValue(page, () => cancelBtn.disabled), true, 'one press, one request');
        await waitFor(async () => (await (await fetch(`${env.service.origin}/status/${jobId}`)).json()).status === 'complete',
            { timeout: 120000, what: 'the render to complete' });
        const answer = page.waitForResponse((r) => r.url().includes('/cancel/'));
        await held[0].continue();
        assert.equal((await answer).status(), 409);
        await page.waitForFunction(() => downloadBtn.checkVisibility(), null, { timeout: 30000 });
        assert.deepEqual(await renderState(page),
            { text: 'Complete!', fill: '100%', cancel: false, process: false, download: true });
        await page.unroute(/\/cancel\//);

        // A job the service does not know.
        await page.click('#processBtn');
        await page.waitForFunction(() => cancelBtn.checkVisibility());
        await page.evaluate(() => { jobId = 'no-such-job'; cancelBtn.click(); });
        await page.waitForFunction(() => !processBtn.disabled);
        assert.deepEqual(await pageValue(page, () => [progressText.textContent, cancelBtn.checkVisibility()]),
            ['Error: Job not found', false]);
        await context.close();
    });
});

describe('output format', () => {
    test('each format is sent as format and downloaded under its own name', async () => {
        const { context, page } = await env.open();
        await uploadAndPreview(page, file('Short Take.mp4'));
        const CASES = [
            ['mp4', 'Short-Take_boiled.mp4'],
            ['gif', 'Short-Take_boiled.gif'],
            ['webm', 'Short-Take_boiled.webm'],
            ['mov', 'Short-Take_boiled.mov'],
        ];
        for (const [format, name] of CASES) {
            await page.selectOption('#formatSelect', format);
            const posted = requestsTo(page, '/process').length;
            await page.click('#processBtn');
            await page.waitForFunction(() => downloadBtn.checkVisibility(), null, { timeout: 120000 });
            assert.ok(await pageValue(page, () => downloadBtn.getBoundingClientRect().bottom <= innerHeight),
                'the result is offered in view');
            const body = JSON.parse(requestsTo(page, '/process')[posted].request.postData());
            // A GIF of this 24 fps clip starts at 15 fps; the others at the clip's rate.
            const exported = format === 'gif' ? ['format', 'fps'] : ['format'];
            assert.deepEqual(Object.keys(body), ['upload_id', ...WIRE_ORDER, ...exported], format);
            assert.equal(body.format, format);
            if (format === 'gif') assert.equal(body.fps, 15);

            const jobId = await pageValue(page, () => jobId);
            const [download] = await Promise.all([page.waitForEvent('download'), page.click('#downloadBtn')]);
            assert.equal(download.suggestedFilename(), name);
            const output = path.join(env.service.outputs, `${jobId}_lineboil.${format}`);
            assert.deepEqual(fs.readFileSync(await download.path()), fs.readFileSync(output), format);
            await waitFor(() => pageValue(page, () => !downloadBtn.disabled), { what: 'the button back' });
        }
        await context.close();
    });
});

describe('presets', () => {
    // A page whose timers only run on page.clock.runFor(), with a clip loaded.
    async function drivenPage() {
        const context = await newContext(env.browser);
        await context.clock.install();
        const page = await openPage(context, env.service);
        await uploadAndPreview(page, file('Short Take.mp4'));
        const now = await page.evaluate(() => Date.now());
        await page.clock.pauseAt(now + 1000);
        return { context, page };
    }

    // Runs the clock past every delayed preview and waits for their requests.
    async function settle(page) {
        await page.clock.runFor(1000);
        await sleep(300);
    }

    test('Save Preset writes every setting and the format; Load Preset gives them back with one preview', async () => {
        const { context, page } = await drivenPage();
        await setControls(page, LOOK);
        await settle(page);
        const saved = await controlState(page);
        assert.deepEqual(valuesOf(saved), Object.fromEntries(Object.keys(saved).filter((k) => !k.endsWith(' shown'))
            .map((k) => [k, LOOK[k]])));

        const previews = requestsTo(page, '/preview').length;
        const [download] = await Promise.all([page.waitForEvent('download'), page.click('#savePresetBtn')]);
        assert.equal(download.suggestedFilename(), 'quivermark-preset.json');
        const presetFile = file('saved-preset.json');
        await download.saveAs(presetFile);
        const text = fs.readFileSync(presetFile, 'utf8');
        const preset = JSON.parse(text);
        // The members and value types of the /process body, then the format.
        assert.deepEqual(Object.keys(preset), [...WIRE_ORDER, 'format']);
        assert.deepEqual(preset, Object.fromEntries([...WIRE_ORDER, 'format'].map((k) => [k, LOOK[k]])));
        assert.ok(Object.entries(preset).every(([k, v]) => typeof v === (k === 'relative_sizes' ? 'boolean' : 'string')));
        await settle(page);
        assert.equal(requestsTo(page, '/preview').length, previews, 'saving asks for no preview');

        await setControls(page, OTHER);
        await settle(page);
        assert.deepEqual(valuesOf(await controlState(page)), OTHER);

        // Load Preset opens a file picker.
        const before = requestsTo(page, '/preview').length;
        const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#loadPresetBtn')]);
        assert.equal(chooser.isMultiple(), false);
        await chooser.setFiles(presetFile);
        await waitFor(async () => (await controlState(page)).shift === LOOK.shift, { what: 'the preset to load' });
        assert.deepEqual(await controlState(page), saved, 'every control and display as saved');
        await page.clock.runFor(199);
        await sleep(200);
        assert.equal(requestsTo(page, '/preview').length, before, 'the preview is delayed as for any change');
        await settle(page);
        const sent = requestsTo(page, '/preview').slice(before);
        assert.equal(sent.length, 1, 'exactly one preview');
        for (const wire of WIRE_ORDER) {
            assert.equal(sent[0].url.searchParams.get(wire), wire === 'relative_sizes' ? '1' : LOOK[wire], wire);
        }
        assert.deepEqual(await pageValue(page, () => [previewNotice.hidden, presetNotice.hidden]), [true, true]);
        await context.close();
    });

    test('a preset dropped on either settings column loads; other files dropped there do nothing', async () => {
        const { context, page } = await drivenPage();
        const drop = (selector, name, content, type) => page.evaluate(([selector, name, content, type]) => {
            const transfer = new DataTransfer();
            transfer.items.add(new File([content], name, { type }));
            const target = document.querySelector(selector);
            target.dispatchEvent(new DragEvent('dragover', { dataTransfer: transfer, bubbles: true, cancelable: true }));
            return target.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
        }, [selector, name, content, type]);
        const CASES = [
            ['.controls-panel-right .params', 'right.json', '3', 'application/json'],
            ['.controls-panel .params', 'left.JSON', '4', ''],
            ['.controls-panel-right #processBtn', 'button.json', '5', ''],
            ['#dropZone', 'zone.json', '6', ''],
        ];
        for (const [selector, name, shift, type] of CASES) {
            const uploads = requestsTo(page, '/upload').length;
            const previews = requestsTo(page, '/preview').length;
            assert.equal(await drop(selector, name, JSON.stringify({ shift, format: 'mov' }), type), false,
                'the browser does not open the file');
            await waitFor(async () => (await controlState(page)).shift === shift, { what: `${name} to load` });
            assert.equal(await pageValue(page, () => [shiftVal.textContent, formatSelect.value].join()), `${shift},mov`);
            await settle(page);
            assert.equal(requestsTo(page, '/preview').length, previews + 1, name);
            assert.equal(requestsTo(page, '/upload').length, uploads, 'a preset is not uploaded');
        }
        const state = await controlState(page);
        await drop('.controls-panel-right', 'clip.mp4', 'not a preset', 'video/mp4');
        await settle(page);
        assert.deepEqual(await controlState(page), state);
        assert.equal(await pageValue(page, () => fileName.textContent), 'Short Take.mp4');
        await context.close();
    });

    test('malformed presets: not JSON or not an object changes nothing; wrong types are skipped; ranges are clamped', async () => {
        const { context, page } = await drivenPage();
        await setControls(page, OTHER);
        await settle(page);
        const start = await controlState(page);
        const load = async (name, text) => {
            const before = requestsTo(page, '/preview').length;
            await page.setInputFiles('#presetInput', { name, mimeType: 'application/json', buffer: Buffer.from(text) });
            return before;
        };

        // Files that are no preset: a message, no change, no preview.
        const REFUSED = [
            ['notes.json', 'shift = 4', 'Not a preset: notes.json is not JSON.'],
            ['empty.json', '', 'Not a preset: empty.json is not JSON.'],
            ['list.json', '[{"shift": "4"}]', 'Not a preset: list.json does not hold a JSON object.'],
            ['null.json', 'null', 'Not a preset: null.json does not hold a JSON object.'],
            ['text.json', '"shift"', 'Not a preset: text.json does not hold a JSON object.'],
        ];
        for (const [name, text, message] of REFUSED) {
            const before = await load(name, text);
            await waitFor(() => pageValue(page, (m) => presetNotice.textContent === m && !presetNotice.hidden, message),
                { what: message });
            assert.ok(await pageValue(page, () => presetNotice.getBoundingClientRect().bottom <= innerHeight), 'in view');
            await settle(page);
            assert.deepEqual(await controlState(page), start, name);
            assert.equal(requestsTo(page, '/preview').length, before, name);
        }
        await page.screenshot({ path: path.join(OUTPUT_DIR, 'page-preset-refused.png'), animations: 'disabled' });

        // Wrong types leave their controls; right ones load, numbers as well as
        // number texts; unknown members are ignored.
        const mixed = {
            shift: true, region: null, random: [0.5], hold: {}, variations: 'many', edge_weight: '', edge_sens: '0.4.1',
            chunkiness: 0.3, ca_red: -4, ca_green: ' 6 ', ca_blue: '-2e0', ca_blur: 3,
            wave_type: 3, noise_type: 'fizz', noise_intensity: '0.25', noise_size: '.5', noise_speed: 1.5,
            noise_random: '0.7', relative_sizes: 'yes', format: 4, upload_id: 'x', colour: 'blue',
        };
        let before = await load('mixed.json', JSON.stringify(mixed));
        await waitFor(async () => (await controlState(page)).chunkiness === '0.3', { what: 'the mixed preset' });
        await settle(page);
        assert.equal(await pageValue(page, () => presetNotice.hidden), true, 'the earlier message is gone');
        assert.deepEqual(await controlState(page), {
            ...start,
            chunkiness: '0.3', 'chunkiness shown': '0.3',
            ca_red: '-4', 'ca_red shown': '-4',
            ca_green: '6', 'ca_green shown': '6',
            ca_blue: '-2', 'ca_blue shown': '-2',
            ca_blur: '3', 'ca_blur shown': '3',
            noise_intensity: '0.25', 'noise_intensity shown': '0.25',
            noise_size: '0.5', 'noise_size shown': '0.5',
            noise_speed: '1.5', 'noise_speed shown': '1.5',
            noise_random: '0.7', 'noise_random shown': '0.7',
        });
        assert.equal(requestsTo(page, '/preview').length, before + 1);

        // Values beyond a slider's range take its nearest end; values between
        // steps the slider's nearest step. The switch takes the query form too.
        const outside = {
            shift: 50, region: '-3', random: '1.7', hold: '0', variations: 99, edge_weight: -1, edge_sens: '0',
            chunkiness: '2', ca_red: '-11', ca_green: 10.5, ca_blue: '1e3', ca_blur: -0.5, noise_intensity: 0.9,
            noise_size: '0.1', noise_speed: 0.01, noise_random: '5', relative_sizes: '1', hold_extra: 1,
        };
        before = await load('outside.json', JSON.stringify(outside));
        await waitFor(async () => (await controlState(page)).shift === '10', { what: 'the clamped preset' });
        await settle(page);
        const clamped = await controlState(page);
        assert.deepEqual(Object.fromEntries(Object.keys(outside).filter((k) => k in clamped)
            .map((k) => [k, [clamped[k], clamped[k + ' shown']]])), {
            shift: ['10', '10'], region: ['2', '2'], random: ['1', '1.0'], hold: ['1', '1'], variations: ['8', '8'],
            edge_weight: ['0', '0.0'], edge_sens: ['0.1', '0.1'], chunkiness: ['1', '1.0'], ca_red: ['-10', '-10'],
            ca_green: ['10', '10'], ca_blue: ['10', '10'], ca_blur: ['0', '0'], noise_intensity: ['0.5', '0.50'],
            noise_size: ['0.5', '0.5'], noise_speed: ['0.25', '0.3'], noise_random: ['1', '1.0'],
            relative_sizes: [true, undefined],
        });
        assert.equal(requestsTo(page, '/preview').length, before + 1);
        assert.deepEqual(page.dialogs, []);
        await context.close();
    });
});
