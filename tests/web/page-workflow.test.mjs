// The page's workflow in Chromium against the real service: uploads, delayed
// and live previews, rendering with progress, the browser download, and the
// way failures reach the user.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
    launchBrowser, logFetches, makeClip, newContext, openPage, requestsTo, sleep, startService, tempDir, upload,
    uploadAndPreview, waitFor,
} from './support.mjs';

const WIRE_ORDER = ['shift', 'region', 'random', 'hold', 'variations', 'edge_weight', 'edge_sens', 'chunkiness',
    'wave_type', 'ca_red', 'ca_green', 'ca_blue', 'ca_blur', 'noise_type', 'noise_intensity', 'noise_size',
    'noise_speed', 'noise_random', 'relative_sizes'];

let service;
let browser;
let clipDir;
const clip = (name) => path.join(clipDir, name);

before(async () => {
    clipDir = tempDir('qm-page-clips-');
    [service, browser] = await Promise.all([
        startService(),
        launchBrowser(),
        makeClip(clip('landscape.mp4'), { width: 320, height: 180, frames: 24 }),
        makeClip(clip('portrait.mp4'), { width: 180, height: 320, frames: 24 }),
        makeClip(clip('square.mp4'), { width: 200, height: 200, frames: 24 }),
        makeClip(clip('long.mp4'), { width: 64, height: 48, frames: 120 }),
        makeClip(clip('single.mp4'), { width: 64, height: 48, frames: 1 }),
        makeClip(clip('small.mp4'), { width: 160, height: 90, frames: 24 }),
        makeClip(clip('thirty.mp4'), { width: 64, height: 48, frames: 30, fps: 30 }),
        makeClip(clip('My Clip (final).mp4'), { width: 160, height: 90, frames: 24, audio: true }),
    ]);
    fs.writeFileSync(clip('notes.mp4'), 'these are notes, not a video\n');
    fs.writeFileSync(clip('broken.gif'), 'GIF89a but nothing after it');
});

after(async () => {
    await browser?.close();
    await service?.stop();
    if (clipDir) fs.rmSync(clipDir, { recursive: true, force: true });
});

async function setControl(page, id, value) {
    await page.evaluate(([id, value]) => {
        const control = document.getElementById(id);
        control.value = value;
        control.dispatchEvent(new Event(control.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));
    }, [id, value]);
}

const pageValue = (page, expression) => page.evaluate(expression);

// A page whose clock the test drives: timers, animation frames and
// performance.now() only move on page.clock.runFor().
async function openDrivenPage(context) {
    await context.clock.install();
    return openPage(context, service);
}

// Stops the page's clock a little ahead of now (no page timer is pending then).
async function pauseClock(page) {
    for (let attempt = 0; ; ++attempt) {
        const now = await page.evaluate(() => Date.now());
        try {
            await page.clock.pauseAt(now + 1000);
            return;
        } catch (err) {
            if (attempt === 3) throw err;
        }
    }
}

// Records every source given to the "With Line Boil" image from now on,
// with the batch frame index current at that moment.
async function watchEffectImage(page) {
    await page.evaluate(() => {
        window.effectSources = [];
        window.effectShown = [];
        const img = document.getElementById('effectImg');
        const native = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, 'src');
        Object.defineProperty(img, 'src', {
            configurable: true,
            get() { return native.get.call(this); },
            set(value) {
                window.effectSources.push(value);
                window.effectShown.push(currentAnimFrame);
                native.set.call(this, value);
            },
        });
    });
}

// The display box the previews are asked for: the preview panel in device pixels.
async function boxPairs(page) {
    const [width, height] = await page.evaluate(() => {
        const rect = document.querySelector('.preview-panel').getBoundingClientRect();
        return [rect.width, rect.height].map((side) => Math.round(side * window.devicePixelRatio));
    });
    return [['max_width', String(width)], ['max_height', String(height)]];
}

function queryPairs(entry) {
    return [...entry.url.searchParams.entries()];
}

