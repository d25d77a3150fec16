// Saving a finished render from the page in the desktop window: the native
// bridge (a stand-in object here, as the window would inject it), the
// fallback to /save, the saved row and Show in Finder. The real service runs
// in desktop mode with HOME in a temporary folder.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe, test } from 'node:test';

import { logFetches, newContext, openPage, pageTests, requestsTo, uploadAndPreview, waitFor } from './support.mjs';

const env = pageTests({
    prefix: 'qm-page-clips-',
    services: { service: { desktop: true } },
    clips: { 'Desk Clip.mp4': { width: 160, height: 90, frames: 12 } },
});
let page;
let jobId;
let output;

before(async () => {
    await env.started();
    const context = await newContext(env.browser);
    await logFetches(context);
    page = await openPage(context, env.service);
    await uploadAndPreview(page, env.file('Desk Clip.mp4'));
    await page.click('#processBtn');
    await page.waitForFunction(() => downloadBtn.style.display === 'block', null, { timeout: 120000 });
    jobId = await page.evaluate(() => jobId);
    output = path.join(env.service.outputs, `${jobId}_lineboil.mp4`);
});

// Installs a stand-in bridge whose save_output answers `result` (or throws
// `failure`), available `delayMs` after now; none at all when `result` and
// `failure` are both undefined.
async function setBridge({ result, failure, delayMs = 0 } = {}) {
    await page.evaluate(({ result, failure, delayMs }) => {
        delete window.quivermark;
        window.bridgeCalls = [];
        if (result === undefined && failure === undefined) return;
        const install = () => {
            window.quivermark = {
                save_output(id) {
                    window.bridgeCalls.push(id);
                    if (failure !== undefined) return Promise.reject(new Error(failure));
                    return new Promise((resolve) => setTimeout(() => resolve(result), 20));
                },
            };
        };
        if (delayMs > 0) setTimeout(install, delayMs);
        else install();
    }, { result, failure, delayMs });
}

// Presses Download Result and waits until the button is back; answers what
// the page did meanwhile.
async function pressDownload() {
    const saves = requestsTo(page, `/save/${jobId}`).length;
    const dialogs = page.dialogs.length;
    const pressedAt = await page.evaluate(() => {
        window.labelsDuringSave = [];
        const pressed = performance.now();
        downloadBtn.click();
        window.labelsDuringSave.push([downloadBtn.textContent, downloadBtn.disabled]);
        return pressed;
    });
    await page.waitForFunction(() => !downloadBtn.disabled, null, { timeout: 15000 });
    const state = await page.evaluate(() => ({
        label: downloadBtn.textContent,
        during: window.labelsDuringSave[0],
        calls: window.bridgeCalls,
        savedRow: savedRow.style.display,
        savedPath: savedPath.textContent,
        saveLog: window.fetchLog.filter((e) => e.url.startsWith('/save/')),
    }));
    return {
        ...state,
        saveRequests: requestsTo(page, `/save/${jobId}`).length - saves,
        dialogs: page.dialogs.slice(dialogs),
        pressedAt,
    };
}

