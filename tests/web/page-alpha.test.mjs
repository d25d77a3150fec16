// A clip with alpha is shown over a checkerboard, with a choice of backdrop
// beside the images; a clip without alpha shows neither. Several image
// files dropped at once go to the service as one image sequence.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { FFMPEG, launchBrowser, makeClip, newContext, openPage, startService, tempDir, uploadAndPreview } from './support.mjs';

let dir;
let service;
let browser;

before(async () => {
    dir = tempDir();
    service = await startService();
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
    await service?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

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
    const alpha = path.join(dir, 'alpha.mov');
    await promisify(execFile)(FFMPEG, ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=80x48:rate=24',
        '-frames:v', '4', '-vf', 'format=rgba,' + DISC, '-c:v', 'qtrle', '-pix_fmt', 'argb', alpha]);
    const plain = await makeClip(path.join(dir, 'plain.mp4'), { width: 80, height: 48, frames: 4 });
    const context = await newContext(browser);
    const page = await openPage(context, service);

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
    const frames = path.join(dir, 'frames');
    fs.mkdirSync(frames);
    await promisify(execFile)(FFMPEG, ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=24',
        '-frames:v', '5', '-start_number', '1001', path.join(frames, 'shot_%04d.png')]);
    const files = fs.readdirSync(frames).sort().map((name) => ({
        name, bytes: [...fs.readFileSync(path.join(frames, name))] }));
    const context = await newContext(browser);
    const page = await openPage(context, service);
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