describe('upload', () => {
    // File, frame slider maximum and start value, side-by-side layout.
    const CASES = [
        ['landscape.mp4', '23', '12', false],
        ['portrait.mp4', '23', '12', true],
        ['square.mp4', '23', '12', true],
        ['long.mp4', '119', '60', false],
        ['single.mp4', '0', '0', false],
    ];

    test('each clip sets the frame slider, the layout and shows its middle frame', async () => {
        const context = await newContext(browser);
        const page = await openPage(context, service);
        for (const [name, max, value, sideBySide] of CASES) {
            const before = requestsTo(page, '/preview').length;
            await uploadAndPreview(page, clip(name));
            const state = await page.evaluate(() => ({
                slider: [frameSlider.min, frameSlider.max, frameSlider.value, frameSlider.disabled],
                frameNum: frameNum.textContent,
                stack: document.querySelector('.preview-stack').classList.contains('horizontal'),
                panel: document.querySelector('.preview-panel').classList.contains('portrait'),
                buttons: [processBtn.disabled, livePreviewBtn.disabled, refreshPreview.disabled],
                dropZone: dropZone.className,
                fileName: fileName.textContent,
                placeholders: [originalPlaceholder.style.display, effectPlaceholder.style.display],
                images: [originalImg.style.display, effectImg.style.display,
                         originalImg.src.startsWith('data:image/jpeg;base64,'),
                         effectImg.src.startsWith('data:image/jpeg;base64,'),
                         originalImg.naturalWidth > 0, effectImg.naturalWidth > 0],
            }));
            assert.deepEqual(state, {
                slider: ['0', max, value, false],
                frameNum: value,
                stack: sideBySide,
                panel: sideBySide,
                buttons: [false, false, false],
                dropZone: 'drop-zone has-file',
                fileName: name,
                placeholders: ['none', 'none'],
                images: ['block', 'block', true, true, true, true],
            }, name);
            const previews = requestsTo(page, '/preview').slice(before);
            assert.equal(previews.length, 1, `${name}: one preview at once after the upload`);
            assert.equal(previews[0].url.searchParams.get('frame'), value);
        }
        // The file goes up as the one multipart field "video" under its own name.
        const post = requestsTo(page, '/upload').at(-1).request;
        assert.match(post.headers()['content-type'], /^multipart\/form-data; boundary=/);
        assert.match(post.postDataBuffer().toString('latin1'),
            /Content-Disposition: form-data; name="video"; filename="single\.mp4"/);
        await context.close();
    });

    test('a file dropped on the drop zone is uploaded', async () => {
        const context = await newContext(browser);
        const page = await openPage(context, service);
        const bytes = fs.readFileSync(clip('square.mp4')).toString('base64');
        const transfer = await page.evaluateHandle(([data, name]) => {
            const content = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
            const dt = new DataTransfer();
            dt.items.add(new File([content], name, { type: 'video/mp4' }));
            return dt;
        }, [bytes, 'square.mp4']);
        await page.dispatchEvent('#dropZone', 'dragover', { dataTransfer: transfer });
        assert.equal(await page.$eval('#dropZone', (z) => z.classList.contains('dragover')), true);
        await page.dispatchEvent('#dropZone', 'dragleave', { dataTransfer: transfer });
        assert.equal(await page.$eval('#dropZone', (z) => z.classList.contains('dragover')), false);
        await page.dispatchEvent('#dropZone', 'dragover', { dataTransfer: transfer });
        const reply = page.waitForResponse((r) => r.url().endsWith('/upload'));
        await page.dispatchEvent('#dropZone', 'drop', { dataTransfer: transfer });
        assert.equal((await reply).status(), 200);
        await page.waitForFunction(() => effectImg.style.display === 'block');
        assert.deepEqual(await pageValue(page, () => [dropZone.className, fileName.textContent, frameSlider.max]),
            ['drop-zone has-file', 'square.mp4', '23']);
        await context.close();
    });
});

