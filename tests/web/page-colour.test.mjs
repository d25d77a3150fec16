// The page shows what /upload says about a clip deeper than the 8-bit SDR
// frames the effect works on, and nothing for other clips.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { FFMPEG, makeClip, pageTests, upload } from './support.mjs';

const env = pageTests();

test('a 10-bit HDR clip is said so after its name; an 8-bit clip shows its name alone', async () => {
    const deep = env.file('deep.mp4');
    await promisify(execFile)(FFMPEG, ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=160x90:rate=24',
        '-frames:v', '6', '-c:v', 'libx265', '-pix_fmt', 'yuv420p10le', '-colorspace', 'bt2020nc',
        '-color_primaries', 'bt2020', '-color_trc', 'smpte2084', '-x265-params', 'log-level=error', deep]);
    const plain = await makeClip(env.file('plain.mp4'), { width: 160, height: 90, frames: 6 });

    const { context, page } = await env.open();
    await upload(page, deep);
    assert.equal(await page.textContent('#fileName'),
        'deep.mp4 \u2014 This clip is 10-bit HDR; Quivermark works in 8-bit SDR, so its colours will change');
    await upload(page, plain);
    assert.equal(await page.textContent('#fileName'), 'plain.mp4');
    assert.deepEqual(page.consoleErrors, []);
    await context.close();
});
