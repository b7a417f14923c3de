import { buttonsFor, type DialogButton, type ShellDialog } from '../logic/dialogs';
import { Overlay } from './Overlay';

const LABELS: Record<DialogButton, string> = { Yes: 'Yes', No: 'No', Ok: 'OK' };

// A message box the launcher asked the page to draw: Yes and No for a question, OK for an error.
export function MessageDialog({
  dialog,
  onAnswer,
}: {
  dialog: ShellDialog;
  onAnswer: (id: number, button: DialogButton) => void;
}) {
  const titleId = `message-title-${dialog.id}`;
  return (
    <Overlay key={dialog.id} name="message" titleId={titleId} inert={false} noDrag="card" alert>
      <h2 class="overlay__title" id={titleId}>
        {dialog.title}
      </h2>
      <p class={dialog.kind === 'error' ? 'overlay__text message__text message__text--error' : 'overlay__text message__text'}>
        {dialog.message}
      </p>
      <div class="button-row">
        {buttonsFor(dialog.kind).map((button, i) => (
          <button
            key={button}
            type="button"
            class={i === 0 ? 'primary-button' : 'panel-button'}
            data-autofocus={i === 0 ? true : undefined}
            onClick={() => onAnswer(dialog.id, button)}
          >
            {LABELS[button]}
          </button>
        ))}
      </div>
    </Overlay>
  );
}