describe('single-frame preview', () => {
    test('a burst of changes sends one /preview 200 ms after the last, with every setting in order', async () => {
        const context = await newContext(browser);
        const page = await openDrivenPage(context);
        await uploadAndPreview(page, clip('landscape.mp4'));
        await pauseClock(page);
        const before = requestsTo(page, '/preview').length;

        const changes = [['random', '0.3'], ['caRed', '-3'], ['frameSlider', '5'], ['waveType', 'sine'],
            ['noiseSpeed', '2.25'], ['noiseType', 'static'], ['noiseIntensity', '0.05'], ['caRed', '-4']];
        for (const [id, value] of changes) {
            await setControl(page, id, value);
            await page.clock.runFor(150);
        }
        assert.equal(requestsTo(page, '/preview').length, before, 'nothing while the changes go on');
        await page.clock.runFor(49);  // 199 ms after the last change
        await sleep(200);
        assert.equal(requestsTo(page, '/preview').length, before, 'nothing before 200 ms');
        await page.clock.runFor(1);
        await waitFor(() => requestsTo(page, '/preview').length > before, { what: 'the delayed preview' });
        await page.clock.runFor(1000);
        await sleep(300);
        const sent = requestsTo(page, '/preview').slice(before);
        assert.equal(sent.length, 1);
        assert.deepEqual(queryPairs(sent[0]), [
            ['upload_id', await pageValue(page, () => uploadId)], ['frame', '5'],
            ['shift', '3'], ['region', '6'], ['random', '0.3'], ['hold', '2'], ['variations', '4'],
            ['edge_weight', '0.6'], ['edge_sens', '0.7'], ['chunkiness', '0.7'], ['wave_type', 'sine'],
            ['ca_red', '-4'], ['ca_green', '0'], ['ca_blue', '0'], ['ca_blur', '0'], ['noise_type', 'static'],
            ['noise_intensity', '0.05'], ['noise_size', '1'], ['noise_speed', '2.25'], ['noise_random', '1'],
            ['relative_sizes', '0'], ...await boxPairs(page),
        ]);
        assert.equal(await pageValue(page, () => frameNum.textContent), '5');
        // Refresh Frame asks at once.
        await page.click('#refreshPreview');
        await waitFor(() => requestsTo(page, '/preview').length === before + 2, { what: 'the refresh' });
        assert.equal(requestsTo(page, '/preview_batch').length, 0);
        await context.close();
    });
});

