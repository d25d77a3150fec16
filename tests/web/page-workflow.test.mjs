// The page's workflow in Chromium against the real service: uploads, delayed
// and live previews, rendering with progress, the browser download, and the
// way failures reach the user.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import {
    imageBox, logFetches, newContext, openPage, pageTests, requestsTo, sleep, upload, uploadAndPreview, waitFor,
    watchDrawing,
} from './support.mjs';

const WIRE_ORDER = ['shift', 'region', 'random', 'hold', 'variations', 'edge_weight', 'edge_sens', 'chunkiness',
    'wave_type', 'ca_red', 'ca_green', 'ca_blue', 'ca_blur', 'noise_type', 'noise_intensity', 'noise_size',
    'noise_speed', 'noise_random', 'relative_sizes', 'boil_rate', 'seed', 'loop_frames'];

const env = pageTests({
    prefix: 'qm-page-clips-',
    clips: {
        'landscape.mp4': { width: 320, height: 180, frames: 24 },
        'portrait.mp4': { width: 180, height: 320, frames: 24 },
        'square.mp4': { width: 200, height: 200, frames: 24 },
        'long.mp4': { width: 64, height: 48, frames: 120 },
        'single.mp4': { width: 64, height: 48, frames: 1 },
        'small.mp4': { width: 160, height: 90, frames: 24 },
        'thirty.mp4': { width: 64, height: 48, frames: 30, fps: 30 },
        'My Clip (final).mp4': { width: 160, height: 90, frames: 24, audio: true },
    },
    prepare: (env) => {
        fs.writeFileSync(env.file('notes.mp4'), 'these are notes, not a video\n');
        fs.writeFileSync(env.file('broken.gif'), 'GIF89a but nothing after it');
    },
});
const clip = env.file;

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
    return openPage(context, env.service);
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

// The display box the previews of a clip of that size are asked for, as query pairs.
async function boxPairs(page, clipWidth, clipHeight) {
    const [width, height] = await imageBox(page, clipWidth, clipHeight);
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
        const { context, page } = await env.open();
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
        const { context, page } = await env.open();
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
        const context = await newContext(env.browser);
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
            ['relative_sizes', '0'], ['boil_rate', '0'], ['seed', '42'], ['loop_frames', '0'],
            ...await boxPairs(page, 320, 180),
        ]);
        assert.equal(await pageValue(page, () => frameNum.textContent), '5');
        // Refresh Frame asks at once.
        await page.click('#refreshPreview');
        await waitFor(() => requestsTo(page, '/preview').length === before + 2, { what: 'the refresh' });
        assert.equal(requestsTo(page, '/preview_batch').length, 0);
        assert.equal(requestsTo(page, '/preview_stream').length, 0);
        await context.close();
    });
});

// Records, from now on, every frame Live Preview puts on screen with the
// frame slider and its number at that moment (window.liveShown, see
// watchDrawing), and every stream request with the frame on screen when it
// was made.
async function watchLive(page) {
    await watchDrawing(page);
    await page.evaluate(() => {
        window.streamCalls = [];
        const fetch = window.fetch;
        window.fetch = function (url, options) {
            if (String(url).startsWith('/preview_stream?')) {
                window.streamCalls.push({ url: String(url), onScreen: currentAnimFrame, stream: streamId });
            }
            return fetch.call(this, url, options);
        };
    });
}

const RATE_LABEL = /^Playing (\d+) fps$|^Playing \d+ of (\d+) fps$/;

// The page's blob as base64 text: window.liveBlobs[index][side] (0 the
// original, 1 the processed image).
function shownJpeg(page, index, side) {
    return page.evaluate(async ([index, side]) => {
        const bytes = new Uint8Array(await window.liveBlobs[index][side].arrayBuffer());
        let text = '';
        for (const byte of bytes) text += String.fromCharCode(byte);
        return btoa(text);
    }, [index, side]);
}

// The single-frame preview of `frame` with the settings and the box of a
// stream request: the very frames the stream sends.
async function streamFrame(stream, frame) {
    const params = new URLSearchParams(stream.url.searchParams);
    params.delete('loop');
    params.set('frame', String(frame));
    return (await fetch(`${env.service.origin}/preview?${params}`)).json();
}

