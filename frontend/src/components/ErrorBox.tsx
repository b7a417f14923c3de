import { plainCause } from '../logic/errors';

// A red box with a failure. When its cause is a common one (no connection, a time-out, a refused
// certificate, a server error, a folder that cannot be written) a plain sentence with the next
// step leads, and the launcher's technical text waits under "Details", whole and selectable.
// Any other text is the launcher's own words and shows as it is.
export function ErrorBox({ text, variant, gameFolder }: { text: string; variant?: 'status' | 'inline'; gameFolder?: string }) {
  const plain = plainCause(text, gameFolder);
  return (
    <div class={variant ? `error-box error-box--${variant}` : 'error-box'} role="alert">
      {plain ? (
        <>
          <span class="error-box__plain">{plain}</span>
          <details class="error-box__details">
            <summary>Details</summary>
            <span class="error-box__raw">{text}</span>
          </details>
        </>
      ) : (
        text
      )}
    </div>
  );
}