describe('live preview', () => {
    test('plays the whole clip, reloads once per burst, coalesces batches and pauses on the last frame', async () => {
        const context = await newContext(browser);
        const page = await openDrivenPage(context);
        await uploadAndPreview(page, clip('small.mp4'));
        await pauseClock(page);
        await watchEffectImage(page);

        // idle -> starting -> playing. The batch's reply is held until the
        // loading label has been seen: a small clip's batch can arrive first.
        let releaseBatch;
        const batchReleased = new Promise((resolve) => { releaseBatch = resolve; });
        const holdBatch = async (route) => { await batchReleased; await route.continue(); };
        await page.route(/\/preview_batch\?/, holdBatch);
        await page.click('#livePreviewBtn');
        assert.equal(await pageValue(page, () => livePreviewBtn.textContent), '\u23F3 Loading...');
        releaseBatch();
        await waitFor(() => pageValue(page, () => isAnimating && !isLoadingBatch), { what: 'the batch' });
        await page.unroute(/\/preview_batch\?/, holdBatch);
        const [first] = requestsTo(page, '/preview_batch');
        assert.deepEqual(queryPairs(first).map(([k]) => k), ['upload_id', 'num_frames', ...WIRE_ORDER, 'max_width', 'max_height']);
        assert.equal(first.url.searchParams.get('num_frames'), '24');
        assert.deepEqual(await pageValue(page, () => [livePreviewBtn.textContent, effectFrames.length, animFps]),
            ['\u23F8 Pause', 24, 24]);

        await page.clock.runFor(500);
        let shown = await pageValue(page, () => window.effectSources);
        const frames = await pageValue(page, () => effectFrames.map((f) => 'data:image/jpeg;base64,' + f));
        assert.ok(shown.length >= 10 && shown.length <= 13, `${shown.length} frames in 500 ms at 24 fps`);
        assert.deepEqual(shown, frames.slice(0, shown.length), 'frames in clip order from frame 0');
        assert.deepEqual(await pageValue(page, () => window.effectShown), [...Array(shown.length).keys()]);

        // A burst while playing: one batch, 300 ms after the last change, and no single-frame preview.
        const previewsBefore = requestsTo(page, '/preview').length;
        const held = [];
        let holding = true;
        await page.route(/\/preview_batch\?/, (route) => (holding ? held.push(route) : route.continue()));
        for (const value of ['0.5', '0.6', '0.4']) {
            await setControl(page, 'random', value);
            await page.clock.runFor(100);
        }
        await page.clock.runFor(199);
        await sleep(200);
        assert.equal(requestsTo(page, '/preview_batch').length, 1, 'nothing before 300 ms');
        await page.clock.runFor(1);
        await waitFor(() => held.length === 1, { what: 'the reload batch' });
        assert.equal(requestsTo(page, '/preview').length, previewsBefore);
        assert.equal(new URL(held[0].request().url()).searchParams.get('random'), '0.4');

        // reloading: the old frames keep playing under the loading label.
        const countBefore = (await pageValue(page, () => window.effectSources)).length;
        await page.clock.runFor(300);
        assert.equal(await pageValue(page, () => livePreviewBtn.textContent), '\u23F3 Loading...');
        assert.ok((await pageValue(page, () => window.effectSources)).length > countBefore + 4);

        // Three more delayed batches come due while that one loads...
        for (const value of ['0.1', '0.2', '0.9']) {
            await setControl(page, 'random', value);
            await page.clock.runFor(350);
        }
        await sleep(200);
        assert.equal(requestsTo(page, '/preview_batch').length, 2);
        // ...and cost exactly one more request, sent as soon as the loading one ends.
        holding = false;
        await held[0].continue();
        await waitFor(() => requestsTo(page, '/preview_batch').length === 3, { what: 'the marked batch' });
        assert.equal(requestsTo(page, '/preview_batch')[2].url.searchParams.get('random'), '0.9');
        await waitFor(() => pageValue(page, () => !isLoadingBatch), { what: 'the marked batch to arrive' });
        assert.equal(await pageValue(page, () => currentAnimFrame), 0, 'new frames play from frame 0');
        await page.clock.runFor(1000);
        await sleep(300);
        assert.equal(requestsTo(page, '/preview_batch').length, 3);
        assert.equal(await pageValue(page, () => livePreviewBtn.textContent), '\u23F8 Pause');

        // Pause keeps the last frame on screen.
        await page.click('#livePreviewBtn');
        const still = await pageValue(page, () => [livePreviewBtn.textContent, isAnimating, effectImg.src, originalImg.src]);
        assert.equal(still[0], '\u25B6 Live Preview');
        assert.equal(still[1], false);
        await page.clock.runFor(500);
        assert.deepEqual(await pageValue(page, () => [effectImg.src, originalImg.src]), still.slice(2));
        // While paused, changes ask for single frames again. The test waits
        // until that frame is on screen, so its reply cannot land among the
        // frames of the batch below.
        await page.evaluate(() => { window.effectSources = []; });
        await setControl(page, 'random', '0.7');
        await page.clock.runFor(200);
        await waitFor(() => requestsTo(page, '/preview').length === previewsBefore + 1, { what: 'a single preview' });
        await waitFor(() => pageValue(page, () => window.effectSources.length === 1), { what: 'the single frame' });

        // Pressing again fetches a new batch and plays it from frame 0.
        await page.click('#livePreviewBtn');
        await waitFor(() => pageValue(page, () => isAnimating && !isLoadingBatch), { what: 'the new batch' });
        assert.equal(requestsTo(page, '/preview_batch').length, 4);
        await page.evaluate(() => { window.effectSources = []; window.effectShown = []; });
        const loopState = () => pageValue(page, () => [isAnimating, animationFrameId, lastFrameTime, performance.now(),
            currentAnimFrame, window.effectShown.length]);
        const debug = [await loopState()];
        for (let i = 0; i < 12 && debug.at(-1)[5] === 0; ++i) {
            await page.clock.runFor(16);
            debug.push(await loopState());
        }
        const restart = await pageValue(page, () => ({
            shown: window.effectShown,
            first: window.effectSources[0] === 'data:image/jpeg;base64,' + effectFrames[0],
        }));
        assert.deepEqual([restart.shown.slice(0, 1), restart.first], [[0], true], JSON.stringify(debug));
        await context.close();
    });

    test('plays at the clip rate, or 24 frames per second when the reply gives none', async () => {
        // A real 30 fps clip, and the same batch answered without a usable rate.
        const context = await newContext(browser);
        const page = await openDrivenPage(context);
        await uploadAndPreview(page, clip('thirty.mp4'));
        await pauseClock(page);

        async function framesInOneSecond() {
            await page.click('#livePreviewBtn');
            await waitFor(() => pageValue(page, () => isAnimating && !isLoadingBatch), { what: 'the batch' });
            await watchEffectImage(page);
            await page.clock.runFor(1000);
            const result = await pageValue(page, () => [window.effectSources.length, animFps, effectFrames.length,
                window.effectShown]);
            await page.click('#livePreviewBtn');
            return result;
        }

        let [count, fps, length, order] = await framesInOneSecond();
        assert.equal(fps, 30);
        assert.equal(length, 30);
        assert.ok(count >= 29 && count <= 31, `${count} frames in one second at 30 fps`);
        assert.deepEqual(order.slice(0, 3), [0, 1, 2]);

        for (const reply of [{ fps: 0 }, {}]) {
            await page.route(/\/preview_batch\?/, async (route) => {
                const response = await route.fetch();
                const body = await response.json();
                await route.fulfill({ response, json: {
                    original_frames: body.original_frames.slice(0, 3),
                    effect_frames: body.effect_frames.slice(0, 3),
                    ...reply,
                } });
            });
            [count, fps, length, order] = await framesInOneSecond();
            await page.unroute(/\/preview_batch\?/);
            assert.equal(fps, 24, JSON.stringify(reply));
            assert.equal(length, 3);
            assert.ok(count >= 23 && count <= 25, `${count} frames in one second at 24 fps`);
            assert.deepEqual(order.slice(0, 7), [0, 1, 2, 0, 1, 2, 0], 'loops from the last frame to the first');
        }
        await context.close();
    });
});

