// Previews sized to the screen, in Chromium against the real service: the
// page asks for the box one image is shown in, in device pixels, asks again once
// after the window has been resized, and 1:1 asks for the full frame and
// shows it scrollable; the live preview alike.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
    imageBox, launchBrowser, makeClip, newContext, openPage, requestsTo, startService, tempDir, uploadAndPreview, waitFor,
    watchDrawing,
} from './support.mjs';

const CLIP_WIDTH = 1280;
const CLIP_HEIGHT = 720;
const TALL_WIDTH = 720;
const TALL_HEIGHT = 1280;

let service;
let browser;
let clipDir;
const clip = (name) => path.join(clipDir, name);

before(async () => {
    clipDir = tempDir('qm-page-size-clips-');
    [service, browser] = await Promise.all([
        startService(),
        launchBrowser(),
        makeClip(clip('wide.mp4'), { width: CLIP_WIDTH, height: CLIP_HEIGHT, frames: 3 }),
        makeClip(clip('tall.mp4'), { width: TALL_WIDTH, height: TALL_HEIGHT, frames: 3 }),
    ]);
});

after(async () => {
    await browser?.close();
    await service?.stop();
    if (clipDir) fs.rmSync(clipDir, { recursive: true, force: true });
});

// The preview panel's width times the device pixel ratio.
function panelWidth(page) {
    return page.evaluate(() =>
        document.querySelector('.preview-panel').getBoundingClientRect().width * window.devicePixelRatio);
}

function askedBox(entry) {
    const params = entry.url.searchParams;
    return [params.get('max_width'), params.get('max_height')].map((v) => (v === null ? null : Number(v)));
}

// Refresh Frame and the preview it brings, handled by the page.
async function refreshed(page) {
    const before = requestsTo(page, '/preview').length;
    const reply = page.waitForResponse((r) => new URL(r.url()).pathname === '/preview');
    await page.click('#refreshPreview');
    await reply;
    await waitFor(() => requestsTo(page, '/preview').length === before + 1, { what: 'the refresh' });
    return requestsTo(page, '/preview').at(-1);
}

// Live Preview pressed, and its first frame drawn.
async function playing(page) {
    await watchDrawing(page);
    await page.click('#livePreviewBtn');
    await waitFor(() => page.evaluate(() => window.liveShown.length > 0), { what: 'a frame drawn' });
}

function loadedImage(page) {
    return page.waitForFunction(() => effectImg.complete && effectImg.naturalWidth > 0 &&
        originalImg.complete && originalImg.naturalWidth > 0);
}