describe('desktop save', () => {
    test('the page knows it runs in the desktop window', async () => {
        assert.equal(await page.evaluate(() => isDesktop), true);
    });

    test('a bridge that becomes ready 1 s after the press is used', async () => {
        await setBridge({ result: { ok: true, path: '/picked/Desk-Clip_boiled.mp4' }, delayMs: 1000 });
        const r = await pressDownload();
        assert.deepEqual(r.during, ['Saving...', true]);
        assert.deepEqual(r.calls, [jobId]);
        assert.equal(r.saveRequests, 0);
        assert.deepEqual(r.dialogs, []);
        assert.equal(r.label, 'Download Result');
        assert.deepEqual([r.savedRow, r.savedPath], ['flex', 'Saved to /picked/Desk-Clip_boiled.mp4']);
    });

    test('a dismissed Save dialog ends the save quietly', async () => {
        await setBridge({ result: { ok: false, error: 'cancelled' } });
        const r = await pressDownload();
        assert.deepEqual(r.calls, [jobId]);
        assert.equal(r.saveRequests, 0);
        assert.deepEqual(r.dialogs, []);
        assert.equal(r.label, 'Download Result');
        assert.equal(r.savedPath, 'Saved to /picked/Desk-Clip_boiled.mp4', 'the earlier save stays shown');
    });

    test('a bridge save that fails falls back to /save into Downloads', async () => {
        await setBridge({ result: { ok: false, error: 'Permission denied' } });
        const r = await pressDownload();
        const copy = path.join(env.service.home, 'Downloads', 'Desk-Clip_boiled.mp4');
        assert.deepEqual(r.calls, [jobId]);
        assert.equal(r.saveRequests, 1);
        assert.deepEqual(r.dialogs, []);
        assert.deepEqual([r.savedRow, r.savedPath, r.label], ['flex', `Saved to ${copy}`, 'Download Result']);
        assert.deepEqual(fs.readFileSync(copy), fs.readFileSync(output));
    });

    test('Show in Finder reveals the file of the latest save', async () => {
        const revealed = [];
        await page.route('**/reveal', async (route) => {
            revealed.push({ type: route.request().headers()['content-type'], body: route.request().postData() });
            await route.fulfill({ json: { ok: true } });
        });
        await page.click('#revealBtn');
        await waitFor(() => revealed.length === 1, { what: 'the reveal request' });
        const copy = path.join(env.service.home, 'Downloads', 'Desk-Clip_boiled.mp4');
        assert.deepEqual(revealed, [{ type: 'application/json', body: JSON.stringify({ path: copy }) }]);
        await page.unroute('**/reveal');
    });

    test('without a bridge the page waits 3 s, then saves through /save', async () => {
        await setBridge();
        const r = await pressDownload();
        const copy = path.join(env.service.home, 'Downloads', 'Desk-Clip_boiled-2.mp4');
        assert.equal(r.saveRequests, 1);
        const waited = r.saveLog.at(-1).start - r.pressedAt;
        assert.ok(waited >= 2950 && waited < 6000, `asked /save after ${waited} ms`);
        assert.deepEqual([r.savedPath, r.label], [`Saved to ${copy}`, 'Download Result']);
        assert.ok(fs.existsSync(copy));
    });

    test('a failing bridge call and a refused /save are reported', async () => {
        await setBridge({ failure: 'bridge broke' });
        let r = await pressDownload();
        assert.equal(r.saveRequests, 0);
        assert.deepEqual(r.dialogs, [{ type: 'alert', message: 'Save error: bridge broke' }]);
        assert.equal(r.label, 'Download Result');

        fs.rmSync(output);
        await setBridge({ result: { ok: false, error: 'Permission denied' } });
        r = await pressDownload();
        assert.equal(r.saveRequests, 1);
        assert.deepEqual(r.dialogs, [{ type: 'alert', message: 'Save failed: Output file is missing' }]);
        assert.equal(r.label, 'Download Result');
        // The desktop window never navigates to a download.
        assert.equal(requestsTo(page, `/download/${jobId}`).length, 0);
    });
});

describe('desktop preset save', () => {
    // The page's preset at its load-time defaults, as /process carries them.
    const DEFAULTS = {
        shift: '3', region: '6', random: '0.8', hold: '2', variations: '4', edge_weight: '0.6', edge_sens: '0.7',
        chunkiness: '0.7', wave_type: 'noise', ca_red: '0', ca_green: '0', ca_blue: '0', ca_blur: '0',
        noise_type: 'none', noise_intensity: '0', noise_size: '1', noise_speed: '1', noise_random: '1',
        relative_sizes: false, boil_rate: '0', seed: '42', loop_frames: '0', format: 'mp4',
    };

    // Presses Save Preset with a bridge whose save_preset answers `result`
    // and waits until the button is back.
    async function pressSavePreset(result) {
        const dialogs = page.dialogs.length;
        await page.evaluate((result) => {
            window.presetCalls = [];
            window.quivermark = {
                save_output: () => Promise.resolve({ ok: false, error: 'unused' }),
                save_preset(text) {
                    window.presetCalls.push(text);
                    return new Promise((resolve) => setTimeout(() => resolve(result), 20));
                },
            };
        }, result);
        await page.click('#savePresetBtn');
        await page.waitForFunction(() => !savePresetBtn.disabled && window.presetCalls.length > 0, null,
            { timeout: 15000 });
        return page.evaluate(() => ({
            calls: window.presetCalls.map((text) => JSON.parse(text)),
            notice: presetNotice.hidden ? null : presetNotice.textContent,
        })).then((state) => ({ ...state, dialogs: page.dialogs.slice(dialogs) }));
    }

    test('Save Preset goes through the bridge: saved, dismissed, refused', async () => {
        const downloads = [];
        page.on('download', (download) => downloads.push(download));
        let r = await pressSavePreset({ ok: true, path: '/picked/look.json' });
        assert.deepEqual(r, { calls: [DEFAULTS], notice: 'Preset saved to /picked/look.json', dialogs: [] });
        assert.deepEqual(Object.keys(r.calls[0]), Object.keys(DEFAULTS));

        await page.selectOption('#formatSelect', 'mov');
        r = await pressSavePreset({ ok: false, error: 'cancelled' });
        assert.deepEqual(r, { calls: [{ ...DEFAULTS, format: 'mov' }], notice: 'Preset saved to /picked/look.json',
            dialogs: [] }, 'a dismissed dialog says nothing');

        r = await pressSavePreset({ ok: false, error: 'Permission denied' });
        assert.deepEqual(r.dialogs, [{ type: 'alert', message: 'Save failed: Permission denied' }]);
        assert.deepEqual(downloads, [], 'the web view is never asked to download');
        await page.selectOption('#formatSelect', 'mp4');
    });
});
