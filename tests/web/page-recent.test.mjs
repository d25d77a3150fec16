// The page's list of recent renders in Chromium against the real service,
// across a restart of the service on the same data folder and port: the rows
// stay while the service is away, come back from its records, download, and
// cancel a render that runs.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { newContext, openPage, pageTests, startService, upload, waitFor } from './support.mjs';

const env = pageTests({
    prefix: 'qm-page-clips-',
    services: {},
    clips: { 'Beach Day.mp4': { width: 160, height: 90, frames: 12 } },
    // An encoder that never finishes: a render stays running until cancelled.
    prepare: (env) => fs.writeFileSync(env.file('stalling-ffmpeg'), '#!/bin/sh\nexec sleep 600\n', { mode: 0o755 }),
});
const clip = env.file;
// The service's folder, kept over its restart.
const dataDir = () => env.file('data');

// The rows as the user reads them: job id, state, button label (or null).
function rows(page) {
    return page.evaluate(() => [...document.querySelectorAll('#recentRenders .recent-row')].map((row) => ({
        id: row.dataset.jobId,
        status: row.dataset.status,
        name: row.querySelector('.recent-name').textContent,
        state: row.querySelector('.recent-state').textContent,
        button: row.querySelector('.recent-action').hidden ? null
            : row.querySelector('.recent-action').textContent,
    })));
}

describe('recent renders', () => {
    test('the list lasts across a restart, downloads, and cancels a running render', async () => {
        let service = await startService({ root: dataDir(), records: true });
        const port = service.port;
        const context = await newContext(env.browser);
        try {
            let page = await openPage(context, service);
            assert.equal(await page.isHidden('#recentSection'), true, 'no list before any render');
            await upload(page, clip('Beach Day.mp4'));
            await page.click('#processBtn');
            await page.waitForFunction(() => downloadBtn.style.display === 'block', null, { timeout: 120000 });
            const jobId = await page.evaluate(() => jobId);
            await waitFor(async () => (await rows(page)).some((r) => r.status === 'complete'), { what: 'the row' });
            let list = await rows(page);
            assert.equal(list.length, 1);
            assert.equal(list[0].id, jobId);
            assert.equal(list[0].name, 'Beach Day · MP4');
            assert.match(list[0].state, /^Complete! · \d+ (bytes|KB|MB)/);
            assert.equal(list[0].button, 'Download');

            // The service goes; the rows stay while it is away.
            await service.stop();
            await new Promise((resolve) => setTimeout(resolve, 1500));
            assert.deepEqual(await rows(page), list);

            // It comes back on the same folder and port, with a stalling encoder.
            service = await startService({ root: dataDir(), records: true, port,
                args: ['--ffmpeg', clip('stalling-ffmpeg')] });
            const served = await page.waitForResponse((r) => new URL(r.url()).pathname === '/jobs'
                && r.status() === 200, { timeout: 10000 });
            assert.equal((await served.json()).jobs[0].job_id, jobId);
            assert.deepEqual(await rows(page), list);

            // A page opened now lists it too, and downloads it.
            await page.close();
            page = await openPage(context, service);
            await waitFor(async () => (await rows(page)).length === 1, { what: 'the listed render' });
            const [download] = await Promise.all([
                page.waitForEvent('download'),
                page.click(`#recentRenders [data-job-id="${jobId}"] .recent-action`),
            ]);
            assert.equal(download.suggestedFilename(), 'Beach-Day_boiled.mp4');
            assert.deepEqual(fs.readFileSync(await download.path()),
                fs.readFileSync(path.join(service.outputs, `${jobId}_lineboil.mp4`)));

            // A render that runs: first in the list, with Cancel, which stops it.
            await upload(page, clip('Beach Day.mp4'));
            await page.click('#processBtn');
            await waitFor(async () => {
                const now = await rows(page);
                return now.length === 2 && now[0].button === 'Cancel';
            }, { what: 'the running row', timeout: 20000 });
            list = await rows(page);
            assert.equal(list[1].id, jobId);
            await page.click(`#recentRenders [data-job-id="${list[0].id}"] .recent-action`);
            await waitFor(async () => (await rows(page))[0].status === 'cancelled', { what: 'the cancelled row' });
            const cancelled = (await rows(page))[0];
            assert.equal(cancelled.button, null);
            assert.match(cancelled.state, /^Cancelled/);
            // The page's own progress follows.
            await page.waitForFunction(() => progressText.textContent === 'Cancelled');
            assert.deepEqual(page.dialogs, []);
        } finally {
            await context.close();
            await service.stop();
        }
    });
});
