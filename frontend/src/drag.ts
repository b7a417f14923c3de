// The page is the window's title bar: pressing the primary button anywhere on it moves the window,
// except on controls and the places marked data-no-drag (button groups, menus, cards).

export const NO_DRAG_SELECTOR = 'button, a, input, textarea, select, label, [data-no-drag]';

export interface PressLike {
  button: number;
  target: { closest?(selector: string): unknown } | null;
}

export function startsDrag(press: PressLike): boolean {
  if (press.button !== 0) return false;
  const target = press.target;
  if (!target || typeof target.closest !== 'function') return false;
  return !target.closest(NO_DRAG_SELECTOR);
}
