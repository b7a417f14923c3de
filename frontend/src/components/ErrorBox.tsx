import { plainCause } from '../logic/errors';

// A red box with a failure: the launcher's text, led by a plain sentence when its cause is a
// common one (no connection, a time-out, a refused certificate, a server error). The launcher's
// text stays whole and selectable beneath it.
export function ErrorBox({ text, variant }: { text: string; variant?: 'status' | 'inline' }) {
  const plain = plainCause(text);
  return (
    <div class={variant ? `error-box error-box--${variant}` : 'error-box'} role="alert">
      {plain ? (
        <>
          <span class="error-box__plain">{plain}</span>
          <span class="error-box__raw">{text}</span>
        </>
      ) : (
        text
      )}
    </div>
  );
}
