// Several image files, or a folder, dropped at once: one image sequence,
// sent to the service as one .zip (stored, not compressed: the images are
// compressed already).

const IMAGE = /\.(png|jpe?g|tiff?|webp)$/i;

const CRC_TABLE = (() => {
    const table = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
        let c = n;
        for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
        table[n] = c >>> 0;
    }
    return table;
})();

function crc32(bytes) {
    let c = 0xffffffff;
    for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
}

// A zip of the files (each { name, file }), stored.
export async function zipFiles(entries) {
    const encoder = new TextEncoder();
    const parts = [];
    const central = [];
    let offset = 0;
    for (const { name, file } of entries) {
        const data = new Uint8Array(await file.arrayBuffer());
        const nameBytes = encoder.encode(name);
        const crc = crc32(data);
        const local = new DataView(new ArrayBuffer(30));
        local.setUint32(0, 0x04034b50, true);
        local.setUint16(4, 20, true);
        local.setUint16(6, 0x0800, true);  // UTF-8 names
        local.setUint32(14, crc, true);
        local.setUint32(18, data.length, true);
        local.setUint32(22, data.length, true);
        local.setUint16(26, nameBytes.length, true);
        parts.push(local, nameBytes, data);
        const entry = new DataView(new ArrayBuffer(46));
        entry.setUint32(0, 0x02014b50, true);
        entry.setUint16(4, 20, true);
        entry.setUint16(6, 20, true);
        entry.setUint16(8, 0x0800, true);
        entry.setUint32(16, crc, true);
        entry.setUint32(20, data.length, true);
        entry.setUint32(24, data.length, true);
        entry.setUint16(28, nameBytes.length, true);
        entry.setUint32(42, offset, true);
        central.push(entry, nameBytes);
        offset += 30 + nameBytes.length + data.length;
    }
    const size = central.reduce((sum, part) => sum + part.byteLength, 0);
    const end = new DataView(new ArrayBuffer(22));
    end.setUint32(0, 0x06054b50, true);
    end.setUint16(8, entries.length, true);
    end.setUint16(10, entries.length, true);
    end.setUint32(12, size, true);
    end.setUint32(16, offset, true);
    return new Blob([...parts, ...central, end], { type: 'application/zip' });
}

function entryFiles(entry, path) {
    if (entry.isFile) {
        return new Promise((resolve) => entry.file((file) => resolve([{ name: path + file.name, file }]), () => resolve([])));
    }
    if (!entry.isDirectory) return Promise.resolve([]);
    const reader = entry.createReader();
    const all = [];
    return new Promise((resolve) => {
        const readMore = () => reader.readEntries(async (batch) => {
            if (batch.length === 0) {
                const nested = await Promise.all(all.map((e) => entryFiles(e, path + entry.name + '/')));
                resolve(nested.flat());
                return;
            }
            all.push(...batch);
            readMore();
        }, () => resolve([]));
        readMore();
    });
}

// The image sequence a drop holds as one .zip File, or null when it is a
// single file that is no folder (uploaded as it is).
export async function droppedSequence(event) {
    const transfer = event.dataTransfer;
    if (!transfer) return null;
    const items = [...(transfer.items || [])].filter((item) => item.kind === 'file');
    const entries = items.map((item) => (item.webkitGetAsEntry ? item.webkitGetAsEntry() : null));
    const folder = entries.find((entry) => entry && entry.isDirectory);
    const files = [...transfer.files];
    if (!folder && files.length < 2) return null;
    let named;
    if (entries.length > 0 && entries.every((entry) => entry)) {
        named = (await Promise.all(entries.map((entry) => entryFiles(entry, '')))).flat();
    } else {
        named = files.map((file) => ({ name: file.name, file }));
    }
    named = named.filter(({ name }) => IMAGE.test(name));
    if (named.length === 0) return null;
    const base = folder ? folder.name : named[0].name.replace(/[_.-]*\d*\.[^.]*$/, '') || 'sequence';
    return new File([await zipFiles(named)], base + '.zip', { type: 'application/zip' });
}
