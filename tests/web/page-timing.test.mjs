// The boil over time on the page, in Chromium against the real service:
// Hold Frames stands aside while a boil rate is set and says why, Loop sets
// the loop length to the clip and marks the loop point on the frame strip,
// the seed and the loop length take no keys, and the preview asks for what
// the controls show.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { pageTests, requestsTo, uploadAndPreview, waitFor } from './support.mjs';

const env = pageTests({
    prefix: 'qm-page-timing-',
    clips: { 'clip.mp4': { width: 96, height: 64, frames: 20, fps: 30 } },
});
const file = env.file;

async function setSlider(page, id, value) {
    await page.evaluate(([id, value]) => {
        const control = document.getElementById(id);
        control.value = value;
        control.dispatchEvent(new Event('input', { bubbles: true }));
    }, [id, value]);
}

test('Hold Frames is off while a boil rate sets the pace, and says why', async () => {
    const { context, page } = await env.open();
    try {
        assert.equal(await page.isDisabled('#hold'), false);
        assert.equal(await page.isVisible('#holdNote'), false);
        await setSlider(page, 'boilRate', '12');
        assert.equal(await page.textContent('#boilRateVal'), '12');
        assert.equal(await page.isDisabled('#hold'), true);
        assert.equal(await page.isVisible('#holdNote'), true);
        assert.match(await page.textContent('#holdNote'), /Boil Rate/);
        await setSlider(page, 'boilRate', '0');
        assert.equal(await page.isDisabled('#hold'), false);
        assert.equal(await page.isVisible('#holdNote'), false);
        // A preset with a rate turns it off as well.
        await page.evaluate(() => {
            const input = document.getElementById('presetInput');
            const data = new DataTransfer();
            data.items.add(new File([JSON.stringify({ boil_rate: 8 })], 'rate.json', { type: 'application/json' }));
            input.files = data.files;
            input.dispatchEvent(new Event('change', { bubbles: true }));
        });
        await waitFor(() => page.isDisabled('#hold'), { what: 'the preset to turn Hold Frames off' });
    } finally {
        await context.close();
    }
});

test('The seed and the loop length take no keys; the boil rate does', async () => {
    const { context, page } = await env.open();
    try {
        assert.equal(await page.locator('#key-seed').count(), 0);
        assert.equal(await page.locator('#key-loopFrames').count(), 0);
        assert.equal(await page.locator('#key-boilRate').count(), 1);
    } finally {
        await context.close();
    }
});

test('Loop sets the loop length to the clip and marks the loop point; previews carry the settings', async () => {
    const { context, page } = await env.open();
    try {
        assert.equal(await page.isDisabled('#loopBtn'), true, 'no clip, nothing to loop');
        await uploadAndPreview(page, file('clip.mp4'));
        assert.equal(await page.isDisabled('#loopBtn'), false);
        assert.equal(await page.locator('#loopStrip .loop-point').count(), 0);
        await setSlider(page, 'seed', '7');
        await setSlider(page, 'boilRate', '6');
        const before = requestsTo(page, '/preview').length;
        await page.click('#loopBtn');
        assert.equal(await page.inputValue('#loopFrames'), '20');
        assert.equal(await page.textContent('#loopFramesVal'), '20');
        // The loop point: the clip's end, which leads into its first frame.
        const points = page.locator('#loopStrip .loop-point');
        assert.equal(await points.count(), 1);
        assert.equal(await points.first().getAttribute('data-frame'), '20');
        await waitFor(() => requestsTo(page, '/preview').length > before, { what: 'a preview after Loop' });
        const sent = requestsTo(page, '/preview').at(-1).url;
        assert.equal(sent.searchParams.get('loop_frames'), '20');
        assert.equal(sent.searchParams.get('seed'), '7');
        assert.equal(sent.searchParams.get('boil_rate'), '6');
        // A shorter loop is marked at every frame that starts it again.
        await setSlider(page, 'loopFrames', '6');
        assert.deepEqual(await points.evaluateAll((marks) => marks.map((m) => m.dataset.frame)),
            ['6', '12', '18']);
        // With a render range marked, Loop covers the range: frames 5 to 14.
        await setSlider(page, 'frameSlider', '5');
        await page.click('#markIn');
        await setSlider(page, 'frameSlider', '14');
        await page.click('#markOut');
        await page.click('#loopBtn');
        assert.equal(await page.inputValue('#loopFrames'), '10');
    } finally {
        await context.close();
    }
});
