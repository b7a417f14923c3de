import { Overlay } from './Overlay';

// The launcher has ended: nothing on the page works any more, and this says so.
export function ClosedOverlay() {
  return (
    <Overlay name="closed" titleId="closed-title" inert={false}>
      <h2 class="overlay__title overlay__title--small" id="closed-title">
        The launcher has closed. You can close this tab.
      </h2>
    </Overlay>
  );
}
