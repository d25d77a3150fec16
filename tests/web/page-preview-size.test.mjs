// Previews sized to the screen, in Chromium against the real service: the
// page asks for the picture at the size it is shown, in device pixels and
// never more than the clip, asks again once after the window has been
// resized or the zoom changed; zoom and pan; the live preview alike.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { imageBox, pageTests, placeInView, requestsTo, uploadAndPreview, waitFor, watchDrawing } from './support.mjs';

const CLIP_WIDTH = 1280;
const CLIP_HEIGHT = 720;
const TALL_WIDTH = 720;
const TALL_HEIGHT = 1280;

const env = pageTests({
    prefix: 'qm-page-size-clips-',
    clips: {
        'wide.mp4': { width: CLIP_WIDTH, height: CLIP_HEIGHT, frames: 3 },
        'tall.mp4': { width: TALL_WIDTH, height: TALL_HEIGHT, frames: 3 },
    },
});
const clip = env.file;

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
            const { context, page } = await env.open({ deviceScaleFactor: scale });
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
        const { context, page } = await env.open({ deviceScaleFactor: 2 });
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
        const { context, page } = await env.open();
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

    // The clip point under (x, y) of the processed frame's view, from the
    // picture's place there.
    function clipPointAt(place, [x, y]) {
        return [(x - place[0]) / place[2] * CLIP_WIDTH, (y - place[1]) / place[3] * CLIP_HEIGHT];
    }

    async function previewAfter(page, action) {
        const before = requestsTo(page, '/preview').length;
        await action();
        await waitFor(() => requestsTo(page, '/preview').length > before, { what: 'the preview at the new size' });
        await page.waitForFunction(() => resizeTimeout === null);
        return requestsTo(page, '/preview').at(-1);
    }

    test('zoom about the pointer: every view alike, the sizes asked follow it up to the clip\'s own, 1:1, fit, drag pans', async () => {
        const { context, page } = await env.open({ viewport: { width: 1280, height: 720 } });
        await uploadAndPreview(page, clip('wide.mp4'));
        await page.waitForFunction(() => resizeTimeout === null);
        const fit = await page.evaluate(() => Math.min(effectView.clientWidth / 1280, effectView.clientHeight / 720));
        assert.ok(fit < 0.6, `fitted at ${fit}`);
        assert.equal(await page.textContent('#zoomLevel'), `Fit ${Math.round(fit * 100)}%`);

        // The wheel over a point of the picture: that point stays under the
        // pointer (once the picture is larger than its view: a smaller one
        // stays in the middle).
        const view = await page.$eval('#effectView', (v) => v.getBoundingClientRect().toJSON());
        const picture = await placeInView(page, 'effectImg');
        // (Mouse events come at whole pixels of the window.)
        const client = [Math.round(view.left + picture[0] + picture[2] * 0.35),
            Math.round(view.top + picture[1] + picture[3] * 0.4)];
        const at = [client[0] - view.left, client[1] - view.top];
        const before = clipPointAt(picture, at);
        await page.mouse.move(client[0], client[1]);
        let sent = await previewAfter(page, () => page.mouse.wheel(0, -450));
        const zoom = await page.evaluate(() => viewZoom);
        assert.ok(zoom > fit * 1.5 && zoom <= 8, `zoomed to ${zoom}`);
        const after = clipPointAt(await placeInView(page, 'effectImg'), at);
        assert.ok(Math.abs(after[0] - before[0]) < 0.5 && Math.abs(after[1] - before[1]) < 0.5, `${before} -> ${after}`);
        assert.equal(await page.textContent('#zoomLevel'), `${Math.round(zoom * 100)}%`);
        // The original shows the same part of the clip.
        assert.deepEqual(await placeInView(page, 'originalImg'), await placeInView(page, 'effectImg'));
        // Asked for the pixels shown, no more.
        assert.deepEqual(askedBox(sent), await imageBox(page, CLIP_WIDTH, CLIP_HEIGHT, zoom));
        assert.ok(askedBox(sent)[0] < CLIP_WIDTH);
        await page.waitForFunction((w) => effectImg.naturalWidth === w, askedBox(sent)[0]);

        // 1 is 1:1: the clip's own pixels, one to a screen pixel; above it
        // nothing more is asked for.
        sent = await previewAfter(page, () => page.keyboard.press('1'));
        assert.deepEqual(askedBox(sent), [CLIP_WIDTH, CLIP_HEIGHT]);
        assert.deepEqual(await page.evaluate(() => [viewZoom, zoomLevel.textContent, fullSizeBtn.getAttribute('aria-pressed'),
            effectImg.getBoundingClientRect().width]), [1, '100%', 'true', CLIP_WIDTH]);
        const previews = requestsTo(page, '/preview').length;
        await page.keyboard.press('+');
        await page.keyboard.press('+');
        await page.waitForFunction(() => resizeTimeout === null);
        assert.equal(await page.textContent('#zoomLevel'), '156%');
        assert.equal(requestsTo(page, '/preview').length, previews, 'the clip\'s size is already in hand');
        for (let i = 0; i < 20; ++i) await page.keyboard.press('+');
        assert.equal(await page.evaluate(() => viewZoom), 8);
        for (let i = 0; i < 30; ++i) await page.keyboard.press('-');
        assert.equal(await page.evaluate(() => viewZoom), 0.25);

        // Dragging pans every view alike, by the distance dragged.
        await page.keyboard.press('1');
        const start = await placeInView(page, 'effectImg');
        await page.mouse.move(view.left + 200, view.top + 150);
        await page.mouse.down();
        await page.mouse.move(view.left + 150, view.top + 120, { steps: 4 });
        await page.mouse.up();
        const moved = await placeInView(page, 'effectImg');
        assert.deepEqual([moved[0] - start[0], moved[1] - start[1]], [-50, -30]);
        assert.deepEqual(await placeInView(page, 'originalImg'), moved);

        // 0 fits again, and asks for the fitted size.
        sent = await previewAfter(page, () => page.keyboard.press('0'));
        assert.deepEqual(askedBox(sent), await imageBox(page, CLIP_WIDTH, CLIP_HEIGHT));
        assert.equal(await page.evaluate(() => viewZoom), null);
        await context.close();
    });

    test('zooming while playing streams the size shown; 1:1 the clip\'s own', async () => {
        const { context, page } = await env.open();
        await uploadAndPreview(page, clip('wide.mp4'));
        const previewsBefore = requestsTo(page, '/preview').length;
        await playing(page);
        assert.ok(await page.evaluate((width) => effectCanvas.width < width, CLIP_WIDTH), 'fitted at first');

        await page.click('#fullSizeBtn');
        await waitFor(() => requestsTo(page, '/preview_stream').length === 2, { what: 'the full-size stream' });
        assert.deepEqual(askedBox(requestsTo(page, '/preview_stream')[1]), [CLIP_WIDTH, CLIP_HEIGHT]);
        await page.waitForFunction((width) => effectCanvas.width === width, CLIP_WIDTH);
        assert.deepEqual(await page.evaluate(() => [fullSizeBtn.getAttribute('aria-pressed'),
            effectCanvas.getBoundingClientRect().width, isAnimating]), ['true', CLIP_WIDTH, true]);

        await page.click('#fullSizeBtn');
        await waitFor(() => requestsTo(page, '/preview_stream').length === 3, { what: 'the fitted stream' });
        assert.deepEqual(askedBox(requestsTo(page, '/preview_stream')[2]), await imageBox(page, CLIP_WIDTH, CLIP_HEIGHT));
        await page.waitForFunction((width) => effectCanvas.width > 0 && effectCanvas.width < width, CLIP_WIDTH);
        assert.equal(requestsTo(page, '/preview').length, previewsBefore, 'no single-frame preview while playing');
        await page.click('#livePreviewBtn');
        await waitFor(() => page.evaluate(() => window.openBitmaps.size === 0), { what: 'the bitmaps closed' });
        await context.close();
    });
});
