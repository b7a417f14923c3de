import { Overlay } from './Overlay';

// The launcher has ended, or is about to for its installer: nothing on the page works any more,
// and this says so.
export function ClosedOverlay({ text }: { text?: string }) {
  return (
    <Overlay name="closed" titleId="closed-title" inert={false}>
      <h2 class="overlay__title overlay__title--small" id="closed-title" role="status">
        {text ?? 'The launcher has closed. You can close this tab.'}
      </h2>
    </Overlay>
  );
}
