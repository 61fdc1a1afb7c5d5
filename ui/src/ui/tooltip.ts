// The page's tooltips. Elements keep their `title` in the markup, but the
// web view's own tooltip would stay where it was drawn when its element is
// replaced under a still pointer (Stop becoming Delete, Record becoming the
// live transcript) until the mouse moves. So each `title` is taken over as
// it appears: moved to `data-tip` and drawn by the page, which removes the
// tooltip as soon as its element leaves, changes its tip, or is no longer
// the one under the pointer.

const SHOW_AFTER_MS = 600;
const GAP_PX = 6;
const TIP_ID = 'page-tooltip';

let installed = false;

export function installTooltips(doc: Document = document): void {
  if (installed) return;
  installed = true;
  let anchor: HTMLElement | null = null; // the element whose tip shows, or will
  let tip: HTMLElement | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let pointer: { x: number; y: number } | null = null;

  const adopt = (el: Element) => {
    const title = el.getAttribute('title');
    if (title === null) return;
    el.removeAttribute('title');
    if (title) el.setAttribute('data-tip', title);
    else el.removeAttribute('data-tip');
  };
  const adoptAll = (root: ParentNode) => {
    if (root instanceof Element) adopt(root);
    root.querySelectorAll('[title]').forEach(adopt);
  };

  const hide = () => {
    clearTimeout(timer);
    timer = undefined;
    tip?.remove();
    tip = null;
    anchor?.removeAttribute('aria-describedby');
    anchor = null;
  };

  const show = () => {
    if (!anchor || !anchor.isConnected) return hide();
    const text = anchor.getAttribute('data-tip');
    if (!text) return hide();
    tip = doc.createElement('div');
    tip.id = TIP_ID;
    tip.className = 'tooltip';
    tip.setAttribute('role', 'tooltip');
    tip.textContent = text;
    doc.body.appendChild(tip);
    anchor.setAttribute('aria-describedby', TIP_ID);
    const a = anchor.getBoundingClientRect();
    const t = tip.getBoundingClientRect();
    const view = doc.documentElement;
    const left = Math.max(GAP_PX, Math.min(a.left + a.width / 2 - t.width / 2, view.clientWidth - t.width - GAP_PX));
    const below = a.bottom + GAP_PX;
    const top = below + t.height <= view.clientHeight ? below : Math.max(GAP_PX, a.top - GAP_PX - t.height);
    tip.style.left = `${left}px`;
    tip.style.top = `${top}px`;
  };

  // The element with a tip under the pointer (or none).
  const tipped = (target: EventTarget | null): HTMLElement | null =>
    target instanceof Element ? (target.closest('[data-tip]') as HTMLElement | null) : null;

  const point = (el: HTMLElement | null) => {
    if (el === anchor) return;
    hide();
    if (!el) return;
    anchor = el;
    timer = setTimeout(show, SHOW_AFTER_MS);
  };

  // The anchor still stands where the pointer rests, with the same tip.
  const stillThere = () => {
    if (!anchor) return;
    if (!anchor.isConnected || !anchor.getAttribute('data-tip')) return hide();
    if (pointer) {
      const under = doc.elementFromPoint(pointer.x, pointer.y);
      if (tipped(under) !== anchor) hide();
    }
  };

  adoptAll(doc);
  new MutationObserver((records) => {
    let changed = false;
    for (const r of records) {
      if (r.type === 'attributes') {
        if (r.target instanceof Element && r.target.hasAttribute('title')) {
          const before = r.target.getAttribute('data-tip');
          adopt(r.target);
          if (r.target === anchor && r.target.getAttribute('data-tip') !== before) changed = true;
        }
      } else {
        r.addedNodes.forEach((n) => n instanceof Element && adoptAll(n));
        changed = true;
      }
    }
    if (changed && anchor) {
      // A tip that changed while shown is shown again, with its new text.
      const text = tip?.textContent;
      stillThere();
      if (tip && anchor && anchor.getAttribute('data-tip') !== text) {
        const el = anchor;
        hide();
        anchor = el;
        show();
      }
    }
  }).observe(doc.documentElement, { subtree: true, childList: true, attributes: true, attributeFilter: ['title'] });

  doc.addEventListener('pointermove', (e) => {
    pointer = { x: e.clientX, y: e.clientY };
    point(tipped(e.target));
  }, true);
  doc.addEventListener('pointerover', (e) => {
    pointer = { x: e.clientX, y: e.clientY };
    point(tipped(e.target));
  }, true);
  doc.documentElement.addEventListener('pointerleave', hide);
  // Whether the user is on the keyboard: a focus the page gives (Record as the
  // recorder opens) or a click shows no tip; one reached with the keys does.
  let keyboard = false;
  doc.addEventListener('pointerdown', () => {
    keyboard = false;
    hide();
  }, true);
  doc.addEventListener('keydown', (e) => {
    keyboard = true;
    if (e.key === 'Escape') hide();
  }, true);
  // Content scrolling under a still pointer (a live transcript) keeps a tip
  // only while its element stays there.
  doc.addEventListener('scroll', () => {
    stillThere();
    if (tip && anchor) {
      const el = anchor;
      hide();
      anchor = el;
      show();
    }
  }, true);
  // Keyboard users get the tip of what has the focus.
  doc.addEventListener('focusin', (e) => {
    if (keyboard && e.target instanceof HTMLElement && e.target.matches(':focus-visible')) point(tipped(e.target));
  });
  doc.addEventListener('focusout', (e) => {
    if (e.target === anchor) hide();
  });
  window.addEventListener('blur', hide);
}
