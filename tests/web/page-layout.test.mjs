// The page as served at "/": markup, controls, value displays, theme and the
// three-column layout, in Chromium against the real service.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe, test } from 'node:test';

import { OUTPUT_DIR, newContext, openPage, pageTests, startService, uploadAndPreview } from './support.mjs';

const HEADING_FONT = '/usr/share/fonts/opentype/ebgaramond/EBGaramond12-Bold.otf';

// Group, label, control id, display id, initial display, unit, min, max,
// step, default, description. Selects and the switch have no display, unit
// or range; the switch's default is 'on' or 'off'.
const CONTROLS = [
    ['Line Boil Settings', 'Max Shift', 'shift', 'shiftVal', '3', 'px', 1, 10, 1, '3', 'Maximum pixel displacement'],
    ['Line Boil Settings', 'Region Size', 'region', 'regionVal', '6', 'px', 2, 32, 1, '6', 'Base size of displacement chunks'],
    ['Line Boil Settings', 'Randomness', 'random', 'randomVal', '0.8', null, 0, 1, 0.1, '0.8', 'Variation in displacement strength'],
    ['Line Boil Settings', 'Hold Frames', 'hold', 'holdVal', '2', null, 1, 8, 1, '2', 'Frames before boil changes'],
    ['Line Boil Settings', 'Variations', 'variations', 'variationsVal', '4', null, 2, 8, 1, '4', 'Different boil positions'],
    ['Line Boil Settings', 'Sizes follow the picture', 'relativeSizes', null, null, null, null, null, null, 'off',
     "Pixel sizes are for a picture 1080 lines high, scaled to the clip's height"],
    ['Timing', 'Boil Rate', 'boilRate', 'boilRateVal', '0', '/s', 0, 30, 1, '0',
     'Drawings per second at any frame rate; 0 = Hold Frames'],
    ['Timing', 'Seed', 'seed', 'seedVal', '42', null, 0, 9999, 1, '42', 'Another seed, another boil and noise'],
    ['Timing', 'Loop Length', 'loopFrames', 'loopFramesVal', '0', 'frames', 0, 100000, 1, '0',
     'Boil and noise repeat seamlessly every so many frames; 0 = no loop'],
    ['Edge Detection', 'Edge Weight', 'edgeWeight', 'edgeWeightVal', '0.6', null, 0, 1, 0.1, '0.6', '0 = uniform, 1 = edges only'],
    ['Edge Detection', 'Edge Sensitivity', 'edgeSens', 'edgeSensVal', '0.7', null, 0.1, 1, 0.1, '0.7', 'Higher = catches subtle color changes'],
    ['Line Quality', 'Chunkiness', 'chunkiness', 'chunkinessVal', '0.7', null, 0, 1, 0.1, '0.7', '0 = fine/tight, 1 = blocky chunks'],
    ['Line Quality', 'Edge Blend', 'waveType', null, null, null, null, null, null, 'noise', 'How displacement transitions at edges'],
    ['Chromatic Aberration', 'R Offset', 'caRed', 'caRedVal', '0', 'px', -10, 10, 1, '0', 'Red channel shift'],
    ['Chromatic Aberration', 'G Offset', 'caGreen', 'caGreenVal', '0', 'px', -10, 10, 1, '0', 'Green channel shift'],
    ['Chromatic Aberration', 'B Offset', 'caBlue', 'caBlueVal', '0', 'px', -10, 10, 1, '0', 'Blue channel shift'],
    ['Chromatic Aberration', 'CA Blur', 'caBlur', 'caBlurVal', '0', null, 0, 5, 1, '0', 'Blur on offset channels'],
    ['Noise Overlay', 'Noise Type', 'noiseType', null, null, null, null, null, null, 'none', 'Type of animated noise'],
    ['Noise Overlay', 'Intensity', 'noiseIntensity', 'noiseIntensityVal', '0.00', null, 0, 0.5, 0.01, '0', 'Noise visibility (0-0.5)'],
    ['Noise Overlay', 'Scale', 'noiseSize', 'noiseSizeVal', '1.0', null, 0.5, 4, 0.1, '1', 'Noise scale multiplier'],
    ['Noise Overlay', 'Speed', 'noiseSpeed', 'noiseSpeedVal', '1.0', 'x', 0.25, 4, 0.25, '1', 'Animation speed'],
    ['Noise Overlay', 'Density', 'noiseRandom', 'noiseRandomVal', '1.0', null, 0.1, 1, 0.1, '1', 'Grain density/coverage'],
];

const SELECT_OPTIONS = {
    waveType: [
        ['noise', 'Chunky (original)'], ['sine', 'Smooth (soft edges)'], ['triangle', 'Medium (gentle blend)'],
        ['saw', 'Linear (clean ramp)'], ['square', 'Hard (sharp blocks)'],
    ],
    noiseType: [
        ['none', 'None'], ['grain_fine', 'Fine Grain'], ['grain_medium', 'Medium Grain'],
        ['grain_coarse', 'Coarse Grain'], ['static', 'TV Static'], ['perlin_fine', 'Perlin Fine'],
        ['perlin_medium', 'Perlin Medium'], ['perlin_coarse', 'Perlin Coarse'], ['scanlines', 'Scanlines'],
    ],
};