describe('render', () => {
    test('progress, completion and the browser download under the sanitised name', async () => {
        const context = await newContext(browser);
        await logFetches(context);
        const page = await openPage(context, service);
        await uploadAndPreview(page, clip('My Clip (final).mp4'));
        await setControl(page, 'random', '0.3');
        await setControl(page, 'waveType', 'triangle');
        await setControl(page, 'caBlue', '-2');
        await page.evaluate(() => {
            window.progressLog = [];
            const log = () => window.progressLog.push([progressText.textContent, progressFill.style.width]);
            new MutationObserver(log).observe(progressText, { childList: true, characterData: true, subtree: true });
        });
        // The first job's status replies; the listener is taken off before the
        // second render, whose last reply may still be unread when the context closes.
        page.statusReplies = [];
        const recordStatus = async (response) => {
            if (new URL(response.url()).pathname.startsWith('/status/')) page.statusReplies.push(await response.json());
        };
        page.on('response', recordStatus);

        await page.click('#processBtn');
        assert.equal(await pageValue(page, () => processBtn.disabled), true);
        await page.waitForFunction(() => downloadBtn.style.display === 'block', null, { timeout: 120000 });

        // The job was started with every setting as the controls' text, the switch as true or false.
        const post = requestsTo(page, '/process')[0].request;
        assert.equal(post.headers()['content-type'], 'application/json');
        const body = JSON.parse(post.postData());
        assert.deepEqual(Object.keys(body), ['upload_id', ...WIRE_ORDER, 'format']);
        const { relative_sizes: relativeSizes, ...texts } = body;
        assert.ok(Object.values(texts).every((v) => typeof v === 'string'));
        assert.equal(relativeSizes, false);
        assert.equal(body.format, 'mp4');
        assert.equal(body.random, '0.3');
        assert.equal(body.wave_type, 'triangle');
        assert.equal(body.ca_blue, '-2');
        assert.equal(body.noise_speed, '1');

        // Polls: one after another, each sent at least 500 ms after the last reply was read.
        const polls = await pageValue(page, () => window.fetchLog.filter((e) => e.url.startsWith('/status/')));
        await waitFor(() => page.statusReplies.length === polls.length, { what: 'all poll replies' });
        const jobId = await pageValue(page, () => jobId);
        assert.ok(polls.length >= 2);
        assert.ok(polls.every((p) => p.url === `/status/${jobId}`));
        for (let i = 1; i < polls.length; ++i) {
            const gap = polls[i].start - polls[i - 1].read;
            assert.ok(gap >= 495, `poll ${i} sent ${gap} ms after the previous reply`);
        }
        page.off('response', recordStatus);
        const last = page.statusReplies.at(-1);
        assert.equal(last.status, 'complete');
        const log = await pageValue(page, () => window.progressLog);
        assert.deepEqual(log[0], ['Starting...', '0%']);
        assert.deepEqual(await pageValue(page, () => [progressText.textContent, progressFill.style.width,
            processBtn.disabled, progressContainer.style.display]), [last.message, `${last.progress}%`, false, 'block']);

        // Saving in a browser is a download; the page stays as it was.
        const pageUrl = page.url();
        const [download] = await Promise.all([page.waitForEvent('download'), page.click('#downloadBtn')]);
        assert.equal(download.suggestedFilename(), 'My-Clip-final_boiled.mp4');
        const saved = await download.path();
        const outputs = fs.readdirSync(service.outputs).filter((f) => f === `${jobId}_lineboil.mp4`);
        assert.equal(outputs.length, 1);
        assert.deepEqual(fs.readFileSync(saved), fs.readFileSync(path.join(service.outputs, outputs[0])));
        await waitFor(() => pageValue(page, () => !downloadBtn.disabled), { what: 'the button back' });
        assert.equal(page.url(), pageUrl);
        assert.deepEqual(page.dialogs, []);
        assert.equal(await pageValue(page, () => downloadBtn.textContent), 'Download Result');
        assert.equal(requestsTo(page, `/download/${jobId}`).length, 1);

        // A new upload leaves the result offered; a new render hides it.
        await uploadAndPreview(page, clip('landscape.mp4'));
        assert.equal(await pageValue(page, () => downloadBtn.style.display), 'block');
        await page.evaluate(() => { savedRow.style.display = 'flex'; });
        await page.click('#processBtn');
        assert.deepEqual(await pageValue(page, () => [downloadBtn.style.display, savedRow.style.display]), ['none', 'none']);
        await page.waitForFunction(() => !processBtn.disabled, null, { timeout: 120000 });
        await context.close();
    });

    test('a failed job shows its message, stops polling and gives Process Video back', async () => {
        const context = await newContext(browser);
        const page = await openPage(context, service);
        const reply = await upload(page, clip('landscape.mp4'));
        const { upload_id: uploadId } = await reply.json();
        fs.rmSync(path.join(service.uploads, `${uploadId}_input.mp4`));
        await page.click('#processBtn');
        await page.waitForFunction(() => !processBtn.disabled, null, { timeout: 60000 });
        const jobId = await pageValue(page, () => jobId);
        const status = await (await fetch(`${service.origin}/status/${jobId}`)).json();
        assert.equal(status.status, 'error');
        assert.deepEqual(await pageValue(page, () => [progressText.textContent, progressFill.style.width,
            downloadBtn.style.display]), [status.message, `${status.progress}%`, 'none']);
        const polls = requestsTo(page, `/status/${jobId}`).length;
        await sleep(1200);
        assert.equal(requestsTo(page, `/status/${jobId}`).length, polls);
        await context.close();
    });
});

