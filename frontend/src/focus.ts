// Keyboard focus for overlays: focus moves into an overlay when it opens, Tab and Shift+Tab cycle
// inside it, Escape runs its close action when it has one, and focus goes back to where it was
// when the overlay closes (or to the place the overlay names then).

import type { RefObject } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';

const FOCUSABLE =
  'button:not([disabled]), a[href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function focusables(root: ParentNode): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.closest('[inert]'));
}

// Focuses the element marked data-autofocus, else the first control, else the root itself.
export function focusInto(root: HTMLElement): void {
  const target = root.querySelector<HTMLElement>('[data-autofocus]:not([disabled])') ?? focusables(root)[0] ?? root;
  target.focus();
}

export function useFocusTrap(
  ref: RefObject<HTMLElement>,
  onEscape?: () => void,
  returnFocus?: () => HTMLElement | null,
): void {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  const returnTo = useRef(returnFocus);
  returnTo.current = returnFocus;
  // Taken while the overlay first renders: once it is in the page, what lies under it is inert
  // and has lost the focus.
  const [previous] = useState(() => (document.activeElement instanceof HTMLElement ? document.activeElement : null));
  // A layout effect: the keys are listened to from the moment the overlay is in the page, so an
  // Escape pressed as soon as it shows is not lost before the next frame.
  useLayoutEffect(() => {
    const root = ref.current;
    if (!root) return;
    if (!root.closest('[inert]')) focusInto(root);
    // Listened to on the document, so that keys also count when the focus fell to the page (a
    // control that became disabled drops it); only the overlay on top answers.
    const onKey = (event: KeyboardEvent) => {
      if (root.closest('[inert]')) return;
      if (event.key === 'Escape' && escape.current) {
        event.preventDefault();
        escape.current();
        return;
      }
      if (event.key !== 'Tab') return;
      const list = focusables(root);
      const first = list[0];
      const last = list[list.length - 1];
      if (!first || !last) {
        event.preventDefault();
        return;
      }
      const active = document.activeElement;
      if (!root.contains(active)) {
        event.preventDefault();
        (event.shiftKey ? last : first).focus();
      } else if (event.shiftKey && active === first) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && active === last) {
        event.preventDefault();
        first.focus();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      // The layers below stop being inert in the same render that removes this overlay, after
      // this clean-up has run; the focus goes back once they have.
      const active = document.activeElement;
      const target = returnTo.current?.() ?? previous;
      if (target && (!active || active === document.body || root.contains(active))) {
        setTimeout(() => {
          if (target.isConnected && !target.closest('[inert]')) target.focus();
        }, 0);
      }
    };
  }, []);
}