// Selector, CSS property, computed value at load.
const THEME = [
    ['body', 'background-color', 'rgb(10, 6, 5)'],
    ['body', 'color', 'rgb(232, 220, 200)'],
    ['body', 'padding', '20px'],
    ['body', 'margin', '0px'],
    ['h1', 'color', 'rgb(232, 184, 74)'],
    ['h1', 'font-size', '28px'],
    ['h1', 'text-align', 'center'],
    ['h1', 'margin-bottom', '15px'],
    ['h1 sup', 'font-size', '12px'],
    ['h1 sup', 'vertical-align', 'super'],
    ['.params h3', 'color', 'rgb(232, 184, 74)'],
    ['.params h3', 'font-size', '14px'],
    ['.params h3', 'margin', '0px 0px 12px'],
    ['.preview-section h3', 'margin', '0px 0px 8px'],
    ['.preview-box h4', 'color', 'rgb(138, 117, 96)'],
    ['.preview-box h4', 'font-size', '12px'],
    ['.drop-zone', 'background-color', 'rgb(30, 18, 13)'],
    ['.drop-zone', 'border', '2px dashed rgb(74, 48, 37)'],
    ['.drop-zone', 'border-radius', '10px'],
    ['.drop-zone', 'font-size', '13px'],
    ['.drop-zone', 'cursor', 'pointer'],
    ['.file-name', 'color', 'rgb(92, 184, 92)'],
    ['.file-name', 'font-weight', '700'],
    ['.params', 'background-color', 'rgb(30, 18, 13)'],
    ['.params', 'padding', '12px'],
    ['.param-row label', 'display', 'flex'],
    ['.param-row label', 'justify-content', 'space-between'],
    ['.param-row label', 'font-size', '12px'],
    ['.param-value', 'color', 'rgb(232, 184, 74)'],
    ['.param-value', 'font-weight', '700'],
    ['.param-desc', 'color', 'rgb(138, 117, 96)'],
    ['.param-desc', 'font-size', '10px'],
    ['#shift', 'accent-color', 'rgb(232, 184, 74)'],
    ['#frameSlider', 'accent-color', 'rgb(232, 184, 74)'],
    ['select', 'background-color', 'rgb(26, 15, 10)'],
    ['select', 'border', '1px solid rgb(74, 48, 37)'],
    ['select', 'font-size', '12px'],
    ['#processBtn', 'background-color', 'rgb(26, 16, 12)'],
    ['#processBtn', 'color', 'rgb(74, 58, 42)'],
    ['#processBtn', 'cursor', 'not-allowed'],
    ['#processBtn', 'font-size', '13px'],
    ['#revealBtn', 'background-color', 'rgb(42, 26, 18)'],
    ['#downloadBtn', 'background-color', 'rgb(92, 184, 92)'],
    ['#downloadBtn', 'color', 'rgb(10, 6, 5)'],
    ['.progress-bar', 'height', '16px'],
    ['.progress-bar', 'overflow', 'hidden'],
    ['.progress-bar', 'background-color', 'rgb(26, 15, 10)'],
    ['.progress-fill', 'background-image', 'linear-gradient(90deg, rgb(232, 184, 74), rgb(92, 184, 92))'],
    ['.progress-text', 'font-size', '11px'],
    ['.preview-placeholder', 'color', 'rgb(90, 61, 42)'],
    ['.preview-placeholder', 'aspect-ratio', '16 / 9'],
    ['.preview-section', 'background-color', 'rgb(30, 18, 13)'],
    ['.frame-controls', 'background-color', 'rgb(10, 6, 5)'],
    ['.frame-num', 'min-width', '60px'],
    ['.frame-num', 'font-size', '10px'],
    ['.frame-controls label', 'font-size', '11px'],
    ['.param-unit', 'color', 'rgb(136, 136, 136)'],
    ['.saved-path', 'opacity', '0.75'],
];

const env = pageTests({
    prefix: 'qm-page-clips-',
    clips: {
        'landscape.mp4': { width: 320, height: 180, frames: 24 },
        'portrait.mp4': { width: 180, height: 320, frames: 24 },
    },
    prepare: () => fs.mkdirSync(OUTPUT_DIR, { recursive: true }),
});
let context;

before(async () => {
    await env.started();
    context = await newContext(env.browser);
});

