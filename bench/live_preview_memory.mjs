// Live Preview's memory over a long clip, as a user meets it: the page in
// Chromium plays the clip through twice from /preview_stream while the
// service's and the page's memory are sampled every second. Run by
// bench/live_preview_memory.sh, which makes the clip; by hand:
//
//   QM_TEST_SERVER=build/tests/qm_test_server node bench/live_preview_memory.mjs CLIP WORK-DIR [LOAD-AT-START]
//
// The service is a child of this script (its folders and HOME in WORK-DIR),
// stopped by its pid at the end, also when the run fails. The browser,
// its flags and the page's upload come from the page tests' helpers (which
// also bring playwright-core from tests/web/node_modules).
//
// The run: the clip is chosen in the page's file input at a 1440x900
// window; the frame slider is moved to frame 0 and its single-frame preview
// shown; two seconds later the idle figures are taken (the service's VmRSS,
// the page's renderer RSS and its JS heap). Then Live Preview is pressed and
// the page plays until it has put 2 x total frames on screen: each frame
// shown is counted in the page as it is drawn on the processed image's
// canvas (the page shows every frame of the stream in order, so two passes
// from frame 0 end on the last frame of the second pass), and the frame
// slider's position is read alongside. Every second: the service's VmRSS,
// the RSS of each of Chromium's processes (the page's renderer is the
// --type=renderer process that has used the most processor time since the
// idle figures; its RSS is also split into anonymous and shared memory), the
// JS heap (Performance.getMetrics) and the array buffers beside it
// (Runtime.getHeapUsage), the rate label and the frame shown. After the two
// passes: Pause, the renderer two seconds later and again after a garbage
// collection, and whether the service stops on SIGTERM.
// QM_BENCH_SAMPLES=FILE writes every sample as JSON.
//
// Targets: the service's resident memory at most 300 MB above idle, the
// page's renderer and JS heap below 300 MB (MB: 10^6 bytes). Exits 1 when
// playing never starts (no frame within QM_BENCH_START_S, default 120 s),
// when the page stops playing by itself, or when the two passes are not done
// within QM_BENCH_LIMIT_S (default 2400 s); the figures so far are printed.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { SERVER, launchBrowser, newContext, openPage, uploadAndPreview } from '../tests/web/support.mjs';

const [clipFile, workDir, loadAtStart] = process.argv.slice(2);
if (!clipFile || !workDir) {
    console.error('usage: node live_preview_memory.mjs CLIP WORK-DIR [LOAD-AT-START]');
    process.exit(2);
}
const WINDOW = { width: 1440, height: 900 };
const PASSES = 2;
const START_LIMIT_S = Number(process.env.QM_BENCH_START_S || 120);
const LIMIT_S = Number(process.env.QM_BENCH_LIMIT_S || 2400);
const TARGET_MB = 300;

const MB = (bytes) => bytes / 1e6;
const mb = (bytes) => (bytes === null || bytes === undefined ? '-' : `${MB(bytes).toFixed(1)} MB`);
const loadavg = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const log = (text) => process.stderr.write(`${text}\n`);

// ---- /proc ----

function statusField(pid, field) {
    try {
        const match = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
        return match ? Number(match[1]) * 1024 : null;
    } catch {
        return null;
    }
}

// utime + stime in clock ticks, and the parent pid.
function procStat(pid) {
    try {
        const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
        const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
        return { ppid: Number(fields[1]), cpu: Number(fields[11]) + Number(fields[12]) };
    } catch {
        return null;
    }
}

// Chromium's processes: the browser process and all its descendants, each
// with its --type (browser for the first), RSS and processor time.
function chromiumProcesses(rootPid) {
    const parents = new Map();
    for (const name of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(name)) continue;
        const stat = procStat(name);
        if (stat) parents.set(Number(name), stat);
    }
    const found = [];
    const queue = [rootPid];
    while (queue.length > 0) {
        const pid = queue.shift();
        const stat = parents.get(pid);
        if (!stat) continue;
        let type = 'browser';
        if (pid !== rootPid) {
            // Chromium's child processes write their arguments over their
            // command line as one text.
            try {
                const match = /(?:^|[\s\0])--type=([^\s\0]+)/.exec(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'));
                type = match ? match[1] : 'other';
            } catch {
                type = 'gone';
            }
        }
        found.push({ pid, type, cpu: stat.cpu, rss: statusField(pid, 'VmRSS') });
        for (const [child, childStat] of parents) if (childStat.ppid === pid) queue.push(child);
    }
    return found;
}

