// Keys: a setting that changes over the clip holds a list of keys
// {frame, value, ease}, sorted by frame, frames distinct whole numbers from 0.
// Between two keys the value follows the earlier key's ease: 'linear',
// 'smooth' (eased in and out, 3t^2 - 2t^3) or 'hold' (the earlier value until
// the next key). Before the first key the first value holds, after the last
// the last. Integer settings round half away from zero; styles always hold.
// The service works the values out the same way, in the same double
// arithmetic, so a value the page sends for a frame is the service's own.
//
// The functions here are pure: they never change a list they are given.

export const EASES = ['linear', 'smooth', 'hold'];

// The ease a new key takes: styles hold whatever their ease says.
export function newKeyEase(kind) {
    return kind === 'choice' ? 'hold' : 'linear';
}

export function roundHalfAwayFromZero(value) {
    return value < 0 ? -Math.round(-value) : Math.round(value);
}

// The value of `keys` (at least one) at `frame` for a setting of `kind`
// ('integer', 'real', 'choice'): a number, or a choice's name.
export function valueAt(keys, kind, frame) {
    const first = keys[0];
    const last = keys[keys.length - 1];
    let value;
    if (frame <= first.frame) {
        value = first.value;
    } else if (frame >= last.frame) {
        value = last.value;
    } else {
        let i = 0;
        while (keys[i + 1].frame <= frame) ++i;
        const a = keys[i];
        const b = keys[i + 1];
        if (kind === 'choice' || a.ease === 'hold') {
            value = a.value;
        } else {
            let t = (frame - a.frame) / (b.frame - a.frame);
            if (a.ease === 'smooth') t = t * t * (3 - 2 * t);
            value = a.value + (b.value - a.value) * t;
        }
    }
    return kind === 'integer' ? roundHalfAwayFromZero(value) : value;
}

export function keyAt(keys, frame) {
    return keys.find((key) => key.frame === frame) || null;
}

// The list with a key at `frame` holding `value`: the key there changed (its
// ease kept unless one is given), or a new one added in frame order.
export function withKey(keys, frame, value, ease) {
    const existing = keyAt(keys, frame);
    const key = { frame, value, ease: ease || (existing ? existing.ease : 'linear') };
    return keys.filter((k) => k.frame !== frame).concat([key]).sort((a, b) => a.frame - b.frame);
}

export function withoutKey(keys, frame) {
    return keys.filter((key) => key.frame !== frame);
}

// The frame of the nearest key before (`direction` -1) or after (+1)
// `frame` among `frames`, or null.
export function nextKeyFrame(frames, frame, direction) {
    let best = null;
    for (const f of frames) {
        if (direction < 0 ? f < frame && (best === null || f > best) : f > frame && (best === null || f < best)) {
            best = f;
        }
    }
    return best;
}

// Keys read from elsewhere (a preset): a non-empty list of objects, each with
// a whole frame from 0, a value that `readValue` accepts (it returns the
// value to keep, or null) and an ease of EASES (linear when there is none);
// no frame twice. The keys sorted by frame, or null when anything is amiss.
export function keysFrom(list, readValue) {
    if (!Array.isArray(list) || list.length === 0) return null;
    const keys = [];
    for (const item of list) {
        if (item === null || typeof item !== 'object' || Array.isArray(item)) return null;
        if (!Number.isSafeInteger(item.frame) || item.frame < 0) return null;
        const value = readValue(item.value);
        if (value === null) return null;
        const ease = Object.prototype.hasOwnProperty.call(item, 'ease') ? item.ease : 'linear';
        if (!EASES.includes(ease)) return null;
        keys.push({ frame: item.frame, value, ease });
    }
    keys.sort((a, b) => a.frame - b.frame);
    for (let i = 1; i < keys.length; ++i) if (keys[i].frame === keys[i - 1].frame) return null;
    return keys;
}