describe('markup at load', () => {
    test('every parameter control with its label, display, unit, range, default and description', async () => {
        const page = await openPage(context, env.service);
        const found = await page.evaluate(() => {
            const rows = [];
            for (const group of document.querySelectorAll('.params')) {
                const heading = group.querySelector(':scope > h3').textContent;
                for (const row of group.querySelectorAll(':scope > .param-row')) {
                    const label = row.querySelector(':scope > label');
                    const control = row.querySelector(':scope > input, :scope > select');
                    const display = label.querySelector('.param-value');
                    const unit = label.querySelector('.param-unit');
                    const isRange = control.type === 'range';
                    const isSwitch = control.type === 'checkbox';
                    rows.push([
                        heading,
                        label.firstElementChild.textContent,
                        control.id,
                        display ? display.id : null,
                        display ? display.textContent : null,
                        unit ? unit.textContent : null,
                        isRange ? Number(control.min) : null,
                        isRange ? Number(control.max) : null,
                        isRange ? Number(control.step) : null,
                        isSwitch ? (control.checked ? 'on' : 'off') : control.value,
                        row.querySelector(':scope > .param-desc').textContent,
                    ]);
                    // The label line has the name, the value and, if any, the unit.
                    if (label.children.length !== (display ? (unit ? 3 : 2) : 1)) rows.push(['bad label line', control.id]);
                    if (label.htmlFor !== control.id) rows.push(['label not bound', control.id]);
                    // Every number and style has its key toggle beside its control, off at load;
                    // the settings that are one value for the whole clip have none.
                    const toggle = row.querySelector(':scope > button.key-toggle');
                    const plain = isSwitch || ['seed', 'loopFrames'].includes(control.id);
                    const expected = plain ? null : ['key-' + control.id, 'false', 'button'];
                    const actual = toggle ? [toggle.id, toggle.getAttribute('aria-pressed'), toggle.type] : null;
                    if (JSON.stringify(actual) !== JSON.stringify(expected)) rows.push(['key toggle', control.id, actual]);
                    if (toggle && (toggle.previousElementSibling !== control || toggle.getBoundingClientRect().left <
                        control.getBoundingClientRect().right)) rows.push(['key toggle not beside', control.id]);
                }
            }
            return rows;
        });
        assert.deepEqual(found, CONTROLS);
        // The switch names the settings it scales.
        assert.equal(await page.$eval('#relativeSizesScaled', (line) => [line.className, line.textContent].join()),
            'param-desc,Scaled: Max Shift, Region Size, R Offset, G Offset, B Offset and CA Blur');

        for (const [id, options] of Object.entries(SELECT_OPTIONS)) {
            const actual = await page.$$eval(`#${id} option`, (list) => list.map((o) => [o.value, o.textContent]));
            assert.deepEqual(actual, options, id);
            assert.equal(await page.$eval(`#${id}`, (s) => s.selectedIndex), 0);
        }
        // Left column: the drop zone, then four groups; right column: two groups, then the buttons.
        const columns = await page.evaluate(() => [
            [...document.querySelectorAll('.controls-panel .params > h3')].map((h) => h.textContent),
            [...document.querySelectorAll('.controls-panel-right .params > h3')].map((h) => h.textContent),
        ]);
        assert.deepEqual(columns, [
            ['Line Boil Settings', 'Timing', 'Edge Detection', 'Line Quality'],
            ['Chromatic Aberration', 'Noise Overlay'],
        ]);
        await page.close();
    });

    test('output format, presets and Cancel: markup, order in the right column, state at load', async () => {
        const page = await openPage(context, env.service);
        const state = await page.evaluate(() => {
            const $ = (id) => document.getElementById(id);
            const shown = (el) => el.checkVisibility();
            const button = (id) => [$(id).textContent, $(id).className, $(id).type, $(id).disabled, shown($(id))];
            const right = document.querySelector('.controls-panel-right');
            // The right column's parts in page order, each by its id or class.
            const order = [...right.querySelectorAll('.params, .output-row, button:not(.key-toggle), .progress-container, .saved-row')]
                .map((el) => el.id || el.className);
            const select = $('formatSelect');
            return {
                label: [document.querySelector('label[for=formatSelect]').textContent,
                        document.querySelector('label[for=formatSelect]').parentElement.className],
                options: [...select.options].map((o) => [o.value, o.textContent]),
                format: [select.value, select.selectedIndex],
                buttons: ['cancelBtn', 'savePresetBtn', 'loadPresetBtn'].map(button),
                cancelBeside: [$('cancelBtn').parentElement.className, $('cancelBtn').previousElementSibling.className,
                               $('cancelBtn').closest('.progress-container').id],
                presetInput: [$('presetInput').type, $('presetInput').accept, $('presetInput').multiple, shown($('presetInput'))],
                presetNotice: [$('presetNotice').className, $('presetNotice').getAttribute('role'), $('presetNotice').textContent,
                               shown($('presetNotice')), $('presetNotice').previousElementSibling.id],
                order,
            };
        });
        assert.deepEqual(state, {
            label: ['Output', 'output-row'],
            options: [['mp4', 'MP4 video'], ['gif', 'Animated GIF'], ['webm', 'WebM video'], ['mov', 'ProRes (MOV)'],
                      ['apng', 'Animated PNG'], ['webp', 'Animated WebP'], ['png', 'PNG sequence'],
                      ['telegram_sticker', 'Telegram sticker'], ['discord_sticker', 'Discord sticker']],
            format: ['mp4', 0],
            buttons: [
                ['Cancel', 'secondary', 'button', false, false],
                ['Save Preset', 'secondary', 'button', false, true],
                ['Load Preset', 'secondary', 'button', false, true],
            ],
            cancelBeside: ['progress-row', 'progress-bar', 'progressContainer'],
            presetInput: ['file', '.json,application/json', false, false],
            presetNotice: ['notice', 'status', '', false, 'presetInput'],
            order: ['params', 'params', 'output-row', 'processBtn', 'livePreviewBtn', 'refreshPreview',
                    'progressContainer', 'cancelBtn', 'downloadBtn', 'savedRow', 'revealBtn',
                    'savePresetBtn', 'loadPresetBtn'],
        });
        await page.close();
    });

    test('selects are drawn by the page: no platform look, dark box, light text, an arrow of its own', async () => {
        const page = await openPage(context, env.service);
        const looks = () => page.$$eval('select', (list) => list.map((select) => {
            const s = getComputedStyle(select);
            return [select.id, s.appearance, s.backgroundColor, s.color, s.borderTopColor,
                    s.backgroundImage.startsWith('linear-gradient'), s.paddingRight, s.fontSize];
        }));
        // The ease menu is disabled while the strip shows no key at the frame: its text dims.
        const dimmed = await looks();
        assert.deepEqual(dimmed[1], ['viewMode', 'none', 'rgb(26, 15, 10)', 'rgb(232, 220, 200)', 'rgb(74, 48, 37)', true,
            '24px', '11px']);
        assert.deepEqual(dimmed[2], ['keyEase', 'none', 'rgb(26, 15, 10)', 'rgb(74, 58, 42)', 'rgb(74, 48, 37)', true,
            '28px', '12px']);
        await page.evaluate(() => { keyEase.disabled = false; });
        assert.deepEqual((await looks()).filter((look) => look[0] !== 'viewMode'), ['waveType', 'keyEase', 'backdropSelect',
            'noiseType', 'formatSelect', 'qualitySelect', 'sizeSelect', 'fpsSelect'].map((id) =>
            [id, 'none', 'rgb(26, 15, 10)', 'rgb(232, 220, 200)', 'rgb(74, 48, 37)', true, '28px', '12px']));
        await page.close();
    });

    test('fixed texts, hidden parts and disabled controls', async () => {
        const page = await openPage(context, env.service);
        const state = await page.evaluate(() => {
            const $ = (id) => document.getElementById(id);
            const shown = (el) => el.checkVisibility();
            const button = (id) => [$(id).textContent, $(id).className, $(id).disabled, shown($(id))];
            return {
                title: document.title,
                lang: document.documentElement.lang,
                charset: document.characterSet,
                viewport: document.querySelector('meta[name=viewport]').content,
                heading: document.querySelector('h1').innerHTML,
                dropZone: [$('dropZone').className, $('dropZone').querySelector('p').innerHTML, $('fileName').className,
                           $('fileName').textContent],
                fileInput: [$('fileInput').type, $('fileInput').accept, $('fileInput').multiple, shown($('fileInput'))],
                buttons: ['processBtn', 'livePreviewBtn', 'refreshPreview', 'downloadBtn', 'revealBtn'].map(button),
                progress: [shown($('progressContainer')), $('progressContainer').className,
                           $('progressFill').parentElement.className, $('progressFill').className,
                           getComputedStyle($('progressFill')).width,
                           $('progressText').className],
                savedRow: [shown($('savedRow')), $('savedRow').className, $('savedPath').className,
                           $('savedPath').textContent, $('revealBtn').parentElement.id],
                frameSlider: [$('frameSlider').min, $('frameSlider').max, $('frameSlider').step,
                              $('frameSlider').value, $('frameSlider').disabled, $('frameNum').textContent,
                              $('frameSlider').parentElement.className,
                              $('frameSlider').parentElement.firstElementChild.textContent],
                previews: [...document.querySelectorAll('.preview-box')].map((box) => [
                    box.querySelector('h4').textContent,
                    box.querySelector('.preview-placeholder').id,
                    box.querySelector('.preview-placeholder').textContent,
                    shown(box.querySelector('.preview-placeholder')),
                    box.querySelector('img').id,
                    shown(box.querySelector('img')),
                    box.querySelector('img').hasAttribute('alt'),
                    box.querySelector('canvas').id,
                    shown(box.querySelector('canvas')),
                ]),
                previewHeading: document.querySelector('.preview-section h3').textContent,
                stack: [document.querySelectorAll('.preview-stack').length,
                        document.querySelectorAll('.preview-panel').length,
                        document.querySelector('.preview-stack').className,
                        getComputedStyle(document.querySelector('.preview-stack')).flexDirection,
                        document.querySelector('.preview-panel').className],
                boxSizing: getComputedStyle(document.querySelector('.param-desc')).boxSizing,
            };
        });
        assert.deepEqual(state, {
            title: 'Quivermark',
            lang: 'en',
            charset: 'UTF-8',
            viewport: 'width=device-width, initial-scale=1.0',
            heading: 'Quivermark<sup>TM</sup>',
            dropZone: ['drop-zone', 'Drag &amp; drop video or GIF<br>or click to browse', 'file-name', ''],
            fileInput: ['file', '.mp4,.mov,.avi,.mkv,.webm,.gif,.zip', false, false],
            buttons: [
                ['Process Video', 'primary', true, true],
                ['\u25B6 Live Preview', 'secondary', true, true],
                ['Refresh Frame', 'secondary', true, true],
                ['Download Result', 'download-btn', false, false],
                ['Show in Finder', 'secondary', false, false],
            ],
            progress: [false, 'progress-container', 'progress-bar', 'progress-fill', '0%', 'progress-text'],
            savedRow: [false, 'saved-row', 'saved-path', '', 'savedRow'],
            frameSlider: ['0', '100', '1', '0', true, '0', 'frame-controls', 'Frame:'],
            previews: [
                ['Original', 'originalPlaceholder', 'Upload a video', true, 'originalImg', false, false,
                    'originalCanvas', false],
                ['Processed', 'effectPlaceholder', 'Upload a video', true, 'effectImg', false, false,
                    'effectCanvas', false],
            ],
            previewHeading: 'Preview',
            stack: [1, 1, 'preview-stack', 'column', 'preview-panel'],
            boxSizing: 'border-box',
        });
        await page.close();
    });

    test('the page is the same text for every request and declares the heading face it serves itself', async () => {
        const first = await fetch(env.service.url);
        const second = await fetch(env.service.url);
        assert.equal(first.status, 200);
        assert.match(first.headers.get('content-type'), /^text\/html/);
        const text = await first.text();
        assert.equal(await second.text(), text);

        const page = await openPage(context, env.service);
        const firstRule = await page.evaluate(() => {
            const rule = document.styleSheets[0].cssRules[0];
            return {
                kind: rule.constructor.name,
                family: rule.style.getPropertyValue('font-family'),
                weight: rule.style.getPropertyValue('font-weight'),
                display: rule.style.getPropertyValue('font-display'),
                src: rule.style.getPropertyValue('src'),
            };
        });
        assert.deepEqual(firstRule, {
            kind: 'CSSFontFaceRule',
            family: '"EB Garamond"',
            weight: '700',
            display: 'swap',
            src: 'url("/fonts/EBGaramond12-Bold.otf") format("opentype")',
        });
        // The face comes from the service, as Debian installs it.
        const font = await fetch(new URL('/fonts/EBGaramond12-Bold.otf', env.service.url));
        assert.equal(font.status, 200);
        assert.equal(font.headers.get('content-type'), 'font/otf');
        assert.deepEqual(Buffer.from(await font.arrayBuffer()), fs.readFileSync(HEADING_FONT));
        assert.equal((await fetch(new URL('/fonts/EBGaramond12-Bold.otf', env.service.url), { method: 'POST' })).status, 405);

        const faces = await page.evaluate(async () => {
            await document.fonts.ready;
            return [[...document.fonts].map((f) => [f.family, f.weight, f.status]),
                    document.fonts.check('700 28px "EB Garamond"')];
        });
        assert.deepEqual(faces, [[['EB Garamond', '700', 'loaded']], true]);
        const headingFont = await page.$eval('h1', (h) => getComputedStyle(h).fontFamily);
        assert.equal(headingFont, '"EB Garamond", Garamond, Georgia, serif');
        assert.equal(await page.$eval('.param-value', (v) => getComputedStyle(v).fontFamily), 'Helvetica, monospace');
        assert.equal(await page.$eval('#processBtn', (v) => getComputedStyle(v).fontFamily), 'Helvetica, Arial, sans-serif');
        await page.close();
    });

    test('loading and using the page asks no host but the service', async () => {
        // A context of its own, so that its record holds this page alone.
        const own = await newContext(env.browser);
        const page = await own.newPage();
        const requests = [];
        page.on('request', (request) => requests.push(request.url()));
        await page.goto(env.service.url);
        await page.evaluate(() => document.fonts.ready);
        await uploadAndPreview(page, env.file('landscape.mp4'));
        await page.screenshot({ path: path.join(OUTPUT_DIR, 'page-own-heading-face.png'), clip: { x: 0, y: 0, width: 1500, height: 90 } });
        assert.deepEqual(own.otherHostRequests, []);
        const paths = requests.filter((url) => !url.startsWith('data:')).map((url) => {
            assert.equal(new URL(url).origin, env.service.origin, url);
            return new URL(url).pathname;
        });
        // The page's script modules come from the service as well, as JavaScript.
        const modules = [...new Set(paths.filter((p) => p.startsWith('/js/')))];
        assert.ok(modules.includes('/js/main.js'), modules.join());
        for (const module of modules) {
            const reply = await fetch(new URL(module, env.service.url));
            assert.equal(reply.status, 200, module);
            assert.match(reply.headers.get('content-type'), /^text\/javascript/, module);
        }
        assert.deepEqual([...new Set(paths.filter((p) => !p.startsWith('/js/')))].sort(),
            ['/', '/config', '/fonts/EBGaramond12-Bold.otf', '/jobs', '/preview', '/upload']);
        await own.close();
    });

    test('without the face the service answers 404 and the headings fall back', async () => {
        const bare = await startService({ args: ['--no-heading-font'] });
        try {
            assert.equal((await fetch(new URL('/fonts/EBGaramond12-Bold.otf', bare.url))).status, 404);
            const page = await openPage(context, bare);
            const state = await page.evaluate(async () => {
                await document.fonts.ready;
                const h1 = document.querySelector('h1');
                return {
                    faces: [...document.fonts].map((f) => [f.family, f.status]),
                    family: getComputedStyle(h1).fontFamily,
                    weight: getComputedStyle(h1).fontWeight,
                };
            });
            assert.deepEqual(state, {
                faces: [['EB Garamond', 'error']],
                family: '"EB Garamond", Garamond, Georgia, serif',
                weight: '700',
            });
            // The page works on: a clip is uploaded and previewed.
            await uploadAndPreview(page, env.file('landscape.mp4'));
            await page.screenshot({ path: path.join(OUTPUT_DIR, 'page-fallback-heading-face.png'), clip: { x: 0, y: 0, width: 1500, height: 90 } });
            assert.deepEqual(context.otherHostRequests, []);
            await page.close();
        } finally {
            await bare.stop();
        }
    });

    test('theme colours, sizes and boxes at load', async () => {
        const page = await openPage(context, env.service);
        // The download button and the saved row are hidden at load; show them to read their look.
        await page.evaluate(() => {
            document.getElementById('downloadBtn').style.display = 'block';
            document.getElementById('savedRow').style.display = 'flex';
        });
        const actual = await page.evaluate((rows) => rows.map(([selector, property]) => {
            const el = document.querySelector(selector);
            return [selector, property, el ? getComputedStyle(el).getPropertyValue(property) : 'missing'];
        }), THEME);
        assert.deepEqual(actual, THEME);
        await page.close();
    });
});

