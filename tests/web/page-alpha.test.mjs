// A clip with alpha is shown over a checkerboard, with a choice of backdrop
// beside the images; a clip without alpha shows neither. Several image
// files dropped at once go to the service as one image sequence.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { FFMPEG, makeClip, pageTests, uploadAndPreview } from './support.mjs';

const env = pageTests();

const DISC = "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lt(hypot(X-40,Y-24),16),255,0)'";

function backdrop(page) {
    return page.evaluate(() => {
        const panel = document.querySelector('.preview-panel');
        const row = document.querySelector('.backdrop-row');
        const shown = (e) => e !== null && getComputedStyle(e).display !== 'none';
        return {
            classes: ['has-alpha', 'backdrop-checkerboard', 'backdrop-black', 'backdrop-white']
                .filter((c) => panel.classList.contains(c)),
            choice: shown(row) ? [...document.getElementById('backdropSelect').options].map((o) => o.value) : null,
            image: document.getElementById('effectImg').src.slice(0, 15),
            behind: getComputedStyle(document.getElementById('effectImg')).backgroundImage !== 'none',
        };
    });
}

test('a clip with alpha shows over a chosen backdrop; a clip without shows none', async () => {
    const alpha = env.file('alpha.mov');
    await promisify(execFile)(FFMPEG, ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=80x48:rate=24',
        '-frames:v', '4', '-vf', 'format=rgba,' + DISC, '-c:v', 'qtrle', '-pix_fmt', 'argb', alpha]);
    const plain = await makeClip(env.file('plain.mp4'), { width: 80, height: 48, frames: 4 });
    const { context, page } = await env.open();

    await uploadAndPreview(page, alpha);
    assert.deepEqual(await backdrop(page), {
        classes: ['has-alpha', 'backdrop-checkerboard'],
        choice: ['checkerboard', 'black', 'white'],
        image: 'data:image/webp',
        behind: true,
    });
    await page.selectOption('#backdropSelect', 'black');
    assert.deepEqual((await backdrop(page)).classes, ['has-alpha', 'backdrop-black']);
    assert.equal((await backdrop(page)).behind, false);

    await uploadAndPreview(page, plain);
    await page.waitForFunction(() => document.getElementById('effectImg').src.startsWith('data:image/jpeg'));
    assert.deepEqual(await backdrop(page), { classes: [], choice: null, image: 'data:image/jpeg', behind: false });
    assert.deepEqual(page.consoleErrors, []);
    await context.close();
});

test('several image files dropped at once become one sequence', async () => {
    const frames = env.file('frames');
    fs.mkdirSync(frames);
    await promisify(execFile)(FFMPEG, ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=24',
        '-frames:v', '5', '-start_number', '1001', path.join(frames, 'shot_%04d.png')]);
    const files = fs.readdirSync(frames).sort().map((name) => ({
        name, bytes: [...fs.readFileSync(path.join(frames, name))] }));
    const { context, page } = await env.open();
    const reply = page.waitForResponse((r) => new URL(r.url()).pathname === '/upload');
    await page.evaluate((given) => {
        const transfer = new DataTransfer();
        for (const { name, bytes } of given) transfer.items.add(new File([new Uint8Array(bytes)], name, { type: 'image/png' }));
        document.getElementById('dropZone').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }, files);
    const uploaded = await (await reply).json();
    assert.equal(uploaded.total_frames, 5);
    assert.equal(uploaded.width, 64);
    assert.equal(uploaded.alpha, false);
    await page.waitForFunction(() => document.getElementById('fileName').textContent === 'shot.zip');
    assert.deepEqual(page.consoleErrors, []);
    await context.close();
});
