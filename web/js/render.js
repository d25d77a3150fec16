// Rendering: Process Video starts a job with the settings and the output
// format, its progress is polled until it ends, Cancel stops it, and the
// result is saved (a download in a browser, the Save dialog in the desktop
// window).
import { bridgeResult, host, waitForBridge } from './bridge.js';
import { replyError, requestJson } from './net.js';
import { clip } from './preview.js';
import { settingsObject } from './settings.js';

const processBtn = document.getElementById('processBtn');
const progressContainer = document.getElementById('progressContainer');
const progressFill = document.getElementById('progressFill');
const progressText = document.getElementById('progressText');
const timeLeft = document.getElementById('timeLeft');
const downloadBtn = document.getElementById('downloadBtn');
const cancelBtn = document.getElementById('cancelBtn');
const formatSelect = document.getElementById('formatSelect');
const savedRow = document.getElementById('savedRow');
const savedPath = document.getElementById('savedPath');
const revealBtn = document.getElementById('revealBtn');

export const job = {
    jobId: null,
    // Identifies the current chain of status polls; a new render retires the old chain.
    pollChain: 0,
    // When the render's progress was first seen above 0, and at how much.
    firstProgress: null,
};

// The time left of a render, "about 12 s left", from the rate it has made
// progress at since it was first seen under way; none until it has run for
// a second and made some progress since.
export function timeLeftText(progress, since, now) {
    if (!since || !(progress > since.progress) || progress >= 100 || now - since.time < 1000) return '';
    const seconds = ((now - since.time) / (progress - since.progress)) * (100 - progress) / 1000;
    if (seconds < 60) return `about ${Math.max(1, Math.round(seconds))} s left`;
    return `about ${Math.round(seconds / 60)} min left`;
}

function showTimeLeft(data) {
    const progress = Number(data.progress);
    if (data.status !== 'processing' || !(progress >= 0)) {
        timeLeft.textContent = '';
        return;
    }
    const now = performance.now();
    if (job.firstProgress === null && progress > 0) job.firstProgress = { progress, time: now };
    timeLeft.textContent = timeLeftText(progress, job.firstProgress, now);
}

function startRender() {
    if (!clip.uploadId) return;
    const body = { upload_id: clip.uploadId, ...settingsObject(), format: formatSelect.value };

    processBtn.disabled = true;
    progressContainer.style.display = 'block';
    progressFill.style.width = '0%';
    progressText.textContent = 'Starting...';
    timeLeft.textContent = '';
    job.firstProgress = null;
    cancelBtn.style.display = 'none';
    downloadBtn.style.display = 'none';
    savedRow.style.display = 'none';
    // The foot of the right column may lie below the window's edge.
    progressContainer.scrollIntoView({ block: 'nearest' });
    const chain = ++job.pollChain;

    requestJson('/process', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
    })
        .then((data) => {
            if (chain !== job.pollChain) return;
            const error = replyError(data);
            if (error !== null) throw new Error(error);
            if (typeof data.job_id !== 'string' || data.job_id === '') {
                throw new Error('the service started no job');
            }
            job.jobId = data.job_id;
            cancelBtn.disabled = false;
            cancelBtn.style.display = 'block';
            checkProgress(chain);
        })
        .catch((err) => {
            if (chain !== job.pollChain) return;
            progressText.textContent = 'Error: ' + err.message;
            processBtn.disabled = false;
        });
}

// The render has ended on the page: polling is over, Process Video is back.
function endRender() {
    timeLeft.textContent = '';
    cancelBtn.style.display = 'none';
    processBtn.disabled = false;
}

// A cancelled render keeps its bar where it stood and offers no result.
function showCancelled() {
    progressText.textContent = 'Cancelled';
    endRender();
}

// Cancel: retires the poll chain at once (no later status reply is shown),
// then asks the service to stop the job. A job that ended before the request
// arrived is shown as it ended, through one more poll.
function cancelRender() {
    if (!job.jobId) return;
    const chain = ++job.pollChain;
    cancelBtn.disabled = true;
    progressText.textContent = 'Cancelling...';
    requestJson('/cancel/' + encodeURIComponent(job.jobId), { method: 'POST' })
        .then((data) => {
            if (chain !== job.pollChain) return;
            if (data && data.status === 'cancelled') {
                showCancelled();
            } else if (data && (data.status === 'complete' || data.status === 'error')) {
                checkProgress(chain);
            } else {
                throw new Error(replyError(data) || 'the render could not be cancelled');
            }
        })
        .catch((err) => {
            if (chain !== job.pollChain) return;
            progressText.textContent = 'Error: ' + err.message;
            endRender();
        });
}

// Polls the job's status; the next poll is sent 500 ms after a reply has been
// handled, so polls never overlap.
function checkProgress(chain = job.pollChain) {
    if (chain !== job.pollChain) return;
    requestJson('/status/' + encodeURIComponent(job.jobId))
        .then((data) => {
            if (chain !== job.pollChain) return;
            progressFill.style.width = Number(data.progress) + '%';
            progressText.textContent = data.message;
            showTimeLeft(data);
            if (data.status === 'complete') {
                downloadBtn.style.display = 'block';
                downloadBtn.onclick = saveResult;
                downloadBtn.scrollIntoView({ block: 'nearest' });
                endRender();
            } else if (data.status === 'error') {
                endRender();
            } else if (data.status === 'cancelled') {
                // Cancelled elsewhere (another page, or the service shutting down).
                showCancelled();
            } else {
                setTimeout(() => checkProgress(chain), 500);
            }
        })
        .catch(() => {
            if (chain !== job.pollChain) return;
            progressText.textContent = 'Error checking status';
            endRender();
        });
}

async function saveResult() {
    const label = downloadBtn.textContent;
    downloadBtn.disabled = true;
    downloadBtn.textContent = 'Saving...';
    try {
        if (host.isDesktop) {
            const bridge = await waitForBridge(3000);
            if (bridge) {
                const result = bridgeResult(await bridge.save_output(job.jobId));
                if (result && result.ok === true) {
                    showSaved(result.path);
                    return;
                }
                if (result && result.error === 'cancelled') return;
            }
            const reply = await requestJson('/save/' + encodeURIComponent(job.jobId), { method: 'POST' });
            if (reply && reply.ok === true) {
                showSaved(reply.path);
            } else {
                alert('Save failed: ' + (reply ? reply.error : reply));
            }
        } else {
            window.location.href = '/download/' + encodeURIComponent(job.jobId);
        }
    } catch (err) {
        alert('Save error: ' + (err && err.message !== undefined ? err.message : err));
    } finally {
        downloadBtn.disabled = false;
        downloadBtn.textContent = label;
    }
}

function showSaved(path) {
    savedPath.textContent = 'Saved to ' + path;
    savedRow.style.display = 'flex';
    revealBtn.onclick = () => {
        fetch('/reveal', {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ path: path }),
        }).catch(() => {});
    };
}

export function bindRender() {
    processBtn.addEventListener('click', startRender);
    cancelBtn.addEventListener('click', cancelRender);
}