describe('value displays', () => {
    // Control id, value set, display expected.
    const CASES = [
        ['noiseSpeed', '0.25', '0.3'],
        ['noiseSpeed', '0.75', '0.8'],
        ['noiseSpeed', '4', '4.0'],
        ['noiseSpeed', '1.25', '1.3'],
        ['noiseIntensity', '0.05', '0.05'],
        ['noiseIntensity', '0.5', '0.50'],
        ['noiseIntensity', '0.29', '0.29'],
        ['noiseIntensity', '0', '0.00'],
        ['caRed', '-7', '-7'],
        ['caBlue', '10', '10'],
        ['region', '32', '32'],
        ['random', '0', '0.0'],
        ['random', '0.3', '0.3'],
        ['edgeSens', '0.1', '0.1'],
        ['noiseSize', '2.7', '2.7'],
        ['noiseRandom', '1', '1.0'],
    ];

    test('each slider rewrites its display on every movement', async () => {
        const page = await openPage(context, env.service);
        for (const [id, value, expected] of CASES) {
            const display = await page.evaluate(([id, value]) => {
                const slider = document.getElementById(id);
                slider.value = value;
                slider.dispatchEvent(new Event('input', { bubbles: true }));
                return document.getElementById(id + 'Val').textContent;
            }, [id, value]);
            assert.equal(display, expected, `${id} at ${value}`);
        }
        await page.close();
    });

    test('decimal rounding takes an exact half up, also where binary floating point would not', async () => {
        const page = await openPage(context, env.service);
        const cases = [
            ['0.25', 1, '0.3'], ['0.75', 1, '0.8'], ['0.35', 1, '0.4'], ['0.45', 1, '0.5'],
            ['1.005', 2, '1.01'], ['2.675', 2, '2.68'], ['1.045', 2, '1.05'], ['0.04', 1, '0.0'],
            ['3', 1, '3.0'], ['-0.25', 1, '-0.2'], ['-0.26', 1, '-0.3'], ['9.95', 1, '10.0'],
        ];
        const results = await page.evaluate((list) => list.map(([text, digits]) => formatFixed(text, digits)), cases);
        assert.deepEqual(results, cases.map((c) => c[2]));
        await page.close();
    });
});

