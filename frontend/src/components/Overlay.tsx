import type { ComponentChildren } from 'preact';
import { useRef } from 'preact/hooks';

import { useFocusTrap } from '../focus';

interface Props {
  name: string; // the overlay's class modifier: startup, login, folder, process, settings, message
  titleId: string;
  inert: boolean; // another overlay lies on top of this one
  onEscape?: () => void;
  returnFocus?: () => HTMLElement | null; // where the focus goes when it closes; else back where it was
  noDrag?: 'all' | 'card'; // where pressing does not move the window
  alert?: boolean;
  children: ComponentChildren;
}

// A modal layer over the whole window: a backdrop and a centred card. It holds the keyboard focus
// while it is the top layer.
export function Overlay({ name, titleId, inert, onEscape, returnFocus, noDrag, alert, children }: Props) {
  const ref = useRef<HTMLDivElement>(null);
  useFocusTrap(ref, onEscape, returnFocus);
  return (
    <div
      ref={ref}
      class={`overlay overlay--${name}`}
      role={alert ? 'alertdialog' : 'dialog'}
      aria-modal="true"
      aria-labelledby={titleId}
      tabIndex={-1}
      inert={inert}
      data-no-drag={noDrag === 'all' ? true : undefined}
    >
      <div class={`overlay__card overlay__card--${name}`} data-no-drag={noDrag === 'card' ? true : undefined}>
        {children}
      </div>
    </div>
  );
}
