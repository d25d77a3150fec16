// Images of a clip with alpha: their format (WebP, which holds alpha, where
// the service names it; JPEG otherwise) and the backdrop they are shown
// over, a checkerboard unless the user picks black or white beside them.

const BACKDROPS = [['checkerboard', 'Checkerboard'], ['black', 'Black'], ['white', 'White']];

const style = document.createElement('style');
style.textContent = `
.preview-panel.has-alpha .preview-box img,
.preview-panel.has-alpha .preview-box canvas { background-color: #fff; }
.preview-panel.backdrop-checkerboard .preview-box img,
.preview-panel.backdrop-checkerboard .preview-box canvas {
    background-color: #fff;
    background-image: linear-gradient(45deg, #ccc 25%, transparent 25%, transparent 75%, #ccc 75%),
                      linear-gradient(45deg, #ccc 25%, transparent 25%, transparent 75%, #ccc 75%);
    background-size: 16px 16px;
    background-position: 0 0, 8px 8px;
}
.preview-panel.backdrop-black .preview-box img,
.preview-panel.backdrop-black .preview-box canvas { background: #000; }
.preview-panel.backdrop-white .preview-box img,
.preview-panel.backdrop-white .preview-box canvas { background: #fff; }
.backdrop-row { display: none; gap: 0.5em; align-items: center; margin-top: 0.5em; }
.preview-panel.has-alpha .backdrop-row { display: flex; }
`;
document.head.appendChild(style);

let panel = null;
let select = null;

function applyBackdrop() {
    if (!panel) return;
    for (const [name] of BACKDROPS) panel.classList.toggle('backdrop-' + name, panel.classList.contains('has-alpha') && select.value === name);
}

// The backdrop choice, placed after the preview images.
export function bindBackdrop() {
    panel = document.querySelector('.preview-panel');
    const section = document.querySelector('.preview-section');
    if (!panel || !section) return;
    const row = document.createElement('div');
    row.className = 'backdrop-row';
    const label = document.createElement('label');
    label.htmlFor = 'backdropSelect';
    label.textContent = 'Backdrop';
    select = document.createElement('select');
    select.id = 'backdropSelect';
    for (const [value, text] of BACKDROPS) select.add(new Option(text, value));
    select.addEventListener('change', applyBackdrop);
    row.append(label, select);
    section.appendChild(row);
}

// Shows the backdrop (and its choice) for a clip with alpha, none for one without.
export function setClipAlpha(hasAlpha) {
    if (!panel) return;
    panel.classList.toggle('has-alpha', Boolean(hasAlpha));
    applyBackdrop();
}

// The media type of the images of a reply or stream record.
export function imageType(format) {
    return format === 'webp' ? 'image/webp' : 'image/jpeg';
}
