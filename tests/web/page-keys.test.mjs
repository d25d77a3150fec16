// Settings that change over the clip, in Chromium against the real service:
// keys made with the key toggles, the sliders and labels at frames between
// keys, the preview requests (each keyed setting as its value at the frame)
// and the service's picture from the keys themselves, eases, the key strip,
// K, [ and ], presets with keys, and the live preview and the render, which
// carry the keys.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import {
    OUTPUT_DIR, imageBox, newContext, openPage, pageTests, requestsTo, uploadAndPreview, waitFor, watchDrawing,
} from './support.mjs';

const env = pageTests({
    prefix: 'qm-page-keys-',
    clips: { 'clip.mp4': { width: 96, height: 64, frames: 25 } },
    prepare: () => fs.mkdirSync(OUTPUT_DIR, { recursive: true }),
});
const file = env.file;

const pageValue = (page, expression, arg) => page.evaluate(expression, arg);

// A page with the clip loaded whose timers only run on page.clock.runFor().
async function drivenPage() {
    const context = await newContext(env.browser);
    await context.clock.install();
    const page = await openPage(context, env.service);
    await uploadAndPreview(page, file('clip.mp4'));
    for (let attempt = 0; ; ++attempt) {
        const now = await page.evaluate(() => Date.now());
        try {
            await page.clock.pauseAt(now + 1000);
            break;
        } catch (err) {
            if (attempt === 3) throw err;
        }
    }
    return { context, page };
}

// Moves a control as the user would: one input (sliders) or change event.
async function setControl(page, id, value) {
    await page.evaluate(([id, value]) => {
        const control = document.getElementById(id);
        control.value = value;
        control.dispatchEvent(new Event(control.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));
    }, [id, value]);
}

const toFrame = (page, frame) => setControl(page, 'frameSlider', String(frame));

// The one /preview that the page sends once the delayed update following
// `action` comes due (after `ready` holds, for actions that end later).
async function previewAfter(page, action, ready = null) {
    const before = requestsTo(page, '/preview').length;
    await action();
    if (ready) await waitFor(ready, { what: 'the action to take effect' });
    await page.clock.runFor(250);
    await waitFor(() => requestsTo(page, '/preview').length > before, { what: 'the delayed preview' });
    const sent = requestsTo(page, '/preview').slice(before);
    assert.equal(sent.length, 1, 'one preview');
    return sent[0];
}

// What the keys look like on the page: the toggles that are on, the strip's
// marks (setting@frame, * for the selected setting's), the ease menu and the
// caption under the strip.
function keysShown(page) {
    return page.evaluate(() => ({
        frame: frameSlider.value,
        pressed: [...document.querySelectorAll('.key-toggle')]
            .filter((t) => t.getAttribute('aria-pressed') === 'true').map((t) => t.id),
        strip: [...keyStrip.querySelectorAll('.key')]
            .map((k) => `${k.dataset.setting}@${k.dataset.frame}${k.classList.contains('selected') ? '*' : ''}`)
            .sort(),
        ease: keyEase.disabled ? null : keyEase.value,
        caption: keyCaption.textContent,
    }));
}

// A slider's value, and its label, by control id.
function shown(page, ids) {
    return page.evaluate((ids) => Object.fromEntries(ids.map((id) => {
        const control = document.getElementById(id);
        const label = document.getElementById(id + 'Val');
        return [id, label ? [control.value, label.textContent] : control.value];
    })), ids);
}

const smoothstep = (t) => t * t * (3 - 2 * t);

