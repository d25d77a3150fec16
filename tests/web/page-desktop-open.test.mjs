// Choosing a clip in the desktop window: the page's picker asks the native
// bridge (a stand-in object here, as the window would inject it) for the Open
// dialog with the file types of its own file input, and opens the chosen
// file in place through open_local; a dismissed dialog changes nothing. In a
// browser, or with a bridge that cannot show the dialog, the picker is the
// page's own. The real service runs in desktop mode; the stand-in's
// open_local answers with a real upload's reply.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { before, describe, test } from 'node:test';

import { pageTests, waitFor } from './support.mjs';

const env = pageTests({
    prefix: 'qm-page-clips-',
    services: { service: { desktop: true } },
    clips: { 'far.mp4': { width: 160, height: 90, frames: 12 } },
});
let page;
let reply;

before(async () => {
    await env.started();
    const form = new FormData();
    form.append('video', new Blob([fs.readFileSync(env.file('far.mp4'))]), 'far.mp4');
    reply = await (await fetch(env.service.url + 'upload', { method: 'POST', body: form })).json();
    assert.ok(reply.upload_id, JSON.stringify(reply));
    ({ page } = await env.open());
    await page.waitForFunction(() => isDesktop === true);
    // Counts the openings of the page's own file input.
    await page.evaluate(() => {
        window.inputClicks = 0;
        const input = document.getElementById('fileInput');
        input.click = () => { window.inputClicks += 1; };
    });
});

// A stand-in bridge whose choose_file answers `chosen` (or throws `failure`)
// and whose open_local answers `opened`; its calls go into window.calls.
async function setBridge({ chosen, failure, opened, withChooser = true }) {
    await page.evaluate(({ chosen, failure, opened, withChooser }) => {
        window.calls = [];
        const later = (value) => new Promise((resolve) => setTimeout(() => resolve(value), 20));
        const bridge = {
            open_local(filePath) {
                window.calls.push(['open_local', filePath]);
                return later(opened);
            },
        };
        if (withChooser) {
            bridge.choose_file = (accept) => {
                window.calls.push(['choose_file', accept]);
                if (failure !== undefined) return Promise.reject(new Error(failure));
                return later(chosen);
            };
        }
        Object.defineProperty(window, 'quivermark', { value: bridge, configurable: true });
    }, { chosen, failure, opened, withChooser });
}

// The drop zone, the clip and what the picker did.
function shown() {
    return page.evaluate(() => ({
        name: document.getElementById('fileName').textContent,
        uploadId,
        frames: totalFrames,
        error: document.getElementById('uploadError').hidden
            ? null : document.getElementById('uploadError').textContent,
        calls: window.calls,
        inputClicks: window.inputClicks,
    }));
}

async function settle() {
    await page.waitForFunction(() => !document.getElementById('dropZone').classList.contains('loading'));
    await new Promise((resolve) => setTimeout(resolve, 100));
}

describe('desktop picker', () => {
    test('the chosen file is opened in place with the picker\'s file types', async () => {
        await setBridge({ chosen: { ok: true, path: '/films/far.mp4', name: 'far.mp4' }, opened: reply });
        const preview = page.waitForResponse((r) => new URL(r.url()).pathname === '/preview');
        await page.click('#dropZone');
        await preview;
        await settle();
        const accept = await page.evaluate(() => document.getElementById('fileInput').accept);
        assert.match(accept, /\.mp4.*\.gif.*\.zip/);
        assert.deepEqual(await shown(), {
            name: 'far.mp4', uploadId: reply.upload_id, frames: 12, error: null,
            calls: [['choose_file', accept], ['open_local', '/films/far.mp4']], inputClicks: 0,
        });
        await page.waitForFunction(() => document.getElementById('effectImg').style.display === 'block');
    });

    test('a dismissed dialog changes nothing', async () => {
        const before = await shown();
        await setBridge({ chosen: { ok: false, error: 'cancelled' } });
        await page.focus('#dropZone');
        await page.keyboard.press('Enter');
        await waitFor(async () => (await shown()).calls.length === 1, { what: 'the dialog asked for' });
        await settle();
        assert.deepEqual(await shown(), { ...before, calls: [['choose_file', before.calls[0][1]]] });
    });

    test('a dialog that cannot be shown says so and keeps the clip', async () => {
        await setBridge({ failure: 'No window is open to show the Open dialog' });
        await page.click('#dropZone');
        await waitFor(async () => (await shown()).error !== null, { what: 'the error' });
        const state = await shown();
        assert.equal(state.error, 'The file could not be chosen: No window is open to show the Open dialog');
        assert.equal(state.uploadId, reply.upload_id);
        assert.equal(state.inputClicks, 0);
    });

    test('without the Open dialog in the bridge the page\'s own picker opens', async () => {
        await setBridge({ withChooser: false });
        await page.click('#dropZone');
        assert.equal((await shown()).inputClicks, 1);
        assert.deepEqual((await shown()).calls, []);
    });

    test('a preset dropped from the file manager is loaded, not opened as a clip', async () => {
        await setBridge({ chosen: { ok: false, error: 'cancelled' }, opened: reply });
        await page.evaluate(() => {
            const transfer = new DataTransfer();
            transfer.items.add(new File(['{"shift": "9"}'], 'look.json', { type: 'application/json' }));
            transfer.setData('text/uri-list', 'file:///presets/look.json');
            document.getElementById('dropZone').dispatchEvent(
                new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
        });
        await page.waitForFunction(() => document.getElementById('shift').value === '9');
        assert.deepEqual((await shown()).calls, []);
    });

    test('a folder dropped from the file manager goes as one sequence, not opened in place', async () => {
        await setBridge({ chosen: { ok: false, error: 'cancelled' }, opened: reply });
        const bodies = [];
        await page.route('**/upload', async (route) => {
            bodies.push((route.request().postDataBuffer() || Buffer.alloc(0)).toString('latin1'));
            await route.fulfill({ json: reply });
        });
        try {
            const uploaded = page.waitForResponse((r) => new URL(r.url()).pathname === '/upload');
            await page.evaluate(() => {
                // The folder's entry as the file manager's drop gives it.
                const frames = ['shot_0001.png', 'shot_0002.png'].map((name) => ({
                    isFile: true, isDirectory: false, name,
                    file: (done) => done(new File(['png'], name, { type: 'image/png' })),
                }));
                const folder = {
                    isFile: false, isDirectory: true, name: 'shots',
                    createReader: () => {
                        let given = false;
                        return {
                            readEntries: (done) => {
                                const batch = given ? [] : frames;
                                given = true;
                                done(batch);
                            },
                        };
                    },
                };
                const original = DataTransferItem.prototype.webkitGetAsEntry;
                DataTransferItem.prototype.webkitGetAsEntry = () => folder;
                const transfer = new DataTransfer();
                transfer.items.add(new File([''], 'shots'));
                transfer.setData('text/uri-list', 'file:///films/shots');
                document.getElementById('dropZone').dispatchEvent(
                    new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
                DataTransferItem.prototype.webkitGetAsEntry = original;
            });
            await uploaded;
            await settle();
        } finally {
            await page.unroute('**/upload');
        }
        assert.deepEqual((await shown()).calls, []);
        assert.equal(bodies.length, 1);
        assert.match(bodies[0], /filename="shots\.zip"/);
        assert.match(bodies[0], /shots\/shot_0002\.png/);
    });
});
