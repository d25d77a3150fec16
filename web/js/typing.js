// Whether a key pressed on `target` is the element's own, so that the page's
// shortcuts leave it alone: text fields and editable text take every key
// (sliders, switches, buttons, radio buttons and file choosers do not).
//
// With `menus`, a menu (<select>) with the focus takes the key too: for
// keys that a menu works itself, the arrows, Space, Home and End that move
// through its choices and the letters and digits that pick one by its
// first characters ("1" picks "1440 px"). Without it the page's key acts
// on a focused menu as anywhere else, as K does on a style's menu to key
// that style.
export function typingTarget(target, { menus = false } = {}) {
    if (!(target instanceof Element)) return false;
    if (target.isContentEditable || target.tagName === 'TEXTAREA') return true;
    if (menus && target.tagName === 'SELECT') return true;
    return target.tagName === 'INPUT' && !['range', 'checkbox', 'button', 'file', 'radio'].includes(target.type);
}