describe('keys', () => {
    test('keys made with the toggle at two frames give the values between them, on the page, in the preview request and in the service', async () => {
        const { context, page } = await drivenPage();
        assert.deepEqual(await keysShown(page),
            { frame: '12', pressed: [], strip: [], ease: null, caption: '' });

        // Max Shift: 2 at frame 0 (the toggle takes the slider's value), 8 at
        // frame 24 (the toggle keeps the held 2, the slider then moves the key).
        await toFrame(page, 0);
        await setControl(page, 'shift', '2');
        await page.click('#key-shift');
        assert.deepEqual(await keysShown(page),
            { frame: '0', pressed: ['key-shift'], strip: ['shift@0*'], ease: 'linear', caption: 'Max Shift: 1 key' });
        await toFrame(page, 24);
        assert.deepEqual(await shown(page, ['shift']), { shift: ['2', '2'] }, 'the one key holds');
        assert.deepEqual((await keysShown(page)).pressed, []);
        await page.click('#key-shift');
        await setControl(page, 'shift', '8');
        assert.deepEqual(await keysShown(page), { frame: '24', pressed: ['key-shift'],
            strip: ['shift@0*', 'shift@24*'], ease: 'linear', caption: 'Max Shift: 2 keys' });

        // Randomness from 0.2 to 0.8, eased in and out from frame 0.
        await setControl(page, 'random', '0.8');
        await page.click('#key-random');
        await toFrame(page, 0);
        await setControl(page, 'random', '0.2');
        assert.deepEqual((await keysShown(page)).pressed, ['key-shift', 'key-random'],
            'moving a keyed slider at a frame adds the key there');
        await page.selectOption('#keyEase', 'smooth');
        // R Offset from -4 at frame 0 to -1 at frame 2; the noise from fine
        // grain to TV static at frame 24, a style, so it holds.
        await setControl(page, 'caRed', '-4');
        await page.click('#key-caRed');
        await toFrame(page, 2);
        await page.click('#key-caRed');
        await setControl(page, 'caRed', '-1');
        await toFrame(page, 0);
        await setControl(page, 'noiseType', 'grain_fine');
        await page.click('#key-noiseType');
        assert.deepEqual(await keysShown(page), { frame: '0',
            pressed: ['key-shift', 'key-random', 'key-caRed', 'key-noiseType'],
            strip: ['ca_red@0', 'ca_red@2', 'noise_type@0*', 'random@0', 'random@24', 'shift@0', 'shift@24'],
            ease: null, caption: 'Noise Type: 1 key' }, 'the ease of a style is not offered');
        await toFrame(page, 24);
        await setControl(page, 'noiseType', 'static');
        await setControl(page, 'noiseIntensity', '0.3');

        // Frame 1: R Offset -2.5 rounds away from zero.
        let sent = await previewAfter(page, () => toFrame(page, 1));
        assert.equal(sent.url.searchParams.get('ca_red'), '-3');
        assert.deepEqual(await shown(page, ['caRed']), { caRed: ['-3', '-3'] });

        // Frame 7: each keyed setting at its value there, on the page and in the request.
        sent = await previewAfter(page, () => toFrame(page, 7));
        const random = 0.2 + 0.6 * smoothstep(7 / 24);
        const params = Object.fromEntries(sent.url.searchParams);
        assert.ok(Math.abs(Number(params.random) - random) < 1e-12, `random ${params.random}, not ${random}`);
        assert.deepEqual({ ...params, random: 'eased' }, {
            upload_id: await pageValue(page, () => uploadId), frame: '7',
            shift: '4', region: '6', random: 'eased', hold: '2', variations: '4', edge_weight: '0.6', edge_sens: '0.7',
            chunkiness: '0.7', wave_type: 'noise', ca_red: '-1', ca_green: '0', ca_blue: '0', ca_blur: '0',
            noise_type: 'grain_fine', noise_intensity: '0.3', noise_size: '1', noise_speed: '1', noise_random: '1',
            relative_sizes: '0', boil_rate: '0', seed: '42', loop_frames: '0',
            ...await imageBox(page, 96, 64).then(([w, h]) =>
                ({ max_width: String(w), max_height: String(h) })),
        });
        assert.deepEqual(await shown(page, ['shift', 'random', 'caRed', 'noiseType']), {
            shift: ['4', '4'], random: ['0.3', '0.3'], caRed: ['-1', '-1'], noiseType: 'grain_fine',
        });
        assert.deepEqual((await keysShown(page)).pressed, [], 'no key at frame 7');

        // The service, given the keys themselves, makes the same picture.
        const reply = await (await sent.request.response()).json();
        const keyed = new URLSearchParams(sent.url.searchParams);
        keyed.set('shift', JSON.stringify([{ frame: 0, value: 2, ease: 'linear' }, { frame: 24, value: 8, ease: 'linear' }]));
        keyed.set('random', JSON.stringify([{ frame: 0, value: 0.2, ease: 'smooth' }, { frame: 24, value: 0.8, ease: 'linear' }]));
        keyed.set('ca_red', '[{"frame":0,"value":-4,"ease":"linear"},{"frame":2,"value":-1,"ease":"linear"}]');
        keyed.set('noise_type', '[{"frame":0,"value":"grain_fine","ease":"hold"},{"frame":24,"value":"static","ease":"hold"}]');
        const fromKeys = await (await fetch(`${env.service.origin}/preview?${keyed}`)).json();
        assert.equal(typeof reply.effect, 'string');
        assert.equal(fromKeys.effect, reply.effect, 'the same picture from the keys');

        // The style holds until its next key, then switches.
        sent = await previewAfter(page, () => toFrame(page, 23));
        assert.equal(sent.url.searchParams.get('noise_type'), 'grain_fine');
        sent = await previewAfter(page, () => toFrame(page, 24));
        assert.deepEqual([sent.url.searchParams.get('noise_type'), sent.url.searchParams.get('shift')], ['static', '8']);
        await page.screenshot({ path: path.join(OUTPUT_DIR, 'page-keys.png') });

        // Removing a key: the setting follows the keys that are left; the last one gone, it is one value again.
        await toFrame(page, 0);
        await page.click('#key-shift');
        sent = await previewAfter(page, () => toFrame(page, 7));
        assert.equal(sent.url.searchParams.get('shift'), '8');
        await toFrame(page, 24);
        await page.click('#key-shift');
        assert.deepEqual(await keysShown(page), { frame: '24', pressed: ['key-random', 'key-noiseType'],
            strip: ['ca_red@0', 'ca_red@2', 'noise_type@0', 'noise_type@24', 'random@0', 'random@24'], ease: null,
            caption: 'Max Shift: no keys' });
        assert.equal(await pageValue(page, () => document.getElementById('key-shift').classList.contains('animated')), false);
        sent = await previewAfter(page, () => toFrame(page, 3));
        assert.equal(sent.url.searchParams.get('shift'), '8');
        assert.deepEqual(page.dialogs, []);
        await context.close();
    });

    test('eases between two keys: linear, smooth, hold', async () => {
        const { context, page } = await drivenPage();
        await toFrame(page, 4);
        await setControl(page, 'noiseIntensity', '0.1');
        await page.click('#key-noiseIntensity');
        await toFrame(page, 20);
        await page.click('#key-noiseIntensity');
        await setControl(page, 'noiseIntensity', '0.5');
        // Frame 8 is a quarter of the way.
        for (const [ease, expected, label] of [['smooth', 0.1 + 0.4 * smoothstep(0.25), '0.16'],
            ['hold', 0.1, '0.10'], ['linear', 0.2, '0.20']]) {
            await toFrame(page, 4);
            assert.equal((await keysShown(page)).ease, ease === 'smooth' ? 'linear' : ease === 'hold' ? 'smooth' : 'hold');
            await page.selectOption('#keyEase', ease);
            const sent = await previewAfter(page, () => toFrame(page, 8));
            const value = Number(sent.url.searchParams.get('noise_intensity'));
            assert.ok(Math.abs(value - expected) < 1e-12, `${ease}: ${value}, not ${expected}`);
            assert.equal(await pageValue(page, () => noiseIntensityVal.textContent), label, ease);
            assert.equal((await keysShown(page)).ease, null, 'no key at frame 8');
        }
        await context.close();
    });

    test('the key strip takes the frame slider to a key; K toggles the focused setting\'s key; [ and ] go to the previous and next key', async () => {
        const { context, page } = await drivenPage();
        // K with the focus on a slider or on its toggle.
        await toFrame(page, 3);
        await page.focus('#shift');
        await page.keyboard.press('k');
        await toFrame(page, 20);
        await page.focus('#key-shift');
        await page.keyboard.press('K');
        await toFrame(page, 10);
        await page.click('#key-noiseIntensity');
        assert.deepEqual(await keysShown(page), { frame: '10', pressed: ['key-noiseIntensity'],
            strip: ['noise_intensity@10*', 'shift@20', 'shift@3'], ease: 'linear', caption: 'Intensity: 1 key' });
        assert.deepEqual(await pageValue(page, () => [...keyStrip.children].map((k) => k.className)),
            ['key', 'key', 'key selected current'], 'the selected setting\'s keys in front');

        // A mark: the frame slider goes to its frame and its setting is selected.
        await page.locator('body').click({ position: { x: 5, y: 5 } });
        const sent = await previewAfter(page, () => page.click('#keyStrip .key[data-setting="shift"][data-frame="20"]'));
        assert.equal(sent.url.searchParams.get('frame'), '20');
        assert.deepEqual(await keysShown(page), { frame: '20', pressed: ['key-shift'],
            strip: ['noise_intensity@10', 'shift@20*', 'shift@3*'], ease: 'linear', caption: 'Max Shift: 2 keys' });
        assert.equal(await pageValue(page, () => frameNum.textContent), '20');
        // The mark sits under the frame slider's thumb at that frame.
        const [mark, slider] = await pageValue(page, () => [keyStrip.querySelector('.key.current'), frameSlider]
            .map((el) => el.getBoundingClientRect().toJSON()));
        const thumb = slider.left + 8 + (slider.width - 16) * 20 / 24;
        assert.ok(Math.abs(mark.left + mark.width / 2 - thumb) < 2, `mark at ${mark.left + mark.width / 2}, thumb at ${thumb}`);

        // [ and ]: the selected setting's keys.
        const press = async (key) => { await page.keyboard.press(key); return pageValue(page, () => frameSlider.value); };
        assert.deepEqual([await press('['), await press('['), await press(']'), await press(']')], ['3', '3', '20', '20']);
        // K acts on the selected setting when no setting has the focus.
        await toFrame(page, 12);
        await page.keyboard.press('k');
        assert.deepEqual((await keysShown(page)).strip, ['noise_intensity@10', 'shift@12*', 'shift@20*', 'shift@3*']);
        await page.keyboard.press('k');
        // A selected setting without keys: [ and ] go through every setting's keys.
        await page.click('#key-edgeWeight');
        await page.click('#key-edgeWeight');
        assert.equal((await keysShown(page)).caption, 'Edge Weight: no keys');
        assert.deepEqual([await press('['), await press('['), await press('['), await press(']'), await press(']')],
            ['10', '3', '3', '10', '20']);
        assert.deepEqual((await keysShown(page)).strip, ['noise_intensity@10', 'shift@20', 'shift@3']);

        // The ease menu is for the selected setting's key at the frame.
        await page.click('#keyStrip .key[data-setting="noise_intensity"]');
        await page.selectOption('#keyEase', 'hold');
        await toFrame(page, 3);
        assert.equal((await keysShown(page)).ease, null);
        await page.click('#key-shift');  // removes the key at 3
        await toFrame(page, 10);
        assert.deepEqual(await keysShown(page), { frame: '10', pressed: ['key-noiseIntensity'],
            strip: ['noise_intensity@10', 'shift@20*'], ease: null, caption: 'Max Shift: 1 key' });
        await page.click('#keyStrip .key[data-setting="noise_intensity"]');
        assert.equal((await keysShown(page)).ease, 'hold');
        assert.deepEqual(page.dialogs, []);
        await context.close();
    });

    test('Save Preset keeps the keys and Load Preset brings them back', async () => {
        const { context, page } = await drivenPage();
        await toFrame(page, 0);
        await setControl(page, 'shift', '2');
        await page.click('#key-shift');
        await setControl(page, 'noiseType', 'grain_fine');
        await page.click('#key-noiseType');
        await toFrame(page, 24);
        await setControl(page, 'shift', '8');
        await page.selectOption('#keyEase', 'smooth');
        await toFrame(page, 12);
        await setControl(page, 'noiseType', 'static');
        await page.check('#relativeSizes');

        const savePreset = async (name) => {
            const [download] = await Promise.all([page.waitForEvent('download'), page.click('#savePresetBtn')]);
            await download.saveAs(file(name));
            return JSON.parse(fs.readFileSync(file(name), 'utf8'));
        };
        const preset = await savePreset('keys.json');
        assert.deepEqual(preset, {
            shift: [{ frame: 0, value: 2, ease: 'linear' }, { frame: 24, value: 8, ease: 'smooth' }],
            region: '6', random: '0.8', hold: '2', variations: '4', edge_weight: '0.6', edge_sens: '0.7',
            chunkiness: '0.7', wave_type: 'noise', ca_red: '0', ca_green: '0', ca_blue: '0', ca_blur: '0',
            noise_type: [{ frame: 0, value: 'grain_fine', ease: 'hold' }, { frame: 12, value: 'static', ease: 'hold' }],
            noise_intensity: '0', noise_size: '1', noise_speed: '1', noise_random: '1', relative_sizes: true,
            boil_rate: '0', seed: '42', loop_frames: '0', format: 'mp4',
        });

        // A preset of plain values makes the settings plain.
        const load = (name, text) => page.setInputFiles('#presetInput',
            { name, mimeType: 'application/json', buffer: Buffer.from(text) });
        let sent = await previewAfter(page, () => load('plain.json', '{"shift": "5", "noise_type": "none"}'),
            async () => (await keysShown(page)).strip.length === 0);
        assert.deepEqual([sent.url.searchParams.get('shift'), sent.url.searchParams.get('noise_type')], ['5', 'none']);
        assert.deepEqual(await pageValue(page, () => [...document.querySelectorAll('.key-toggle.animated')].length), 0);

        // The saved one brings the keys back, and saves again as it was.
        sent = await previewAfter(page, () => page.setInputFiles('#presetInput', file('keys.json')),
            async () => (await keysShown(page)).strip.length === 4);
        assert.deepEqual([sent.url.searchParams.get('frame'), sent.url.searchParams.get('shift'),
            sent.url.searchParams.get('noise_type'), sent.url.searchParams.get('relative_sizes')],
        ['12', '5', 'static', '1']);
        assert.deepEqual(await shown(page, ['shift']), { shift: ['5', '5'] });
        assert.deepEqual(await savePreset('again.json'), preset);

        // Lists that are not keys leave their settings; key values are taken
        // as the control takes them (clamped, on its step); a key without ease is linear.
        await load('odd.json', JSON.stringify({
            shift: [{ frame: -1, value: 3 }],
            region: [{ frame: 2, value: 7 }, { frame: 2, value: 9 }],
            random: [{ frame: 0, value: 0.5, ease: 'bouncy' }],
            hold: [{ frame: 1.5, value: 2 }],
            variations: [],
            edge_weight: [{ frame: 0, value: 'x' }],
            noise_type: [{ frame: 0, value: 'fizz' }],
            ca_blur: [{ frame: 3, value: 9 }, { frame: 0, value: '1' }],
            noise_size: [{ frame: 5, value: 1.23, ease: 'hold' }],
            relative_sizes: [{ frame: 0, value: true }],
        }));
        await waitFor(async () => (await keysShown(page)).strip.includes('ca_blur@3'), { what: 'the odd preset' });
        const odd = await savePreset('odd-saved.json');
        assert.deepEqual(odd, {
            ...preset,
            ca_blur: [{ frame: 0, value: 1, ease: 'linear' }, { frame: 3, value: 5, ease: 'linear' }],
            noise_size: [{ frame: 5, value: 1.2, ease: 'hold' }],
        });
        await context.close();
    });

    test('Live Preview and Process Video carry the keys: the batch plays them and the render runs them', async () => {
        const { context, page } = await drivenPage();
        await toFrame(page, 0);
        await setControl(page, 'caBlue', '-6');
        await page.click('#key-caBlue');
        await toFrame(page, 24);
        await setControl(page, 'caBlue', '6');
        const keys = [{ frame: 0, value: -6, ease: 'linear' }, { frame: 24, value: 6, ease: 'linear' }];

        // Every processed frame played, as the bytes it was drawn from.
        await watchDrawing(page);
        const playedIndex = (frame) => pageValue(page, (frame) => window.liveShown.findIndex((s) => s.frame === frame),
            frame);
        await page.click('#livePreviewBtn');
        await waitFor(async () => {
            await page.clock.runFor(100);
            return await playedIndex(18) >= 0;
        }, { what: 'frame 18 played' });
        const [stream] = requestsTo(page, '/preview_stream');
        assert.equal(stream.url.searchParams.get('ca_blue'), JSON.stringify(keys));
        assert.equal(stream.url.searchParams.get('shift'), '3');
        assert.equal(stream.url.searchParams.get('frame'), '24');
        assert.deepEqual(await pageValue(page, () => [totalFrames, previewNotice.hidden]), [25, true]);
        // Each frame played is the frame with the values there: frame 18 that
        // of a preview with B Offset 3, not that of one with -6.
        const played = await page.evaluate(async (index) => {
            const bytes = new Uint8Array(await window.liveBlobs[index][1].arrayBuffer());
            let text = '';
            for (const byte of bytes) text += String.fromCharCode(byte);
            return btoa(text);
        }, await playedIndex(18));
        const box = `&max_width=${stream.url.searchParams.get('max_width')}` +
            `&max_height=${stream.url.searchParams.get('max_height')}`;
        const plainFrame = async (value) => (await (await fetch(`${env.service.origin}/preview?upload_id=` +
            `${await pageValue(page, () => uploadId)}&frame=18&ca_blue=${value}${box}`)).json()).effect;
        assert.equal(played, await plainFrame(3));
        assert.notEqual(played, await plainFrame(-6));
        await page.click('#livePreviewBtn');

        // Sizes that follow the picture go with the render.
        await page.click('#relativeSizes');
        await page.click('#processBtn');
        await waitFor(() => requestsTo(page, '/process').length === 1, { what: 'the render request' });
        const body = JSON.parse(requestsTo(page, '/process')[0].request.postData());
        assert.deepEqual(body.ca_blue, keys);
        assert.equal(body.relative_sizes, true);
        assert.equal(body.shift, '3');
        await waitFor(() => pageValue(page, () => jobId), { what: 'the job' });
        const jobId = await pageValue(page, () => jobId);
        const status = await waitFor(async () => {
            const record = await (await fetch(`${env.service.origin}/status/${jobId}`)).json();
            return record.status === 'complete' || record.status === 'error' ? record : null;
        }, { timeout: 120000, what: 'the render to end' });
        assert.equal(status.status, 'complete', status.message);
        assert.deepEqual(page.dialogs, []);
        await context.close();
    });
});
