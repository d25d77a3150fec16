// The page shows what /upload says about a clip deeper than the 8-bit SDR
// frames the effect works on, and nothing for other clips.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { FFMPEG, launchBrowser, makeClip, newContext, openPage, startService, tempDir, upload } from './support.mjs';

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

test('a 10-bit HDR clip is said so after its name; an 8-bit clip shows its name alone', async () => {
    const deep = path.join(dir, 'deep.mp4');
    await promisify(execFile)(FFMPEG, ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=160x90:rate=24',
        '-frames:v', '6', '-c:v', 'libx265', '-pix_fmt', 'yuv420p10le', '-colorspace', 'bt2020nc',
        '-color_primaries', 'bt2020', '-color_trc', 'smpte2084', '-x265-params', 'log-level=error', deep]);
    const plain = await makeClip(path.join(dir, 'plain.mp4'), { width: 160, height: 90, frames: 6 });

    const context = await newContext(browser);
    const page = await openPage(context, service);
    await upload(page, deep);
    assert.equal(await page.textContent('#fileName'),
        'deep.mp4 \u2014 This clip is 10-bit HDR; Quivermark works in 8-bit SDR, so its colours will change');
    await upload(page, plain);
    assert.equal(await page.textContent('#fileName'), 'plain.mp4');
    assert.deepEqual(page.consoleErrors, []);
    await context.close();
});