describe('preview size', () => {
    for (const scale of [1, 2]) {
        test(`the previews are asked for one image's box at device pixel ratio ${scale}`, async () => {
            const context = await newContext(browser, { deviceScaleFactor: scale });
            const page = await openPage(context, service);
            assert.equal(await page.evaluate(() => window.devicePixelRatio), scale);
            await uploadAndPreview(page, clip('wide.mp4'));
            const [first] = requestsTo(page, '/preview');
            assert.ok(askedBox(first).every((side) => side > 0), 'the first preview carries a box');

            const sent = await refreshed(page);
            const box = await imageBox(page, CLIP_WIDTH, CLIP_HEIGHT);
            assert.deepEqual(askedBox(sent), box);
            // Fitted within the box, aspect kept, never enlarged.
            await loadedImage(page);
            const fit = Math.min(1, box[0] / CLIP_WIDTH, box[1] / CLIP_HEIGHT);
            const natural = await page.evaluate(() => [effectImg.naturalWidth, effectImg.naturalHeight,
                originalImg.naturalWidth, originalImg.naturalHeight]);
            assert.ok(natural[0] <= box[0] && natural[1] <= box[1], `${natural} within ${box}`);
            assert.ok(Math.abs(natural[0] - CLIP_WIDTH * fit) <= 1, `width ${natural[0]} at fit ${fit}`);
            assert.deepEqual(natural.slice(2), natural.slice(0, 2));

            // Live Preview asks for the same box, and draws frames of the
            // same size on canvases in the same place as the images.
            const imageBoxes = await page.evaluate(() => [effectImg, originalImg].map((el) =>
                el.getBoundingClientRect().toJSON()));
            await playing(page);
            assert.deepEqual(askedBox(requestsTo(page, '/preview_stream')[0]), box);
            const drawn = await page.evaluate(() => [effectCanvas.width, effectCanvas.height,
                originalCanvas.width, originalCanvas.height]);
            assert.deepEqual(drawn, natural);
            assert.deepEqual(await page.evaluate(() => [effectCanvas, originalCanvas].map((el) =>
                el.getBoundingClientRect().toJSON())), imageBoxes);
            await page.click('#livePreviewBtn');
            await context.close();
        });
    }

    test('a tall clip, its images side by side, is asked for at the width of one image', async () => {
        const context = await newContext(browser, { deviceScaleFactor: 2 });
        const page = await openPage(context, service);
        await uploadAndPreview(page, clip('tall.mp4'));
        const sent = await refreshed(page);
        const box = await imageBox(page, TALL_WIDTH, TALL_HEIGHT);
        assert.deepEqual(askedBox(sent), box);
        assert.ok(box[0] < 0.6 * await panelWidth(page), `${box[0]} is about half the panel`);
        await loadedImage(page);
        const natural = await page.evaluate(() => [effectImg.naturalWidth, effectImg.naturalHeight]);
        assert.ok(Math.abs(natural[0] - Math.min(TALL_WIDTH, box[0])) <= 1, `${natural} at the image's width`);
        // The image is shown at the width it was sent at, one image pixel to
        // one device pixel.
        const shown = await page.evaluate(() => effectImg.getBoundingClientRect().width * window.devicePixelRatio);
        assert.ok(Math.abs(shown - natural[0]) <= 1, `${natural[0]} shown at ${shown}`);
        await context.close();
    });

    test('a resized window asks again once, at the new size', async () => {
        const context = await newContext(browser);
        const page = await openPage(context, service);
        await uploadAndPreview(page, clip('wide.mp4'));
        await page.waitForFunction(() => resizeTimeout === null);
        const before = requestsTo(page, '/preview').length;

        // Several steps in a row, as a dragged window edge gives them.
        for (const width of [1400, 1300, 1200, 1100]) {
            await page.setViewportSize({ width, height: 900 });
        }
        await waitFor(() => requestsTo(page, '/preview').length > before, { what: 'the preview after the resize' });
        await page.waitForFunction(() => resizeTimeout === null);
        await loadedImage(page);
        const sent = requestsTo(page, '/preview').slice(before);
        assert.equal(sent.length, 1, 'one preview for the whole resize');
        const box = await imageBox(page, CLIP_WIDTH, CLIP_HEIGHT);
        assert.deepEqual(askedBox(sent[0]), box, 'the new size');
        await context.close();
    });

    test('1:1 asks for the full frame and shows it scrollable; pressed again it fits the image box', async () => {
        const context = await newContext(browser);
        const page = await openPage(context, service);
        await uploadAndPreview(page, clip('wide.mp4'));
        assert.equal(await page.getAttribute('#fullSizeBtn', 'aria-pressed'), 'false');
        assert.equal(await page.textContent('#fullSizeBtn'), '1:1');

        let before = requestsTo(page, '/preview').length;
        await page.click('#fullSizeBtn');
        await waitFor(() => requestsTo(page, '/preview').length > before, { what: 'the full-size preview' });
        let sent = requestsTo(page, '/preview').at(-1);
        assert.deepEqual(askedBox(sent), [null, null]);
        assert.equal(sent.url.searchParams.get('frame'), await page.evaluate(() => frameSlider.value));
        await page.waitForFunction((width) => effectImg.naturalWidth === width, CLIP_WIDTH);
        const shown = await page.evaluate(() => {
            const view = document.getElementById('effectView');
            return {
                pressed: fullSizeBtn.getAttribute('aria-pressed'),
                natural: [effectImg.naturalWidth, effectImg.naturalHeight],
                drawn: effectImg.getBoundingClientRect().width,
                scrolls: view.scrollWidth > view.clientWidth,
                overflow: getComputedStyle(view).overflowX,
            };
        });
        assert.deepEqual(shown, {
            pressed: 'true', natural: [CLIP_WIDTH, CLIP_HEIGHT], drawn: CLIP_WIDTH, scrolls: true, overflow: 'auto',
        });
        // Refresh Frame keeps the full size.
        assert.deepEqual(askedBox(await refreshed(page)), [null, null]);

        before = requestsTo(page, '/preview').length;
        await page.click('#fullSizeBtn');
        await waitFor(() => requestsTo(page, '/preview').length > before, { what: 'the fitted preview' });
        sent = requestsTo(page, '/preview').at(-1);
        assert.ok(askedBox(sent).every((side) => side > 0));
        await page.waitForFunction((width) => effectImg.naturalWidth < width, CLIP_WIDTH);
        assert.deepEqual(await page.evaluate(() => [fullSizeBtn.getAttribute('aria-pressed'),
            document.getElementById('effectView').scrollWidth <= document.getElementById('effectView').clientWidth]),
            ['false', true]);
        await context.close();
    });

    test('1:1 while playing streams the full frame and shows it scrollable; pressed again it fits the image box', async () => {
        const context = await newContext(browser);
        const page = await openPage(context, service);
        await uploadAndPreview(page, clip('wide.mp4'));
        const previewsBefore = requestsTo(page, '/preview').length;
        await playing(page);
        assert.ok(await page.evaluate((width) => effectCanvas.width < width, CLIP_WIDTH), 'fitted at first');

        await page.click('#fullSizeBtn');
        await waitFor(() => requestsTo(page, '/preview_stream').length === 2, { what: 'the full-size stream' });
        assert.deepEqual(askedBox(requestsTo(page, '/preview_stream')[1]), [null, null]);
        await page.waitForFunction((width) => effectCanvas.width === width, CLIP_WIDTH);
        const shown = await page.evaluate(() => {
            const view = document.getElementById('effectView');
            return {
                pressed: fullSizeBtn.getAttribute('aria-pressed'),
                size: [effectCanvas.width, effectCanvas.height],
                drawn: effectCanvas.getBoundingClientRect().width,
                scrolls: view.scrollWidth > view.clientWidth,
                overflow: getComputedStyle(view).overflowX,
                playing: [isAnimating, livePreviewBtn.textContent],
            };
        });
        assert.deepEqual(shown, {
            pressed: 'true', size: [CLIP_WIDTH, CLIP_HEIGHT], drawn: CLIP_WIDTH, scrolls: true, overflow: 'auto',
            playing: [true, '\u23F8 Pause'],
        });

        await page.click('#fullSizeBtn');
        await waitFor(() => requestsTo(page, '/preview_stream').length === 3, { what: 'the fitted stream' });
        assert.ok(askedBox(requestsTo(page, '/preview_stream')[2]).every((side) => side > 0));
        await page.waitForFunction((width) => effectCanvas.width > 0 && effectCanvas.width < width, CLIP_WIDTH);
        assert.deepEqual(await page.evaluate(() => [fullSizeBtn.getAttribute('aria-pressed'),
            document.getElementById('effectView').scrollWidth <= document.getElementById('effectView').clientWidth]),
            ['false', true]);
        assert.equal(requestsTo(page, '/preview').length, previewsBefore, 'no single-frame preview while playing');
        await page.click('#livePreviewBtn');
        await waitFor(() => page.evaluate(() => window.openBitmaps.size === 0), { what: 'the bitmaps closed' });
        await context.close();
    });
});
