// A line of the message list kept in view while the list's layout settles.

// Whether `line` shows whole in the visible part of `list` (a pixel of rounding allowed).
function shownWhole(line: Element, list: Element): boolean {
  const box = line.getBoundingClientRect();
  const view = list.getBoundingClientRect();
  return box.top >= view.top - 1 && box.bottom <= view.bottom + 1;
}

// What the seller does to scroll or act in the list: from then on where the list stands is theirs.
const SELLER_INPUT = ['wheel', 'touchstart', 'keydown', 'pointerdown'] as const;

// Brings `line` into view in the scrolling `list` and keeps it there while the list's layout settles. The
// list scrolls smoothly, and a smooth scroll heads for where the line stood when it began: a card drawn
// above the line, a bubble removed or the list made shorter, during the scroll or at any time after, leave
// the line short of the view. So whenever the list or one of its items changes size, an item comes or goes,
// or a scroll ends with the line not whole in view, the line is brought into view again; until the seller
// scrolls or acts in the list, or the returned function is called.
export function keepInView(line: HTMLElement, list: HTMLElement): () => void {
  let frame = 0;
  const bring = () => {
    frame = 0;
    if (line.isConnected && !shownWhole(line, list)) line.scrollIntoView({ block: 'nearest' });
  };
  // Several changes in one frame bring the line once, after the frame's layout.
  const bringSoon = () => {
    if (!frame) frame = requestAnimationFrame(bring);
  };
  const sizes = new ResizeObserver(bringSoon);
  // Border boxes: an item's padding or border moves the line as much as its content does.
  const watchItems = () => {
    sizes.disconnect();
    sizes.observe(list, { box: 'border-box' });
    for (const item of Array.from(list.children)) sizes.observe(item, { box: 'border-box' });
  };
  const items = new MutationObserver(() => {
    watchItems();
    bringSoon();
  });
  const stop = () => {
    cancelAnimationFrame(frame);
    sizes.disconnect();
    items.disconnect();
    list.removeEventListener('scrollend', bringSoon);
    for (const type of SELLER_INPUT) list.removeEventListener(type, stop);
  };

  line.scrollIntoView({ block: 'nearest' });
  watchItems();
  items.observe(list, { childList: true });
  list.addEventListener('scrollend', bringSoon);
  for (const type of SELLER_INPUT) list.addEventListener(type, stop, { passive: true });
  return stop;
}