// One record of /preview_stream: the header's length (4 bytes, big-endian),
// the JSON header, the original JPEG and the processed JPEG.
function streamRecord(frame, original, effect) {
    const header = Buffer.from(JSON.stringify({ effect: effect.length, fps: 24, frame, original: original.length }));
    const length = Buffer.alloc(4);
    length.writeUInt32BE(header.length);
    return Buffer.concat([length, header, original, effect]);
}

// Where the previews are and what they show: the images' and the canvases'
// display, box and pixel size.
function previewState(page) {
    return page.evaluate(() => Object.fromEntries([originalImg, effectImg, originalCanvas, effectCanvas].map((el) => {
        const rect = el.getBoundingClientRect();
        const size = el instanceof HTMLImageElement ? [el.naturalWidth, el.naturalHeight] : [el.width, el.height];
        return [el.id, { display: el.style.display, box: [rect.left, rect.top, rect.width, rect.height], size }];
    })));
}

describe('live preview', () => {
    test('streams from the slider\'s frame: loading label, frames in order with the slider, looping, Pause keeping the frame', async (t) => {
        const { context, page } = await env.open();
        await uploadAndPreview(page, clip('small.mp4'));
        const single = page.waitForResponse((r) => new URL(r.url()).pathname === '/preview');
        await setControl(page, 'frameSlider', '5');
        await single;
        await page.waitForFunction(() => previewTimeout === null);
        await watchLive(page);
        const previewsBefore = requestsTo(page, '/preview').length;
        await page.waitForFunction(() => effectImg.complete && originalImg.complete);
        const still = await previewState(page);

        // idle -> loading -> playing. The stream is held until the loading
        // label has been seen: a small clip's first frames can come first.
        let release;
        const released = new Promise((resolve) => { release = resolve; });
        const hold = async (route) => { await released; await route.continue(); };
        await page.route(/\/preview_stream\?/, hold);
        const pressed = Date.now();
        await page.click('#livePreviewBtn');
        assert.deepEqual(await pageValue(page, () => [livePreviewBtn.textContent, liveRate.textContent]),
            ['\u23F3 Loading...', '']);
        release();
        await waitFor(() => pageValue(page, () => window.liveShown.length > 0), { what: 'the first frame' });
        t.diagnostic(`first frame ${Date.now() - pressed} ms after the press (the stream held until the label was read)`);
        await page.unroute(/\/preview_stream\?/, hold);
        const [first] = requestsTo(page, '/preview_stream');
        assert.deepEqual(queryPairs(first).map(([k]) => k),
            ['upload_id', 'frame', 'loop', ...WIRE_ORDER, 'max_width', 'max_height']);
        assert.deepEqual([first.url.searchParams.get('frame'), first.url.searchParams.get('loop')], ['5', '1']);
        assert.deepEqual(queryPairs(first).slice(-2), await boxPairs(page, 160, 90));
        assert.equal(await pageValue(page, () => livePreviewBtn.textContent), '\u23F8 Pause');
        // The frames are drawn on canvases in the images' place: the same
        // box, and pixels of the same size as the single-frame preview's.
        const playing = await previewState(page);
        for (const [canvas, image] of [['originalCanvas', 'originalImg'], ['effectCanvas', 'effectImg']]) {
            assert.deepEqual([playing[canvas].display, playing[image].display], ['block', 'none'], canvas);
            assert.deepEqual(playing[canvas].box, still[image].box, canvas);
            assert.deepEqual(playing[canvas].size, still[image].size, canvas);
        }

        // In clip order from frame 5, past the last frame to frame 0, the
        // frame slider and its number on the frame shown.
        await waitFor(() => pageValue(page, () => window.liveShown.length >= 30), { timeout: 30000, what: '30 frames' });
        const shown = await pageValue(page, () => window.liveShown.slice(0, 30));
        assert.deepEqual(shown.map((s) => s.frame), [...Array(30).keys()].map((i) => (5 + i) % 24));
        assert.deepEqual(shown.map((s) => [s.slider, s.number]), shown.map((s) => [String(s.frame), String(s.frame)]));
        assert.deepEqual(shown.map((s) => s.originalFrame), shown.map((s) => s.frame), 'the original drawn with each');
        assert.ok(shown.every((s) => s.size.join('x') === still.effectImg.size.join('x')));
        // What is drawn is the stream's frame: the first, and frame 0 after the loop.
        for (const index of [0, 19]) {
            const sent = await streamFrame(first, shown[index].frame);
            assert.equal(await shownJpeg(page, index, 0), sent.original, `original of frame ${shown[index].frame}`);
            assert.equal(await shownJpeg(page, index, 1), sent.effect, `effect of frame ${shown[index].frame}`);
        }
        // Without object URLs; only a few frames decoded ahead at a time
        // (the page decodes four frames, two bitmaps each).
        assert.deepEqual(await pageValue(page, () => [window.objectUrls, window.mostOpen <= 8]), [0, true]);
        assert.equal(requestsTo(page, '/preview_stream').length, 1, 'one stream loops');
        assert.equal(requestsTo(page, '/preview').length, previewsBefore, 'no single-frame previews while playing');
        // The rate label: the clip's 24 fps kept, or what is achieved of them.
        const label = await waitFor(async () => {
            const text = await pageValue(page, () => liveRate.textContent);
            return RATE_LABEL.test(text) ? text : null;
        }, { what: 'the rate label' });
        const [, kept, of] = label.match(RATE_LABEL);
        assert.equal(kept ?? of, '24', label);

        // Pause ends the stream and keeps the frame on screen: the last frame
        // drawn stays on the canvases, and every bitmap decoded is closed.
        const aborted = page.waitForEvent('requestfailed', (r) => new URL(r.url()).pathname === '/preview_stream');
        await page.click('#livePreviewBtn');
        const paused = await pageValue(page, () => [effectCanvas.toDataURL(), originalCanvas.toDataURL(),
            frameSlider.value, currentAnimFrame, window.liveShown.length]);
        await aborted;
        await waitFor(() => pageValue(page, () => window.openBitmaps.size === 0), { what: 'the bitmaps closed' });
        await sleep(200);
        assert.deepEqual(await pageValue(page, () => [livePreviewBtn.textContent, isAnimating, liveRate.textContent,
            effectCanvas.toDataURL(), originalCanvas.toDataURL(), frameSlider.value, String(currentAnimFrame),
            window.liveShown.length, window.openBitmaps.size, buffer.length]),
            ['\u25B6 Live Preview', false, '', paused[0], paused[1], paused[2], paused[2], paused[4], 0, 0]);
        assert.equal(String(paused[3]), paused[2]);
        assert.equal(String(await pageValue(page, () => window.liveShown.at(-1).frame)), paused[2]);
        const onScreen = await previewState(page);
        assert.deepEqual([onScreen.effectCanvas.display, onScreen.originalCanvas.display, onScreen.effectImg.display,
            onScreen.originalImg.display], ['block', 'block', 'none', 'none']);
        // The canvases hold the last frame drawn: its JPEGs drawn afresh give the same pixels.
        const redrawn = await page.evaluate(async () => Promise.all(window.liveBlobs.at(-1).map(async (blob) => {
            const bitmap = await createImageBitmap(blob);
            const canvas = document.createElement('canvas');
            [canvas.width, canvas.height] = [bitmap.width, bitmap.height];
            canvas.getContext('2d', { alpha: false }).drawImage(bitmap, 0, 0);
            bitmap.close();
            return canvas.toDataURL();
        })));
        assert.deepEqual(redrawn, [paused[1], paused[0]]);
        // While paused, changes ask for single frames again.
        await setControl(page, 'random', '0.7');
        await waitFor(() => requestsTo(page, '/preview').length === previewsBefore + 1, { what: 'a single preview' });
        assert.equal(requestsTo(page, '/preview').at(-1).url.searchParams.get('frame'), paused[2]);
        // Its images take the canvases' place again, and the canvases give back their pixels.
        await page.waitForFunction(() => effectImg.style.display === 'block');
        const back = await previewState(page);
        assert.deepEqual([back.effectCanvas.display, back.originalCanvas.display, back.effectImg.display,
            back.originalImg.display, back.effectCanvas.size, back.originalCanvas.size],
        ['none', 'none', 'block', 'block', [0, 0], [0, 0]]);
        assert.deepEqual(back.effectImg.box, still.effectImg.box);
        await context.close();
    });

    test('a burst of changes while playing restarts the stream once, from the frame on screen', async () => {
        const { context, page } = await env.open();
        await uploadAndPreview(page, clip('long.mp4'));
        await watchLive(page);
        const previewsBefore = requestsTo(page, '/preview').length;
        await page.click('#livePreviewBtn');
        await waitFor(() => pageValue(page, () => window.liveShown.length >= 5), { what: 'frames' });
        const aborted = page.waitForEvent('requestfailed', (r) => new URL(r.url()).pathname === '/preview_stream');
        for (const value of ['0.5', '0.6', '0.4']) await setControl(page, 'random', value);
        await waitFor(() => pageValue(page, () => window.streamCalls.length === 2), { what: 'the new stream' });
        await aborted;
        await waitFor(() => pageValue(page, () => previewTimeout === null &&
            window.liveShown.some((s) => s.stream === window.streamCalls[1].stream)), { what: 'its frames' });
        const [calls, shown] = await pageValue(page, () => [window.streamCalls, window.liveShown]);
        assert.equal(calls.length, 2, 'one restart for the burst');
        assert.equal(requestsTo(page, '/preview').length, previewsBefore, 'no single-frame preview while playing');
        const sent = requestsTo(page, '/preview_stream')[1];
        assert.equal(sent.url.searchParams.get('random'), '0.4');
        assert.equal(sent.url.searchParams.get('loop'), '1');
        // The frame asked for is the frame on screen when the old stream ended...
        const lastOld = shown.filter((s) => s.stream === calls[0].stream).at(-1);
        assert.equal(sent.url.searchParams.get('frame'), String(calls[1].onScreen));
        assert.equal(lastOld.frame, calls[1].onScreen);
        // ...and the new stream plays on from it.
        const firstNew = shown.find((s) => s.stream === calls[1].stream);
        assert.equal(firstNew.frame, calls[1].onScreen);
        assert.equal(await pageValue(page, () => livePreviewBtn.textContent), '\u23F8 Pause');
        // The frames of the aborted stream that were decoded are closed too.
        await page.click('#livePreviewBtn');
        await waitFor(() => pageValue(page, () => window.openBitmaps.size === 0), { what: 'the bitmaps closed' });
        assert.deepEqual(await pageValue(page, () => [window.objectUrls, window.mostOpen <= 8]), [0, true]);
        await context.close();
    });

    test('a frame that cannot be decoded ends the live preview with a message, every bitmap closed', async () => {
        const { context, page } = await env.open();
        await uploadAndPreview(page, clip('small.mp4'));
        await watchLive(page);
        const shownImages = await pageValue(page, () => [originalImg.src, effectImg.src]);
        // A stream of one record whose processed JPEG is no picture.
        const frame = await (await fetch(`${env.service.origin}/preview?upload_id=` +
            `${await pageValue(page, () => uploadId)}&frame=0`)).json();
        const original = Buffer.from(frame.original, 'base64');
        await page.route(/\/preview_stream\?/, (route) => route.fulfill({
            status: 200, contentType: 'application/octet-stream',
            body: streamRecord(0, original, Buffer.from('not a picture')),
        }));
        await page.click('#livePreviewBtn');
        await waitFor(() => pageValue(page, () => !isAnimating), { what: 'the end of the live preview' });
        assert.deepEqual(await pageValue(page, () => [previewNotice.hidden, previewNotice.textContent,
            livePreviewBtn.textContent, liveRate.textContent, window.liveShown.length, originalImg.src, effectImg.src,
            effectImg.checkVisibility(), effectCanvas.checkVisibility()]),
        [false, 'The live preview could not be made.', '\u25B6 Live Preview', '', 0, ...shownImages, true, false]);
        assert.ok(page.consoleErrors.some((text) => text.startsWith('Live preview error:')), page.consoleErrors.join('\n'));
        // The original's bitmap was decoded, and closed unshown.
        await waitFor(() => pageValue(page, () => window.openBitmaps.size === 0), { what: 'the bitmaps closed' });
        assert.equal(await pageValue(page, () => window.mostOpen), 1);
        await context.close();
    });

    for (const byteReader of [true, false]) {
        test(`records larger than the read buffer play whole, ${byteReader ? 'read into it' : 'copied in chunk by chunk'}`, async () => {
            const { context, page } = await env.open();
            await uploadAndPreview(page, clip('small.mp4'));
            await watchLive(page);
            if (!byteReader) {
                // As in a browser whose response bodies are no byte streams.
                await page.evaluate(() => {
                    const getReader = ReadableStream.prototype.getReader;
                    ReadableStream.prototype.getReader = function (options) {
                        if (options && options.mode === 'byob') throw new TypeError('not a byte stream');
                        return getReader.call(this, options);
                    };
                });
            }
            // Frames 3, 4 and 5; frame 4's processed JPEG carries 3 MB after
            // its end, which a JPEG decoder passes over.
            const uploadId = await pageValue(page, () => uploadId);
            const jpegs = [];
            for (const frame of [3, 4, 5]) {
                const reply = await (await fetch(`${env.service.origin}/preview?upload_id=${uploadId}&frame=${frame}`)).json();
                jpegs.push([Buffer.from(reply.original, 'base64'), Buffer.from(reply.effect, 'base64')]);
            }
            jpegs[1][1] = Buffer.concat([jpegs[1][1], Buffer.alloc(3 * 1024 * 1024, 7)]);
            await page.route(/\/preview_stream\?/, (route) => route.fulfill({
                status: 200, contentType: 'application/octet-stream',
                body: Buffer.concat(jpegs.map(([original, effect], k) => streamRecord(3 + k, original, effect))),
            }));
            await page.click('#livePreviewBtn');
            await waitFor(() => pageValue(page, () => window.liveShown.length === 3), { what: 'the three frames' });
            assert.deepEqual(await pageValue(page, () => window.liveShown.map((s) => s.frame)), [3, 4, 5]);
            for (let k = 0; k < 3; ++k) {
                assert.equal(await shownJpeg(page, k, 0), jpegs[k][0].toString('base64'), `original ${k}`);
                assert.equal(await shownJpeg(page, k, 1), jpegs[k][1].toString('base64'), `effect ${k}`);
            }
            await page.click('#livePreviewBtn');
            await waitFor(() => pageValue(page, () => window.openBitmaps.size === 0), { what: 'the bitmaps closed' });
            assert.deepEqual(page.consoleErrors, []);
            await context.close();
        });
    }

    test('the rate label names the clip\'s rate of a 30 fps clip', async () => {
        const { context, page } = await env.open();
        await uploadAndPreview(page, clip('thirty.mp4'));
        await page.click('#livePreviewBtn');
        const label = await waitFor(async () => {
            const text = await pageValue(page, () => liveRate.textContent);
            return RATE_LABEL.test(text) ? text : null;
        }, { what: 'the rate label' });
        const [, kept, of] = label.match(RATE_LABEL);
        assert.equal(kept ?? of, '30', label);
        assert.equal(await pageValue(page, () => animFps), 30);
        await page.click('#livePreviewBtn');
        assert.equal(await pageValue(page, () => liveRate.textContent), '');
        await context.close();
    });
});

