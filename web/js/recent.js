// Recent renders: the service's list of jobs (GET /jobs), newest first, a row
// per job with its state and Download (Save in the desktop window) once it is
// complete, or Cancel while it waits or runs. The list is asked for again
// every second while the page is shown; a request that fails (the service
// restarting) leaves the rows as they were until the next one answers.
import { host } from './bridge.js';
import { requestJson } from './net.js';
import { saveJob } from './render.js';

const REFRESH_MS = 1000;

const list = document.getElementById('recentRenders');
const section = document.getElementById('recentSection');

// Rows by job id, kept from one refresh to the next so that a button being
// pressed stays the same button.
const rows = new Map();

// "12.3 MB", "840 KB", "512 bytes".
export function sizeText(bytes) {
    if (!(bytes >= 0)) return '';
    if (bytes < 1000) return bytes + ' bytes';
    if (bytes < 1e6) return Math.round(bytes / 1e3) + ' KB';
    if (bytes < 1e9) return (bytes / 1e6).toFixed(1) + ' MB';
    return (bytes / 1e9).toFixed(2) + ' GB';
}

// The local time of an ISO time, hours and minutes, with the date when it is
// not today.
function timeText(iso) {
    if (typeof iso !== 'string') return '';
    const when = new Date(iso);
    if (Number.isNaN(when.getTime())) return '';
    const time = when.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
    if (when.toDateString() === new Date().toDateString()) return time;
    return when.toLocaleDateString() + ' ' + time;
}

function makeRow(jobId) {
    const row = document.createElement('li');
    row.className = 'recent-row';
    row.dataset.jobId = jobId;
    const text = document.createElement('div');
    text.className = 'recent-text';
    const name = document.createElement('span');
    name.className = 'recent-name';
    const state = document.createElement('span');
    state.className = 'recent-state';
    text.append(name, state);
    const action = document.createElement('button');
    action.type = 'button';
    action.className = 'secondary recent-action';
    row.append(text, action);
    return { row, name, state, action, kind: null, status: null };
}

// What the row's button does for a job in its state: null, 'save' or 'cancel'.
function actionKind(job) {
    if (job.status === 'complete') return 'save';
    if (job.status === 'processing') return 'cancel';
    return null;
}

function cancelJob(jobId, button) {
    button.disabled = true;
    requestJson('/cancel/' + encodeURIComponent(jobId), { method: 'POST' })
        .catch(() => {})
        .finally(refreshRecent);
}

function updateRow(entry, job) {
    entry.row.dataset.status = job.status;
    entry.name.textContent = job.source_name + ' · ' + String(job.format).toUpperCase();
    const details = [job.message];
    if (job.status === 'processing' && job.progress > 0) details.push(job.progress + '%');
    if (job.status === 'complete' && job.output_bytes !== undefined) details.push(sizeText(job.output_bytes));
    const when = timeText(job.finished_at || job.started_at || job.created_at);
    if (when) details.push(when);
    entry.state.textContent = details.filter(Boolean).join(' · ');

    const kind = actionKind(job);
    const label = kind === 'save' ? (host.isDesktop ? 'Save' : 'Download') : kind === 'cancel' ? 'Cancel' : '';
    if (kind !== entry.kind) {
        entry.kind = kind;
        entry.action.disabled = false;
        entry.action.onclick = kind === 'save' ? () => saveJob(job.job_id, entry.action)
            : kind === 'cancel' ? () => cancelJob(job.job_id, entry.action)
                : null;
    }
    entry.action.hidden = kind === null;
    // A save under way shows its own label until it ends.
    if (kind && !(kind === 'save' && entry.action.disabled)) entry.action.textContent = label;
}

function showJobs(jobs) {
    const seen = new Set();
    let previous = null;
    for (const job of jobs) {
        if (!job || typeof job.job_id !== 'string') continue;
        seen.add(job.job_id);
        let entry = rows.get(job.job_id);
        if (!entry) {
            entry = makeRow(job.job_id);
            rows.set(job.job_id, entry);
        }
        updateRow(entry, job);
        // In the order of the reply, moving only the rows out of place.
        const wanted = previous ? previous.nextSibling : list.firstChild;
        if (wanted !== entry.row) list.insertBefore(entry.row, wanted);
        previous = entry.row;
    }
    for (const [jobId, entry] of rows) {
        if (seen.has(jobId)) continue;
        entry.row.remove();
        rows.delete(jobId);
    }
    section.hidden = rows.size === 0;
}

let timer = null;
let asking = false;

// Asks for the list now (at most one request at a time) and again a second
// after the answer.
export function refreshRecent() {
    if (asking) return;
    asking = true;
    clearTimeout(timer);
    requestJson('/jobs')
        .then((data) => {
            if (data && Array.isArray(data.jobs)) showJobs(data.jobs);
        })
        .catch(() => {})
        .finally(() => {
            asking = false;
            timer = setTimeout(refreshRecent, REFRESH_MS);
        });
}

export function bindRecent() {
    refreshRecent();
}
