// Shared pieces of the page tests: the real service on a loopback port, clips
// made with ffmpeg, and Debian's Chromium driven by playwright-core.
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';

import { chromium } from 'playwright-core';

export { sleep };

export const SERVER = process.env.QM_TEST_SERVER;
export const CHROMIUM = process.env.QM_CHROMIUM || '/usr/bin/chromium';
export const FFMPEG = process.env.QM_FFMPEG || 'ffmpeg';
export const OUTPUT_DIR = process.env.QM_WEB_OUTPUT || path.join(os.tmpdir(), 'qm-page-tests');

if (!SERVER) throw new Error('QM_TEST_SERVER must name the built qm_test_server program');

export function tempDir(prefix = 'qm-page-') {
    return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Starts qm_test_server on a free port with its folders and HOME in a fresh
// temporary folder; resolves once it has printed "PORT n". `args` are more
// of its flags (--ffmpeg PATH, --no-heading-font). A `root` given is the
// folder to use instead, left in place at the end (a later service may start
// on it); `port` a port to bind instead of a free one; `records` keeps the
// records in the folder's quivermark.db.
export async function startService({ desktop = false, args: extra = [], root: given, port: wanted = 0,
    records = false } = {}) {
    const root = given || tempDir('qm-page-service-');
    const uploads = path.join(root, 'uploads');
    const outputs = path.join(root, 'outputs');
    const home = path.join(root, 'home');
    for (const dir of [uploads, outputs, home]) fs.mkdirSync(dir, { recursive: true });

    const args = ['--port', String(wanted), '--uploads', uploads, '--outputs', outputs];
    if (records) args.push('--records', path.join(root, 'quivermark.db'));
    if (desktop) args.push('--desktop');
    args.push(...extra);
    const child = spawn(SERVER, args, {
        env: { ...process.env, HOME: home },
        stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });

    const port = await new Promise((resolve, reject) => {
        let stdout = '';
        const timer = setTimeout(() => reject(new Error(`service did not start: ${stderr}`)), 15000);
        child.stdout.on('data', (chunk) => {
            stdout += chunk;
            const match = /PORT (\d+)/.exec(stdout);
            if (match) {
                clearTimeout(timer);
                resolve(Number(match[1]));
            }
        });
        child.on('exit', (code) => {
            clearTimeout(timer);
            reject(new Error(`service exited with ${code}: ${stderr}`));
        });
    });
    child.stdout.resume();
    // A service that ends before the tests stop it tells why on the tests'
    // output (its own error output is otherwise kept only in memory).
    let stopping = false;
    child.on('exit', (code, signal) => {
        if (!stopping) console.error(`service ended early (code ${code}, signal ${signal}):\n${stderr}`);
    });

    return {
        port,
        url: `http://127.0.0.1:${port}/`,
        origin: `http://127.0.0.1:${port}`,
        root,
        uploads,
        outputs,
        home,
        stderr: () => stderr,
        async stop() {
            stopping = true;
            if (child.exitCode === null && child.signalCode === null) {
                const exited = new Promise((resolve) => child.once('exit', resolve));
                process.kill(child.pid, 'SIGTERM');
                const killed = await Promise.race([exited.then(() => true), sleep(5000).then(() => false)]);
                if (!killed) {
                    process.kill(child.pid, 'SIGKILL');
                    await exited;
                }
            }
            if (!given) fs.rmSync(root, { recursive: true, force: true });
        },
    };
}

// Writes a test clip: a moving test pattern, H.264, optionally with a tone.
export async function makeClip(file, { width = 320, height = 180, frames = 24, fps = 24, audio = false } = {}) {
    const args = ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=size=${width}x${height}:rate=${fps}`];
    if (audio) args.push('-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100');
    args.push('-frames:v', String(frames), '-c:v', 'libx264', '-pix_fmt', 'yuv420p');
    if (audio) args.push('-c:a', 'aac', '-shortest');
    args.push(file);
    await promisify(execFile)(FFMPEG, args);
    return file;
}

export async function launchBrowser() {
    // Every launch runs on a fresh temporary profile (user-data-dir) of its own.
    return chromium.launch({
        executablePath: CHROMIUM,
        headless: true,
        args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
               '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
}

// Any address on a host other than the loopback service's.
export const OTHER_HOST = /^(?!https?:\/\/(127\.0\.0\.1|localhost)[:/])[a-z-]+:\/\/[^/]/i;

// A fresh context at the desktop window's size in which every request to
// another host is refused (the page must need none) and recorded.
export async function newContext(browser, options = {}) {
    const context = await browser.newContext({
        viewport: { width: 1500, height: 1000 },
        acceptDownloads: true,
        ...options,
    });
    context.otherHostRequests = [];
    await context.route(OTHER_HOST, (route) => {
        context.otherHostRequests.push(route.request().url());
        return route.abort();
    });
    return context;
}

// Opens the page and collects what the tests look at: requests to the
// service, console errors and dialogs (dismissed at once).
export async function openPage(context, service) {
    const page = await context.newPage();
    page.serviceRequests = [];
    page.consoleErrors = [];
    page.dialogs = [];
    page.on('request', (request) => {
        if (request.url().startsWith(service.origin)) {
            page.serviceRequests.push({ request, time: Date.now(), url: new URL(request.url()) });
        }
    });
    page.on('console', (message) => {
        if (message.type() === 'error') page.consoleErrors.push(message.text());
    });
    page.on('dialog', (dialog) => {
        page.dialogs.push({ type: dialog.type(), message: dialog.message() });
        dialog.dismiss().catch(() => {});
    });
    await page.goto(service.url);
    return page;
}

// Logs every fetch of the page: its address, when it was called and when its
// reply body had been read.
export async function logFetches(context) {
    await context.addInitScript(() => {
        window.fetchLog = [];
        const fetch = window.fetch;
        window.fetch = function (url, options) {
            const entry = { url: String(url), start: performance.now(), read: null };
            window.fetchLog.push(entry);
            return fetch.call(this, url, options).then((response) => {
                const json = response.json.bind(response);
                response.json = () => json().finally(() => { entry.read = performance.now(); });
                return response;
            });
        };
    });
}

// The display box the previews are asked for at fit, as [max_width,
// max_height] in device pixels: the clip (clipWidth x clipHeight) fitted
// into the processed frame's view, each side rounded up, and never more
// than the clip itself. `zoom` (image to device pixels) in place of the fit.
export function imageBox(page, clipWidth, clipHeight, zoom = null) {
    return page.evaluate(([w, h, zoom]) => {
        const view = document.getElementById('effectView');
        const ratio = window.devicePixelRatio;
        const factor = zoom === null ? Math.min(view.clientWidth / w, view.clientHeight / h) * ratio : zoom;
        const side = (s) => Math.max(1, Math.min(s, Math.ceil(s * factor - 1e-6)));
        return [side(w), side(h)];
    }, [clipWidth, clipHeight, zoom]);
}

// The picture's place in a view: its box relative to the view's, in CSS pixels.
export function placeInView(page, id) {
    return page.evaluate((id) => {
        const picture = document.getElementById(id).getBoundingClientRect();
        const view = document.getElementById(id).closest('.image-view').getBoundingClientRect();
        return [picture.left - view.left, picture.top - view.top, picture.width, picture.height];
    }, id);
}

// The set-up most test files share, as their `before` and `after`: a
// temporary folder for the file's own files (`prefix` names it), then at
// once Chromium, the services `services` names (each by the name it gets on
// the returned object, with startService's options, or a function of that
// object that gives them) and the clips `clips` names (makeClip's options
// by file name, made in the folder). `prepare(env)` runs once the folder is
// there, before the rest starts. Everything is ended after the file's tests,
// also what had started when another part failed to.
//
// The returned object holds, from `before` on: dir, file(name) (a path in
// dir), browser, the services, and open(contextOptions, service), which
// opens the page in a fresh context (newContext, openPage) and resolves to
// { context, page }. A file's own `before` that needs them awaits
// started() first: top-level hooks do not wait for one another.
export function pageTests({ prefix = 'qm-page-', services = { service: {} }, clips = {}, prepare = null } = {}) {
    let starting = null;
    const env = {
        dir: null,
        browser: null,
        file: (name) => path.join(env.dir, name),
        async open(options = {}, service = env.service) {
            const context = await newContext(env.browser, options);
            return { context, page: await openPage(context, service) };
        },
        started() {
            starting ||= start();
            return starting;
        },
    };
    async function start() {
        // After the test file's own top-level code, which `prepare` and the
        // options may use.
        await null;
        env.dir = tempDir(prefix);
        if (prepare) await prepare(env);
        const started = await Promise.allSettled([
            launchBrowser().then((browser) => { env.browser = browser; }),
            ...Object.entries(services).map(([name, options]) =>
                startService(typeof options === 'function' ? options(env) : options)
                    .then((service) => { env[name] = service; })),
            ...Object.entries(clips).map(([name, options]) => makeClip(env.file(name), options)),
        ]);
        const failed = started.find((result) => result.status === 'rejected');
        if (failed) throw failed.reason;
    }
    before(() => env.started());
    after(async () => {
        await starting?.catch(() => {});
        await env.browser?.close();
        for (const name of Object.keys(services)) await env[name]?.stop();
        if (env.dir) fs.rmSync(env.dir, { recursive: true, force: true });
    });
    return env;
}

export function requestsTo(page, pathname) {
    return page.serviceRequests.filter((entry) => entry.url.pathname === pathname);
}

// Chooses a file in the page's file input and waits until the upload reply
// has been handled (the drop zone leaves its loading state).
export async function upload(page, file) {
    const reply = page.waitForResponse((r) => new URL(r.url()).pathname === '/upload');
    await page.setInputFiles('#fileInput', file);
    const response = await reply;
    await page.waitForFunction(() => !document.getElementById('dropZone').classList.contains('loading'));
    return response;
}

// Uploads a clip and waits for its first preview to be on screen.
export async function uploadAndPreview(page, file) {
    const preview = page.waitForResponse((r) => new URL(r.url()).pathname === '/preview');
    await upload(page, file);
    await preview;
    await page.waitForFunction(() => document.getElementById('effectImg').style.display === 'block');
}

// Watches, from now on, how Live Preview puts frames on screen: it decodes
// each frame's two JPEG blobs into bitmaps and draws them onto the
// originalCanvas and effectCanvas. For every frame drawn on effectCanvas,
// window.liveShown gets the page's state at that moment (the frame played,
// the frame slider and its number, the stream, the time, the bitmap's size
// and the frame played when originalCanvas was last drawn) and
// window.liveBlobs, at the same index, the blobs the two bitmaps were
// decoded from. window.openBitmaps holds the bitmaps decoded and not yet
// closed, window.mostOpen the most there were at once, and
// window.objectUrls counts the object URLs made.
export async function watchDrawing(page) {
    await page.evaluate(() => {
        window.liveShown = [];
        window.liveBlobs = [];
        window.openBitmaps = new Set();
        window.mostOpen = 0;
        window.objectUrls = 0;
        const blobOf = new WeakMap();
        const create = window.createImageBitmap;
        window.createImageBitmap = function (source, ...rest) {
            return create.call(this, source, ...rest).then((bitmap) => {
                blobOf.set(bitmap, source);
                window.openBitmaps.add(bitmap);
                window.mostOpen = Math.max(window.mostOpen, window.openBitmaps.size);
                return bitmap;
            });
        };
        const close = ImageBitmap.prototype.close;
        ImageBitmap.prototype.close = function () {
            window.openBitmaps.delete(this);
            return close.call(this);
        };
        const createUrl = URL.createObjectURL;
        URL.createObjectURL = function (object) {
            window.objectUrls += 1;
            return createUrl.call(this, object);
        };
        // The page draws with the one 2D context each canvas has.
        const watch = (canvas, record) => {
            const drawing = canvas.getContext('2d');
            const draw = drawing.drawImage;
            drawing.drawImage = function (bitmap, ...rest) {
                record(bitmap);
                return draw.call(this, bitmap, ...rest);
            };
        };
        let original = { frame: null, blob: null };
        watch(originalCanvas, (bitmap) => { original = { frame: currentAnimFrame, blob: blobOf.get(bitmap) }; });
        watch(effectCanvas, (bitmap) => {
            window.liveShown.push({ frame: currentAnimFrame, slider: frameSlider.value, number: frameNum.textContent,
                stream: streamId, at: performance.now(), size: [bitmap.width, bitmap.height],
                originalFrame: original.frame });
            window.liveBlobs.push([original.blob, blobOf.get(bitmap)]);
        });
    });
}

export function waitFor(predicate, { timeout = 10000, interval = 20, what = 'condition' } = {}) {
    const deadline = Date.now() + timeout;
    return (async () => {
        for (;;) {
            const value = await predicate();
            if (value) return value;
            if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
            await sleep(interval);
        }
    })();
}