describe('render', () => {
    test('progress, completion and the browser download under the sanitised name', async () => {
        const context = await newContext(env.browser);
        await logFetches(context);
        const page = await openPage(context, env.service);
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
        const outputs = fs.readdirSync(env.service.outputs).filter((f) => f === `${jobId}_lineboil.mp4`);
        assert.equal(outputs.length, 1);
        assert.deepEqual(fs.readFileSync(saved), fs.readFileSync(path.join(env.service.outputs, outputs[0])));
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
        const { context, page } = await env.open();
        const reply = await upload(page, clip('landscape.mp4'));
        const { upload_id: uploadId } = await reply.json();
        fs.rmSync(path.join(env.service.uploads, `${uploadId}_input.mp4`));
        await page.click('#processBtn');
        await page.waitForFunction(() => !processBtn.disabled, null, { timeout: 60000 });
        const jobId = await pageValue(page, () => jobId);
        const status = await (await fetch(`${env.service.origin}/status/${jobId}`)).json();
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
        const { context, page } = await env.open();

        // A text file named .mp4: the service answers zero frames. The
        // message sits under the drop zone in the error colour; the drop
        // zone does not show the file as taken.
        await upload(page, clip('notes.mp4'));
        assert.deepEqual(await pageValue(page, () => [uploadError.hidden, uploadError.textContent,
            getComputedStyle(uploadError).color, uploadError.previousElementSibling.id, previewNotice.hidden,
            processBtn.disabled, livePreviewBtn.disabled, refreshPreview.disabled, frameSlider.disabled,
            dropZone.className, fileName.textContent, uploadId]),
        [false, 'notes.mp4 could not be read as a video.', 'rgb(224, 96, 74)', 'dropZone', true,
            true, true, true, true, 'drop-zone', '', null]);
        const errorBox = await page.$eval('#uploadError', (e) => e.getBoundingClientRect().toJSON());
        assert.ok(errorBox.bottom <= 1000 && errorBox.height > 0, 'the message is in the window');

        await upload(page, clip('broken.gif'));
        const notice = await pageValue(page, () => uploadError.textContent);
        assert.match(notice, /^Failed to process GIF: ./);
        assert.equal(await pageValue(page, () => processBtn.disabled), true);
        assert.equal(requestsTo(page, '/preview').length, 0);

        // The service answers its HTML error page when it cannot store the file.
        const moved = env.service.uploads + '.away';
        fs.renameSync(env.service.uploads, moved);
        try {
            const response = await upload(page, clip('landscape.mp4'));
            assert.equal(response.status(), 500);
        } finally {
            fs.renameSync(moved, env.service.uploads);
        }
        await waitFor(() => page.dialogs.length === 1, { what: 'the alert' });
        assert.equal(page.dialogs[0].type, 'alert');
        assert.match(page.dialogs[0].message, /^Error uploading: ./);
        assert.deepEqual(await pageValue(page, () => [dropZone.className, fileName.textContent, processBtn.disabled]),
            ['drop-zone', '', true]);

        // A good upload clears the message.
        await uploadAndPreview(page, clip('landscape.mp4'));
        assert.deepEqual(await pageValue(page, () => [previewNotice.hidden, uploadError.hidden,
            dropZone.className, fileName.textContent]), [true, true, 'drop-zone has-file', 'landscape.mp4']);

        // A refusal after it leaves the clip current and the drop zone as it was.
        const current = await pageValue(page, () => uploadId);
        await upload(page, clip('notes.mp4'));
        assert.deepEqual(await pageValue(page, () => [uploadId, processBtn.disabled, frameSlider.disabled,
            dropZone.className, fileName.textContent, uploadError.textContent]),
        [current, false, false, 'drop-zone has-file', 'landscape.mp4', 'notes.mp4 could not be read as a video.']);
        await uploadAndPreview(page, clip('small.mp4'));
        await context.close();
    });

    test('preview, live preview and render refusals', async () => {
        const { context, page } = await env.open();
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
        fs.rmSync(path.join(env.service.uploads, `${reply.upload_id}_input.mp4`));
        const refused = page.waitForResponse((r) => new URL(r.url()).pathname === '/preview');
        await page.click('#refreshPreview');
        assert.equal((await refused).status(), 400);
        await waitFor(() => pageValue(page, () => previewNotice.textContent === 'Cannot read frame'),
            { what: 'the frame message' });
        assert.deepEqual(await pageValue(page, () => [originalImg.src, effectImg.src, refreshPreview.disabled]),
            [...shownImages, false]);

        await page.click('#livePreviewBtn');
        await waitFor(() => pageValue(page, () => !isLoadingStream && previewNotice.textContent !== 'Cannot read frame'),
            { what: 'the stream message' });
        assert.deepEqual(await pageValue(page, () => [previewNotice.textContent, livePreviewBtn.textContent,
            isAnimating, livePreviewBtn.disabled]), ['Cannot open video', '\u25B6 Live Preview', false, false]);
        assert.ok(page.consoleErrors.some((text) => text.startsWith('Live preview error:')));
        // The images stay; the live preview's canvases never showed.
        assert.deepEqual(await pageValue(page, () => [originalImg.src, effectImg.src, effectImg.checkVisibility(),
            originalCanvas.checkVisibility(), effectCanvas.checkVisibility()]), [...shownImages, true, false, false]);
        assert.deepEqual(page.dialogs, []);
        await context.close();
    });
});
