// The Export block in Chromium against the real service: what the output
// will be (size, frames, duration), the GIF's smaller defaults, the targets
// under Output, the In and Out marks (buttons, I, O, Alt+X) on the frame
// strip, the live preview looping over the range, and the range, quality,
// size and rate in the render request, its record and in presets.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, test } from 'node:test';

import { pageTests, requestsTo, uploadAndPreview, waitFor, watchDrawing } from './support.mjs';

const env = pageTests({
    prefix: 'qm-page-export-',
    clips: { 'wide.mp4': { width: 640, height: 360, frames: 48, fps: 24, audio: true } },
});
const file = env.file;

const pageValue = (page, expression, arg) => page.evaluate(expression, arg);
const info = (page) => pageValue(page, () => document.getElementById('exportInfo').textContent);

async function toFrame(page, frame) {
    await page.evaluate((frame) => {
        const slider = document.getElementById('frameSlider');
        slider.value = String(frame);
        slider.dispatchEvent(new Event('input', { bubbles: true }));
    }, frame);
}

async function loadedPage() {
    const { context, page } = await env.open();
    await uploadAndPreview(page, file('wide.mp4'));
    return { context, page };
}

describe('export block', () => {
    test('shows the output before it starts, for formats, sizes, rates and targets', async () => {
        const { context, page } = await loadedPage();
        assert.equal(await info(page), '640 \u00D7 360 px \u00B7 48 frames \u00B7 2.00 s');

        await page.selectOption('#sizeSelect', '320');
        await page.selectOption('#fpsSelect', '10');
        assert.equal(await info(page), '320 \u00D7 180 px \u00B7 20 frames \u00B7 2.00 s');
        await page.selectOption('#sizeSelect', '1080');  // never enlarged
        await page.selectOption('#fpsSelect', '30');     // never above the clip's rate
        assert.equal(await info(page), '640 \u00D7 360 px \u00B7 48 frames \u00B7 2.00 s');
        await page.selectOption('#sizeSelect', 'source');
        await page.selectOption('#fpsSelect', 'source');

        // A GIF starts at 15 fps and 480 px; the next format goes back.
        await page.selectOption('#formatSelect', 'gif');
        assert.deepEqual(await pageValue(page, () => [fpsSelect.value, sizeSelect.value]), ['15', '480']);
        assert.equal(await info(page), '480 \u00D7 270 px \u00B7 30 frames \u00B7 2.00 s');
        await page.selectOption('#formatSelect', 'webm');
        assert.deepEqual(await pageValue(page, () => [fpsSelect.value, sizeSelect.value]), ['source', 'source']);

        // The targets are listed under Output with their own sizes.
        await page.selectOption('#formatSelect', 'telegram_sticker');
        assert.equal(await info(page), '512 \u00D7 288 px \u00B7 48 frames \u00B7 2.00 s');
        await page.selectOption('#formatSelect', 'discord_sticker');
        assert.equal(await info(page), '320 \u00D7 180 px \u00B7 48 frames \u00B7 2.00 s');
        await context.close();
    });

    test('In and Out marks: buttons, I and O, shown on the strip, cleared by Alt+X', async () => {
        const { context, page } = await loadedPage();
        const band = () => pageValue(page, () => ({
            hidden: rangeBand.hidden,
            from: rangeBand.style.getPropertyValue('--from'),
            to: rangeBand.style.getPropertyValue('--to'),
            shown: rangeBand.checkVisibility(),
        }));
        assert.equal((await band()).shown, false);

        await toFrame(page, 12);
        await page.click('#markIn');
        await toFrame(page, 35);
        await page.click('#markOut');
        assert.equal(await info(page), '640 \u00D7 360 px \u00B7 24 frames \u00B7 1.00 s');
        assert.deepEqual(await band(), { hidden: false, from: String(12 / 47), to: String(35 / 47), shown: true });
        assert.deepEqual(await pageValue(page, () => [markIn.getAttribute('aria-pressed'),
            markOut.getAttribute('aria-pressed')]), ['true', 'true']);

        await page.keyboard.press('Alt+x');
        assert.equal((await band()).shown, false);
        assert.equal(await info(page), '640 \u00D7 360 px \u00B7 48 frames \u00B7 2.00 s');

        // The keys; an In after the Out takes the Out along.
        await toFrame(page, 30);
        await page.locator('body').press('o');
        await toFrame(page, 6);
        await page.locator('body').press('i');
        assert.equal(await info(page), '640 \u00D7 360 px \u00B7 25 frames \u00B7 1.04 s');
        await toFrame(page, 40);
        await page.locator('body').press('i');
        assert.equal(await info(page), '640 \u00D7 360 px \u00B7 1 frame \u00B7 0.04 s');
        await page.keyboard.press('Alt+x');
        await context.close();
    });

    test('the live preview loops over the range and the render covers it', async () => {
        const { context, page } = await loadedPage();
        await toFrame(page, 10);
        await page.click('#markIn');
        await toFrame(page, 19);
        await page.click('#markOut');
        await toFrame(page, 40);

        // Playing from outside the range starts at its In and loops within it.
        await watchDrawing(page);
        await page.click('#livePreviewBtn');
        await waitFor(() => requestsTo(page, '/preview_stream').length === 1, { what: 'the stream' });
        const stream = requestsTo(page, '/preview_stream')[0].url.searchParams;
        assert.deepEqual([stream.get('frame'), stream.get('loop'), stream.get('loop_start'), stream.get('loop_end')],
            ['10', '1', '10', '20']);
        // Every frame played lies in the range, and after 19 comes 10 again.
        await waitFor(async () => {
            const played = await pageValue(page, () => window.liveShown.map((shown) => shown.frame));
            return played.includes(19) && played.indexOf(10, played.indexOf(19)) > 0;
        }, { timeout: 30000, what: 'a loop over frames 10 to 19' });
        const shown = await pageValue(page, () => window.liveShown.map((s) => s.frame));
        assert.ok(shown.every((f) => f >= 10 && f < 20), shown.join(','));
        assert.deepEqual(shown.slice(0, 11), [10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 10]);
        await page.click('#livePreviewBtn');

        await page.selectOption('#qualitySelect', 'small');
        await page.selectOption('#sizeSelect', '320');
        await page.selectOption('#fpsSelect', '12');
        await page.click('#processBtn');
        await waitFor(() => requestsTo(page, '/process').length === 1, { what: 'the render request' });
        const body = JSON.parse(requestsTo(page, '/process')[0].request.postData());
        assert.deepEqual([body.format, body.quality, body.size, body.fps, body.range],
            ['mp4', 'small', 320, 12, [10, 20]]);
        await waitFor(() => pageValue(page, () => jobId), { what: 'the job' });
        const jobId = await pageValue(page, () => jobId);
        const record = await waitFor(async () => {
            const r = await (await fetch(`${env.service.origin}/status/${jobId}`)).json();
            return r.status === 'complete' || r.status === 'error' ? r : null;
        }, { timeout: 120000, what: 'the render to end' });
        assert.equal(record.status, 'complete', record.message);
        assert.equal(record.output_bytes, fs.statSync(record.output_path).size);

        // A target is sent as the target, without a format.
        await page.selectOption('#formatSelect', 'telegram_sticker');
        await page.click('#processBtn');
        await waitFor(() => requestsTo(page, '/process').length === 2, { what: 'the second request' });
        const sticker = JSON.parse(requestsTo(page, '/process')[1].request.postData());
        assert.equal(sticker.target, 'telegram_sticker');
        assert.equal('format' in sticker, false);
        await context.close();
    });

    test('presets carry the export settings and the range', async () => {
        const { context, page } = await loadedPage();
        fs.writeFileSync(file('export.json'), JSON.stringify(
            { format: 'webm', quality: 'standard', size: 480, fps: '12', range: [6, 30] }));
        await page.setInputFiles('#presetInput', file('export.json'));
        await waitFor(() => pageValue(page, () => sizeSelect.value === '480'), { what: 'the preset' });
        assert.deepEqual(await pageValue(page, () => [formatSelect.value, qualitySelect.value, fpsSelect.value]),
            ['webm', 'standard', '12']);
        assert.equal(await info(page), '480 \u00D7 270 px \u00B7 12 frames \u00B7 1.00 s');

        const [download] = await Promise.all([page.waitForEvent('download'), page.click('#savePresetBtn')]);
        const saved = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
        assert.deepEqual([saved.format, saved.quality, saved.size, saved.fps, saved.range],
            ['webm', 'standard', 480, 12, [6, 30]]);
        await context.close();
    });
});