describe('failures shown on the page', () => {
    test('uploads that give no video, and an upload the service cannot store', async () => {
        const context = await newContext(browser);
        const page = await openPage(context, service);

        await upload(page, clip('notes.mp4'));
        assert.deepEqual(await pageValue(page, () => [previewNotice.hidden, previewNotice.textContent,
            processBtn.disabled, livePreviewBtn.disabled, refreshPreview.disabled, frameSlider.disabled,
            dropZone.className, fileName.textContent, uploadId]),
        [false, 'The file could not be read as a video.', true, true, true, true, 'drop-zone has-file', 'notes.mp4', null]);

        await upload(page, clip('broken.gif'));
        const notice = await pageValue(page, () => previewNotice.textContent);
        assert.match(notice, /^Failed to process GIF: ./);
        assert.equal(await pageValue(page, () => processBtn.disabled), true);
        assert.equal(requestsTo(page, '/preview').length, 0);

        // The service answers its HTML error page when it cannot store the file.
        const moved = service.uploads + '.away';
        fs.renameSync(service.uploads, moved);
        try {
            const response = await upload(page, clip('landscape.mp4'));
            assert.equal(response.status(), 500);
        } finally {
            fs.renameSync(moved, service.uploads);
        }
        await waitFor(() => page.dialogs.length === 1, { what: 'the alert' });
        assert.equal(page.dialogs[0].type, 'alert');
        assert.match(page.dialogs[0].message, /^Error uploading: ./);
        assert.deepEqual(await pageValue(page, () => [dropZone.className, fileName.textContent, processBtn.disabled]),
            ['drop-zone has-file', 'landscape.mp4', true]);

        // A good upload clears the message.
        await uploadAndPreview(page, clip('landscape.mp4'));
        assert.equal(await pageValue(page, () => previewNotice.hidden), true);
        await context.close();
    });

    test('preview, live preview and render refusals', async () => {
        const context = await newContext(browser);
        const page = await openPage(context, service);
        const reply = await (async () => {
            const response = page.waitForResponse((r) => r.url().endsWith('/upload'));
            await uploadAndPreview(page, clip('small.mp4'));
            return (await response).json();
        })();
        const shownImages = await pageValue(page, () => [originalImg.src, effectImg.src]);

        // A setting the service cannot parse: its error page is no JSON.
        await page.evaluate(() => { hold.step = 'any'; });
        const failed = page.waitForResponse((r) => new URL(r.url()).pathname === '/preview');
        await setControl(page, 'hold', '2.5');
        assert.equal((await failed).status(), 500);
        await waitFor(() => pageValue(page, () => !previewNotice.hidden), { what: 'the message' });
        assert.equal(await pageValue(page, () => previewNotice.textContent), 'The preview could not be made.');
        assert.ok(page.consoleErrors.some((text) => text.startsWith('Preview error:')), page.consoleErrors.join('\n'));
        assert.deepEqual(await pageValue(page, () => [originalImg.src, effectImg.src, effectImg.style.display]),
            [...shownImages, 'block']);

        await page.click('#processBtn');
        await page.waitForFunction(() => !processBtn.disabled);
        assert.match(await pageValue(page, () => progressText.textContent), /^Error: ./);
        assert.equal(requestsTo(page, '/status/undefined').length + requestsTo(page, '/status/null').length, 0);
        // Back to the default: the delayed preview of that change is
        // answered before the clip goes, so no late reply of it can follow
        // the messages below.
        const restored = page.waitForResponse((r) => new URL(r.url()).pathname === '/preview');
        await setControl(page, 'hold', '2');
        assert.equal((await restored).status(), 200);

        // The stored clip disappears: the service answers JSON errors.
        fs.rmSync(path.join(service.uploads, `${reply.upload_id}_input.mp4`));
        const refused = page.waitForResponse((r) => new URL(r.url()).pathname === '/preview');
        await page.click('#refreshPreview');
        assert.equal((await refused).status(), 400);
        await waitFor(() => pageValue(page, () => previewNotice.textContent === 'Cannot read frame'),
            { what: 'the frame message' });
        assert.deepEqual(await pageValue(page, () => [originalImg.src, effectImg.src, refreshPreview.disabled]),
            [...shownImages, false]);

        await page.click('#livePreviewBtn');
        await waitFor(() => pageValue(page, () => !isLoadingBatch && previewNotice.textContent !== 'Cannot read frame'),
            { what: 'the batch message' });
        assert.deepEqual(await pageValue(page, () => [previewNotice.textContent, livePreviewBtn.textContent,
            isAnimating, livePreviewBtn.disabled]), ['Cannot open video', '\u25B6 Live Preview', false, false]);
        assert.ok(page.consoleErrors.some((text) => text.startsWith('Batch preview error:')));
        assert.deepEqual(page.dialogs, []);
        await context.close();
    });
});