describe('layout in the desktop window size', () => {
    async function columnBoxes(page) {
        return page.evaluate(() => ['.controls-panel', '.preview-panel', '.controls-panel-right'].map((s) => {
            const r = document.querySelector(s).getBoundingClientRect();
            return { left: r.left, width: r.width, right: r.right, top: r.top };
        }));
    }

    test('landscape: stacked previews, row 1300 px; portrait: side by side, row 1050 px', async () => {
        const page = await openPage(context, env.service);
        await uploadAndPreview(page, env.file('landscape.mp4'));
        // After the upload the page looks as the user sees it; keep a picture of it.
        await page.screenshot({ path: path.join(OUTPUT_DIR, 'page-landscape.png') });

        let [left, centre, right] = await columnBoxes(page);
        assert.equal(left.width, 260);
        assert.equal(right.width, 260);
        assert.equal(centre.width, 750);
        assert.equal(centre.left - left.right, 15);
        assert.equal(right.left - centre.right, 15);
        assert.equal(right.right - left.left, 1300);
        assert.equal(left.left, 20);
        let boxes = await page.$$eval('.preview-box', (list) => list.map((b) => b.getBoundingClientRect().toJSON()));
        assert.ok(boxes[1].top > boxes[0].bottom, 'Original sits above With Line Boil');
        assert.equal(boxes[0].width, boxes[1].width);

        await uploadAndPreview(page, env.file('portrait.mp4'));
        await page.screenshot({ path: path.join(OUTPUT_DIR, 'page-portrait.png') });
        [left, centre, right] = await columnBoxes(page);
        assert.equal(centre.width, 500);
        assert.equal(right.right - left.left, 1050);
        boxes = await page.$$eval('.preview-box', (list) => list.map((b) => b.getBoundingClientRect().toJSON()));
        assert.equal(boxes[0].top, boxes[1].top, 'side by side');
        assert.equal(boxes[1].left - boxes[0].right, 10);
        assert.equal(boxes[0].width, boxes[1].width);
        // Both previews fill their box at the clip's aspect ratio.
        const image = await page.$eval('#effectImg', (img) => [img.getBoundingClientRect().width,
            img.getBoundingClientRect().height, img.naturalWidth, img.naturalHeight]);
        assert.equal(image[0], boxes[1].width);
        assert.ok(Math.abs(image[1] - image[0] * image[3] / image[2]) < 1);
        await page.close();
    });

    test('the new controls fit the right column: Output above the buttons, Cancel beside the bar, presets at the foot', async () => {
        const page = await openPage(context, env.service);
        const rightColumn = () => page.evaluate(() => {
            const box = (el) => el.getBoundingClientRect().toJSON();
            const $ = (id) => document.getElementById(id);
            const column = document.querySelector('.controls-panel-right');
            return {
                column: box(column),
                overflow: column.scrollWidth - column.clientWidth,
                output: box(document.querySelector('.output-row')),
                select: box($('formatSelect')),
                buttons: ['processBtn', 'livePreviewBtn', 'refreshPreview', 'savePresetBtn', 'loadPresetBtn', 'cancelBtn']
                    .map((id) => ({ id, ...box($(id)), clipped: $(id).scrollWidth > $(id).clientWidth })),
                bar: box(document.querySelector('.progress-bar')),
                text: box($('progressText')),
                download: box($('downloadBtn')),
                saved: box($('savedRow')),
                label: box(document.querySelector('label[for=formatSelect]')),
                notice: box($('presetNotice')),
            };
        });
        for (const [clip, row] of [['landscape.mp4', 1300], ['portrait.mp4', 1050]]) {
            await uploadAndPreview(page, env.file(clip));
            // The progress area as a running render shows it.
            await page.evaluate(() => {
                progressContainer.style.display = 'block';
                progressFill.style.width = '40%';
                progressText.textContent = 'Frame 10/24';
                cancelBtn.style.display = 'block';
                downloadBtn.style.display = 'block';
                savedPath.textContent = 'Saved to /home/me/Movies/clip_boiled.mp4';
                savedRow.style.display = 'flex';
                presetNotice.textContent = 'Not a preset: my-favourite-look-for-night-scenes.json is not JSON.';
                presetNotice.hidden = false;
                window.scrollTo(0, 0);
            });
            const name = clip.replace('.mp4', '');
            await page.screenshot({ path: path.join(OUTPUT_DIR, `page-controls-${name}.png`), animations: 'disabled' });
            await page.locator('.controls-panel-right').screenshot({ path: path.join(OUTPUT_DIR, `page-right-column-${name}.png`),
                animations: 'disabled' });
            await page.evaluate(() => window.scrollTo(0, 0));

            const [left, centre, right] = await columnBoxes(page);
            assert.deepEqual([left.width, centre.width, right.width], [260, row === 1300 ? 750 : 500, 260], clip);
            assert.deepEqual([centre.left - left.right, right.left - centre.right, right.right - left.left, left.left],
                [15, 15, row, 20], clip);

            const r = await rightColumn();
            const [processBtn, livePreviewBtn, refreshPreview, savePresetBtn, loadPresetBtn, cancelBtn] = r.buttons;
            assert.equal(r.overflow, 0);
            for (const b of [r.output, r.select, r.bar, r.text, r.download, r.saved, r.notice, ...r.buttons]) {
                assert.ok(b.left >= r.column.left && b.right <= r.column.right, JSON.stringify(b));
            }
            assert.deepEqual(r.buttons.filter((b) => b.clipped), [], 'every label fits its button');
            // Output on one line above Process Video, Live Preview and Refresh Frame.
            assert.ok(r.label.right < r.select.left && Math.abs(r.label.top + r.label.height / 2 - r.select.top - r.select.height / 2) < 1);
            assert.equal(r.select.right, r.column.right);
            assert.ok(r.output.bottom <= processBtn.top);
            assert.ok(processBtn.bottom <= livePreviewBtn.top && livePreviewBtn.bottom <= refreshPreview.top);
            // The progress area below them: the bar with Cancel at its right, the text under both.
            assert.ok(refreshPreview.bottom <= r.bar.top);
            assert.ok(Math.abs((r.bar.top + r.bar.bottom) / 2 - (cancelBtn.top + cancelBtn.bottom) / 2) < 1);
            assert.ok(cancelBtn.left > r.bar.right && cancelBtn.right === r.column.right);
            assert.ok(r.bar.width > 150, `bar ${r.bar.width} px wide`);
            assert.ok(r.text.top >= Math.max(r.bar.bottom, cancelBtn.bottom));
            // The progress stays in the window as it opens at the top of the page.
            assert.ok(r.text.bottom <= 1000, `progress text ends at ${r.text.bottom}`);
            // The presets at the foot of the column, side by side.
            assert.ok(r.text.bottom <= r.download.top && r.download.bottom <= r.saved.top && r.saved.bottom <= savePresetBtn.top);
            assert.equal(savePresetBtn.top, loadPresetBtn.top, 'the preset buttons side by side');
            assert.ok(savePresetBtn.right < loadPresetBtn.left);
            assert.equal(savePresetBtn.width, loadPresetBtn.width);
            assert.ok(r.notice.top >= savePresetBtn.bottom && r.notice.height > 0, 'the preset message under them');
        }
        await page.close();
    });

    test('below 1000 px the columns stack, the previews first, and nothing is wider than the window', async () => {
        const page = await openPage(context, env.service);
        for (const width of [999, 700, 390]) {
            await page.setViewportSize({ width, height: 800 });
            const [left, centre, right] = await columnBoxes(page);
            assert.ok(centre.top < left.top && left.top < right.top, `window ${width}: previews, left, right`);
            assert.deepEqual([left.width, right.width], [centre.width, centre.width], `window ${width}`);
            assert.ok(centre.left >= 0 && centre.right <= width, `window ${width}`);
            assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), width, `window ${width}`);
        }
        await page.setViewportSize({ width: 1000, height: 800 });
        const [left, centre, right] = await columnBoxes(page);
        assert.deepEqual([left.top, right.top, left.width, right.width], [centre.top, centre.top, 260, 260]);
        await page.close();
    });

    test('drop zone: hover and drag-over lighten it; a chosen file keeps the border green', async () => {
        const page = await openPage(context, env.service);
        const look = () => page.$eval('#dropZone', (z) => {
            const s = getComputedStyle(z);
            return [s.borderTopColor, s.backgroundColor];
        });
        // Disable the 0.3 s transition so each look is read at its end state.
        await page.addStyleTag({ content: '.drop-zone { transition: none !important; }' });
        assert.deepEqual(await look(), ['rgb(74, 48, 37)', 'rgb(30, 18, 13)']);
        await page.hover('#dropZone');
        assert.deepEqual(await look(), ['rgb(232, 184, 74)', 'rgb(42, 26, 18)']);
        await page.mouse.move(1400, 900);
        await page.$eval('#dropZone', (z) => z.classList.add('dragover'));
        assert.deepEqual(await look(), ['rgb(232, 184, 74)', 'rgb(42, 26, 18)']);
        await page.$eval('#dropZone', (z) => z.classList.add('has-file'));
        assert.deepEqual(await look(), ['rgb(92, 184, 92)', 'rgb(42, 26, 18)']);
        await page.$eval('#dropZone', (z) => z.classList.remove('dragover'));
        await page.hover('#dropZone');
        assert.deepEqual(await look(), ['rgb(92, 184, 92)', 'rgb(42, 26, 18)']);
        await page.$eval('#dropZone', (z) => z.classList.add('loading'));
        assert.deepEqual(await page.$eval('#dropZone', (z) => [getComputedStyle(z).opacity, getComputedStyle(z).pointerEvents]),
            ['0.5', 'none']);
        await page.close();
    });

    test('a long saved path wraps beside a reveal button that keeps its width', async () => {
        const page = await openPage(context, env.service);
        const boxes = await page.evaluate(() => {
            document.getElementById('savedPath').textContent = 'Saved to /' + 'averyveryverylongfoldername/'.repeat(6) + 'clip_boiled.mp4';
            document.getElementById('savedRow').style.display = 'flex';
            const row = document.getElementById('savedRow').getBoundingClientRect();
            const span = document.getElementById('savedPath').getBoundingClientRect();
            const button = document.getElementById('revealBtn');
            const natural = button.scrollWidth;
            return { row: row.toJSON(), span: span.toJSON(), button: button.getBoundingClientRect().toJSON(), natural,
                     lineHeight: parseFloat(getComputedStyle(document.getElementById('savedPath')).lineHeight) || 14 };
        });
        assert.ok(boxes.span.height > 3 * 12, 'the path breaks over several lines');
        assert.ok(boxes.span.right <= boxes.button.left - 10 + 0.5, 'the path stays left of the button');
        assert.ok(Math.abs(boxes.button.right - boxes.row.right) < 0.5);
        assert.ok(boxes.button.width >= boxes.natural - 0.5, 'the button keeps its own width');
        assert.ok(boxes.button.width < 200);
        await page.close();
    });
});