// The browser process: the child of this script that Playwright drives
// through its pipe.
function browserProcess() {
    for (const name of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(name) || procStat(name)?.ppid !== process.pid) continue;
        try {
            const args = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8');
            if (/--remote-debugging-pipe/.test(args) && !/--type=/.test(args)) return Number(name);
        } catch { /* gone */ }
    }
    throw new Error('the browser process was not found among this script\'s children');
}

// ---- the service, a child of this script ----

let service = null;

async function startService() {
    const root = path.join(workDir, 'service');
    const dirs = ['uploads', 'outputs', 'home'].map((name) => path.join(root, name));
    for (const dir of dirs) fs.mkdirSync(dir, { recursive: true });
    const child = spawn(SERVER, ['--port', '0', '--uploads', dirs[0], '--outputs', dirs[1]], {
        env: { ...process.env, HOME: dirs[2] },
        stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    service = { child, pid: child.pid };
    const port = await new Promise((resolve, reject) => {
        let stdout = '';
        const timer = setTimeout(() => reject(new Error(`the service did not start: ${stderr}`)), 15000);
        child.stdout.on('data', (chunk) => {
            stdout += chunk;
            const match = /PORT (\d+)/.exec(stdout);
            if (match) {
                clearTimeout(timer);
                resolve(Number(match[1]));
            }
        });
        child.once('exit', (code, signal) => {
            clearTimeout(timer);
            reject(new Error(`the service exited (${code ?? signal}): ${stderr}`));
        });
    });
    child.stdout.resume();
    service.url = `http://127.0.0.1:${port}/`;
    service.origin = `http://127.0.0.1:${port}`;
    service.stderr = () => stderr;
    return service;
}

function serviceRunning() {
    return service && service.child.exitCode === null && service.child.signalCode === null;
}

// SIGTERM, then SIGKILL after 5 s; says which ended it.
async function stopService() {
    if (!serviceRunning()) return 'had already exited';
    const asked = Date.now();
    const exited = new Promise((resolve) => service.child.once('exit', resolve));
    process.kill(service.pid, 'SIGTERM');
    if (!await Promise.race([exited.then(() => true), sleep(5000).then(() => false)])) {
        process.kill(service.pid, 'SIGKILL');
        await exited;
        return 'did not stop within 5 s of SIGTERM: killed';
    }
    return `stopped ${((Date.now() - asked) / 1000).toFixed(1)} s after SIGTERM`;
}

// Interrupted: the service goes too (the browser goes with this process).
for (const signal of ['SIGINT', 'SIGTERM']) {
    process.on(signal, () => {
        if (serviceRunning()) process.kill(service.pid, 'SIGKILL');
        process.exit(130);
    });
}
process.on('exit', () => {
    if (serviceRunning()) process.kill(service.pid, 'SIGKILL');
});

// ---- the run ----

const pageState = () => ({
    shown: window.benchShown ?? 0,
    firstAt: window.benchFirstAt ?? null,
    doneAt: window.benchDoneAt ?? null,
    frame: currentAnimFrame,
    slider: Number(frameSlider.value),
    label: liveRate.textContent,
    button: livePreviewBtn.textContent,
    playing: isAnimating,
    notice: previewNotice.textContent,
    fps: animFps,
});

async function main() {
    const startedAt = Date.now();
    const loadStart = loadAtStart || loadavg();
    await startService();
    const browser = await launchBrowser();
    try {
        return await run(browser, startedAt, loadStart);
    } finally {
        await browser.close().catch(() => {});
        console.log(`service stop           ${await stopService()}`);
    }
}

async function run(browser, startedAt, loadStart) {
    const browserPid = browserProcess();
    const context = await newContext(browser, { viewport: WINDOW });
    const page = await openPage(context, service);
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const jsHeap = async () => {
        const { metrics } = await cdp.send('Performance.getMetrics');
        return metrics.find((m) => m.name === 'JSHeapUsedSize')?.value ?? null;
    };
    // The page's array buffers' memory, outside the JS heap.
    const arrayBuffers = async () => (await cdp.send('Runtime.getHeapUsage')).backingStorageSize ?? null;
    const streams = [];
    page.on('request', (request) => {
        const url = new URL(request.url());
        if (url.pathname === '/preview_stream') streams.push(url);
    });

    // The upload as a user makes it, then the slider to the first frame.
    const uploaded = page.waitForResponse((r) => new URL(r.url()).pathname === '/upload');
    await uploadAndPreview(page, clipFile);
    const clip = await (await uploaded).json();
    const total = Number(clip.total_frames);
    if (!(total > 0)) throw new Error(`the upload gave no frames: ${JSON.stringify(clip)}`);
    const firstPreview = page.waitForResponse((r) => {
        const url = new URL(r.url());
        return url.pathname === '/preview' && url.searchParams.get('frame') === '0';
    });
    await page.evaluate(() => {
        frameSlider.value = '0';
        frameSlider.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await firstPreview;
    await page.waitForFunction(() => previewTimeout === null && effectImg.complete && effectImg.naturalWidth > 0);
    await sleep(2000);

    // Chromium's memory: every process's RSS; each renderer's also split
    // into anonymous and shared memory (RssAnon, RssShmem).
    const chromium = () => {
        const processes = chromiumProcesses(browserPid);
        const sum = (list) => list.reduce((total, p) => total + (p.rss ?? 0), 0);
        return {
            all: sum(processes),
            browser: sum(processes.filter((p) => p.type === 'browser')),
            gpu: sum(processes.filter((p) => p.type === 'gpu-process')),
            renderers: processes.filter((p) => p.type === 'renderer').map(({ pid, cpu, rss }) => ({
                pid, cpu, rss, anon: statusField(pid, 'RssAnon'), shmem: statusField(pid, 'RssShmem'),
            })),
        };
    };
    const idleChromium = chromium();
    const idle = { service: statusField(service.pid, 'VmRSS'), heap: await jsHeap(), buffers: await arrayBuffers(),
        chromium: idleChromium };
    const idleCpu = new Map(idleChromium.renderers.map((r) => [r.pid, r.cpu]));
    // The page's renderer: the one that has used the most processor time
    // since the idle figures were taken (the page decodes every frame).
    const pageRenderer = (renderers) => renderers.reduce((best, r) => {
        const used = r.cpu - (idleCpu.get(r.pid) ?? 0);
        return best === null || used > best.used ? { ...r, used } : best;
    }, null);
    log(`idle: service ${mb(idle.service)}, JS heap ${mb(idle.heap)}, renderers ` +
        idleChromium.renderers.map((r) => `${r.pid} ${mb(r.rss)}`).join(', '));

    // Every frame the page puts on screen: a drawing on the processed
    // image's canvas (the page draws with the one context the canvas has).
    await page.evaluate((target) => {
        window.benchShown = 0;
        window.benchFirstAt = null;
        window.benchDoneAt = null;
        const drawing = effectCanvas.getContext('2d');
        const draw = drawing.drawImage;
        drawing.drawImage = function (...args) {
            window.benchShown += 1;
            window.benchFirstAt ??= Date.now();
            if (window.benchDoneAt === null && window.benchShown >= target) window.benchDoneAt = Date.now();
            return draw.apply(this, args);
        };
    }, PASSES * total);

    const pressedAt = Date.now();
    await page.click('#livePreviewBtn');
    log(`Live Preview pressed; playing ${PASSES} x ${total} frames...`);

    const samples = [];
    let failure = null;
    for (let tick = 1; ; ++tick) {
        const sample = {
            t: (Date.now() - pressedAt) / 1000,
            service: statusField(service.pid, 'VmRSS'),
            heap: await jsHeap(),
            buffers: await arrayBuffers(),
            chromium: chromium(),
            ...await page.evaluate(pageState),
        };
        samples.push(sample);
        if (tick % 10 === 0) {
            log(`${sample.t.toFixed(0)} s: ${sample.shown} frames shown (frame ${sample.slider}), ` +
                `service ${mb(sample.service)}, renderer ${mb(pageRenderer(sample.chromium.renderers)?.rss)}, ` +
                `JS heap ${mb(sample.heap)}, "${sample.label}"`);
        }
        if (sample.doneAt !== null) break;
        if (!serviceRunning()) {
            failure = 'the service exited while playing';
            break;
        }
        if (!sample.playing) {
            failure = `the page stopped playing ("${sample.button}", notice "${sample.notice}")`;
            break;
        }
        if (sample.firstAt === null && sample.t > START_LIMIT_S) {
            failure = `playing never started: no frame within ${START_LIMIT_S} s ("${sample.button}")`;
            break;
        }
        if (sample.t > LIMIT_S) {
            failure = `the two passes were not done within ${LIMIT_S} s`;
            break;
        }
        await sleep(Math.max(0, pressedAt + tick * 1000 - Date.now()));
    }
    const hwm = statusField(service.pid, 'VmHWM');
    const last = samples.at(-1);
    const loadEnd = loadavg();
    // Pause ends the stream; what stays of the page's memory two seconds
    // later, and after a garbage collection.
    const settled = async () => {
        await sleep(2000);
        return { chromium: chromium(), heap: await jsHeap(), buffers: await arrayBuffers() };
    };
    let paused = null;
    let collected = null;
    if (serviceRunning() && last.playing) {
        await page.click('#livePreviewBtn');
        paused = await settled();
        await cdp.send('HeapProfiler.collectGarbage');
        collected = await settled();
    }

    // The figures of the page's renderer in every sample, by its pid.
    const rendererPid = pageRenderer(last.chromium.renderers)?.pid ?? null;
    const rendererOf = (chromiumSample) => chromiumSample.renderers.find((r) => r.pid === rendererPid) ?? null;
    const top = (values) => values.reduce((a, b) => Math.max(a, b ?? 0), 0);
    const peak = {
        service: top(samples.map((x) => x.service)),
        heap: top(samples.map((x) => x.heap)),
        buffers: top(samples.map((x) => x.buffers)),
        all: top(samples.map((x) => x.chromium.all)),
        browser: top(samples.map((x) => x.chromium.browser)),
        gpu: top(samples.map((x) => x.chromium.gpu)),
        renderer: samples.map((x) => rendererOf(x.chromium)).filter(Boolean)
            .reduce((a, b) => (b.rss > (a?.rss ?? -1) ? b : a), null),
    };
    const idleRenderer = rendererOf(idle.chromium);
    // The first sample at or after the end of each pass.
    const passEnds = [...Array(PASSES).keys()].map((k) => samples.find((x) => x.shown >= (k + 1) * total));

    const stream = streams[0];
    const box = stream ? `${stream.searchParams.get('max_width')}x${stream.searchParams.get('max_height')}` : '-';
    const ratio = await page.evaluate(() => window.devicePixelRatio);
    // The rate label: the text seen most often, and the range of the rates.
    const labels = new Map();
    const rates = [];
    for (const x of samples) {
        const match = /^Playing (\d+)(?: of \d+)? fps$/.exec(x.label);
        if (!match) continue;
        labels.set(x.label, (labels.get(x.label) ?? 0) + 1);
        rates.push(Number(match[1]));
    }
    const [often, oftenCount] = [...labels].sort((a, b) => b[1] - a[1])[0] ?? [];
    const seen = often === undefined ? 'none seen'
        : `"${often}" most often (${oftenCount} of ${rates.length} samples with a rate), ` +
          `${Math.min(...rates)} to ${Math.max(...rates)} fps achieved`;
    const above = peak.service - idle.service;
    const verdict = (ok) => (ok ? 'met' : 'NOT met');
    const doneAt = last.doneAt;
    const playTime = ((doneAt ?? Date.now()) - pressedAt) / 1000;
    const played = doneAt ? PASSES * total : last.shown;
    const atPassEnds = (what) => passEnds.map((x, k) => `${k + 1}: ${x ? what(x) : '-'}`).join(', ');

    console.log();
    console.log(`processors: ${os.cpus().length}, load at start: ${loadStart}, at the end: ${loadEnd}`);
    console.log(`clip                   ${path.basename(clipFile)}: ${clip.width}x${clip.height}, ${total} frames ` +
        `at ${last.fps} fps (${(total / last.fps).toFixed(1)} s)`);
    console.log(`display size asked     ${box} (window ${WINDOW.width}x${WINDOW.height}, device pixel ratio ` +
        `${ratio}); ${streams.length} stream request(s)`);
    console.log(`service RSS            idle ${mb(idle.service)}, peak ${mb(peak.service)} while playing: ` +
        `${above >= 0 ? '+' : ''}${mb(above)} above idle (target at most +${TARGET_MB} MB: ` +
        `${verdict(MB(above) <= TARGET_MB)}); VmHWM ${mb(hwm)}`);
    console.log(`                       at the end of pass ${atPassEnds((x) => mb(x.service))}`);
    console.log(`page renderer RSS      idle ${mb(idleRenderer?.rss)}, peak ${mb(peak.renderer?.rss)} ` +
        `(target below ${TARGET_MB} MB: ${verdict(peak.renderer && MB(peak.renderer.rss) < TARGET_MB)}); ` +
        `at the peak ${mb(peak.renderer?.anon)} anonymous, ${mb(peak.renderer?.shmem)} shared; ` +
        `pid ${rendererPid} of ${last.chromium.renderers.length} renderers`);
    console.log(`                       at the end of pass ${atPassEnds((x) => mb(rendererOf(x.chromium)?.rss))}`);
    if (paused) {
        const split = (r) => (r ? `${mb(r.rss)} (${mb(r.anon)} anonymous, ${mb(r.shmem)} shared)` : '-');
        console.log(`                       2 s after Pause ${split(rendererOf(paused.chromium))}; ` +
            `after a garbage collection ${split(rendererOf(collected.chromium))}`);
    }
    console.log(`page JS heap           idle ${mb(idle.heap)}, peak ${mb(peak.heap)} ` +
        `(target below ${TARGET_MB} MB: ${verdict(MB(peak.heap) < TARGET_MB)}); array buffers besides it: ` +
        `idle ${mb(idle.buffers)}, peak ${mb(peak.buffers)}`);
    console.log(`all of Chromium        RSS summed over its processes: idle ${mb(idle.chromium.all)}, ` +
        `peak ${mb(peak.all)}; browser process peak ${mb(peak.browser)}, GPU process peak ${mb(peak.gpu)}`);
    console.log(`rate label             ${seen}; last "${last.label}"`);
    console.log(`frames played          ${played} of ${PASSES} x ${total} from frame 0` +
        `${doneAt ? `, the last of them frame ${total - 1}` : `, on screen at the end frame ${last.slider}`}; ` +
        `first frame ${last.firstAt === null ? 'never' : `${((last.firstAt - pressedAt) / 1000).toFixed(1)} s`} ` +
        `after the press; ${(played / playTime).toFixed(1)} frames/s on average`);
    console.log(`time                   ${playTime.toFixed(1)} s playing (press to the last frame of pass ` +
        `${PASSES}); in all ${((Date.now() - startedAt) / 1000).toFixed(1)} s`);
    if (process.env.QM_BENCH_SAMPLES) {
        fs.writeFileSync(process.env.QM_BENCH_SAMPLES, JSON.stringify({ idle, rendererPid, samples }, null, 1));
    }
    if (failure) {
        console.error(`\n${failure}`);
        return 1;
    }
    return 0;
}

main().then((code) => { process.exitCode = code; }, (err) => {
    console.error(err);
    process.exitCode = 1;
});
